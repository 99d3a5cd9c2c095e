#pragma once
// The operator's window: the transfer log, the port buttons COM1 to COM4, and the push
// buttons that start a flash or a verify run.

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>

#include "shell/PortSetup.h"
#include "PlenkUpdateU/RunWorker.h"
#include "RSCOM/PortMap.h"
#include "procedures/Procedures.h"

class QCloseEvent;
class QFileDialog;
class QPushButton;
class QRadioButton;

namespace plenk {

class Memo;

// What the window's command line may set.
struct WindowOptions {
  PortMap ports;
  QString demoFlash;   // flash this file at once, as if chosen in the dialog
  QString demoVerify;  // or verify it
  QString screenshot;  // save a picture of the window after that run, then quit
  QString demoReport;  // write the run's time and its log operations' time there
  QString trace;       // every port event into this file (see RSCOM/TracingPort.h)
  bool traceHost = false;
};

// Reads --com1 DEVICE .. --com4 DEVICE, --demo-flash FILE, --demo-verify FILE, --screenshot PNG,
// --demo-report FILE, --trace FILE and --trace-host from the arguments after the program name. The error's text, empty
// when all were understood.
QString ParseWindowOptions(const QStringList& args, WindowOptions& options);

// The program's icon, 32 x 32, drawn rather than shipped.
QIcon ApplicationIcon();

// The application's title ("Plenk Update"), version and icon; after the QApplication exists.
void SetUpApplication();

// How often the window looks whether the process was asked to stop.
constexpr int StopPollMs = 100;

// Where the window keeps what it remembers between sessions (the folder last chosen):
// QSettings(SettingsOrganization, SettingsApplication), under LastFolderKey.
inline const char* const SettingsOrganization = "Plenk";
inline const char* const SettingsApplication = "Plenk Update";
inline const char* const LastFolderKey = "lastFolder";

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(const PortMap& ports, QWidget* parent = nullptr);
  ~TForm1() override;

  QFileDialog* OpenDialog1;
  QPushButton* FlashHex;
  Memo* Memo1;
  QRadioButton* RadioButton1;
  QRadioButton* RadioButton2;
  QPushButton* Verify;
  QRadioButton* RadioButton3;
  QRadioButton* RadioButton4;

  void FlashHexClick();
  // Opens COM1, or COM2 when COM1 fails. Run once, after construction, before show.
  void FormCreate();
  void RadioButton1Click();
  void RadioButton2Click();
  void VerifyClick();
  void RadioButton3Click();
  void RadioButton4Click();

  // Takes the place of OpenDialog1: given the preset name, gives the chosen one. Called on
  // the window's thread while the run waits.
  void SetFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }
  bool Running() const { return worker_->Running(); }
  const RunWorker& Worker() const { return *worker_; }
  // The port, the clock and the simulated device; between runs only.
  Station& PortStation() { return station_; }
  // From now on every event of the port goes into the file at path, and the runs' steps with
  // it. False, with the reason in problem, when the file cannot be written.
  bool StartTrace(const std::string& path, bool withHost, std::string* problem);

 signals:
  // After a run has ended and its log is complete, the controls enabled again.
  void RunEnded(plenk::RunResult result);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void PortButtonClick(QRadioButton* button, int n);
  void StartRun(Procedure procedure);
  void RunFinished(RunResult result, const QString& error);
  void SetInputEnabled(bool on);
  std::string ChooseFile(const std::string& preset);
  void PlaceWindow();

  Station station_;
  FileChooser chooser_;
  // Declared after the station: it is destroyed first and waits for a run still using it.
  std::unique_ptr<RunWorker> worker_;
  QPointer<QWidget> focusBeforeRun_;
  // Why the port last chosen did not open; the status line's tooltip when no run says more.
  QString portProblem_;
  bool closeWhenDone_ = false;
  Procedure lastProcedure_ = Procedure::Flash;
};

// The window of the running program.
extern TForm1* Form1;

// The program with its window; argc and argv as main got them.
int RunWindow(int argc, char** argv);

}  // namespace plenk
