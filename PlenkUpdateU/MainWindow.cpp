#include "PlenkUpdateU/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QFileDialog>
#include <QFontInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Tracing.h"
#include "PlenkUpdateU/Desktop.h"
#include "shell/Entry.h"
#include "RSCOM/StopRequest.h"
#include "PlenkUpdateU/Memo.h"
#include "PlenkUpdateU/MemoLog.h"
#include "image/Sha256.h"

namespace plenk {

TForm1* Form1 = nullptr;

namespace {

const char* const ApplicationTitle = "Plenk Update";
const char* const WindowCaption = "Plenk Update V1.0";

// The window as designed: its outer size and place, and the client area a sizeable frame of
// 4 pixels with a title bar leaves of it.
const QRect DesignedFrame(200, 92, 493, 385);
const QSize DesignedClient(485, 358);

// MS Sans Serif, 11 pixels high, or the closest sans-serif face the system has. Pixels
// rather than points: the controls are laid out in pixels and the captions must fit them.
QFont FormFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

QString DeviceTip(const std::string& device) {
  if (device == SimDeviceName) return QStringLiteral("sim: the built-in simulated device");
  return QString::fromStdString(device);
}

// A port button is a tab stop only while it is checked; the arrow keys move within the group.
void FollowCheckForTabStop(QRadioButton* button) {
  button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
  QObject::connect(button, &QRadioButton::toggled, button, [button](bool on) {
    button->setFocusPolicy(on ? Qt::StrongFocus : Qt::ClickFocus);
  });
}

void StartDemo(TForm1& form, const WindowOptions& options) {
  const QString shot = options.screenshot;
  const QString report = options.demoReport;
  const auto saveAndQuit = [&form, shot, report](bool ok) {
    const bool saved = shot.isEmpty() || form.grab().save(shot, "PNG");
    if (!saved) std::cerr << "cannot write " << shot.toStdString() << '\n';
    if (!report.isEmpty()) {
      std::ofstream(report.toStdString())
          << "run_ms " << form.Worker().RunMs() << "\nlog_ms " << form.Worker().LogMs() << '\n';
    }
    QCoreApplication::exit(ok && saved ? 0 : 1);
  };
  const bool verify = !options.demoVerify.isEmpty();
  if (options.demoFlash.isEmpty() && !verify) {
    QTimer::singleShot(0, &form, [saveAndQuit] { saveAndQuit(true); });
    return;
  }
  const std::string file = (verify ? options.demoVerify : options.demoFlash).toStdString();
  form.SetFileChooser([file](const std::string&) { return file; });
  QObject::connect(&form, &TForm1::RunEnded, &form,
                   [saveAndQuit](RunResult result) { saveAndQuit(result == RunResult::Ok); });
  QTimer::singleShot(0, verify ? form.Verify : form.FlashHex, &QPushButton::click);
}

}  // namespace

QString ParseWindowOptions(const QStringList& args, WindowOptions& options) {
  // "--com1=DEVICE" is the same as "--com1 DEVICE".
  QStringList words;
  for (const QString& a : args) {
    const qsizetype eq = a.indexOf(QLatin1Char('='));
    if (a.startsWith(QLatin1String("--")) && eq > 0) {
      words << a.left(eq) << a.mid(eq + 1);
    } else {
      words << a;
    }
  }
  const QStringList& split = words;
  for (qsizetype i = 0; i < split.size(); ++i) {
    const QString& option = split[i];
    const bool isPort = option.size() == 6 && option.startsWith(QLatin1String("--com")) &&
                        option[5] >= QLatin1Char('1') && option[5] <= QLatin1Char('4');
    const QStringList named = {QStringLiteral("--demo-flash"), QStringLiteral("--demo-verify"),
                               QStringLiteral("--screenshot"), QStringLiteral("--demo-report"),
                               QStringLiteral("--trace")};
    if (option == QLatin1String("--trace-host")) {
      options.traceHost = true;
      continue;
    }
    if (!isPort && !named.contains(option))
      return QStringLiteral("unknown option '%1'").arg(option);
    if (i + 1 >= split.size() || split[i + 1].isEmpty())
      return QStringLiteral("%1 needs a value").arg(option);
    const QString value = split[++i];
    if (isPort) {
      options.ports.SetDevice(option[5].digitValue(), value.toStdString());
    } else if (option == named[0]) {
      options.demoFlash = value;
    } else if (option == named[1]) {
      options.demoVerify = value;
    } else if (option == named[2]) {
      options.screenshot = value;
    } else if (option == named[4]) {
      options.trace = value;
    } else {
      options.demoReport = value;
    }
  }
  return {};
}

QIcon ApplicationIcon() {
  // A chip with an arrow going into it, in colours of the 16-colour palette.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 128));
  p.drawRect(1, 1, 30, 30);
  p.setBrush(QColor(192, 192, 192));
  for (int y = 15; y <= 27; y += 4) {
    p.drawRect(5, y, 4, 2);
    p.drawRect(23, y, 4, 2);
  }
  p.setBrush(Qt::black);
  p.setPen(QColor(128, 128, 128));
  p.drawRect(9, 13, 14, 16);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 0));
  p.drawRect(14, 3, 4, 7);
  p.drawPolygon(QPolygon({QPoint(10, 10), QPoint(22, 10), QPoint(16, 17)}));
  p.setBrush(QColor(0, 255, 0));
  p.drawRect(11, 25, 3, 2);
  p.end();
  return QIcon(pixmap);
}

TForm1::TForm1(const PortMap& ports, QWidget* parent) : QWidget(parent), station_(ports) {
  Form1 = this;
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8(WindowCaption));
  setWindowIcon(ApplicationIcon());
  setFont(FormFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  const auto place = [](QWidget* w, const char* name, int left, int top, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(left, top, width, height);
  };
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  // Every format the command line reads; the dialog opens where the last file was chosen.
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setNameFilters({QStringLiteral("Firmware (*.hex *.srec *.s19 *.mot *.elf *.bin)"),
                               QStringLiteral("All files (*)")});
  {
    const QString last = QSettings(SettingsOrganization, SettingsApplication).value(LastFolderKey).toString();
    if (!last.isEmpty() && QDir(last).exists()) OpenDialog1->setDirectory(last);
  }
  FlashHex = new QPushButton(QStringLiteral("Flash hex"), this);
  place(FlashHex, "FlashHex", 32, 280, 89, 25);
  Memo1 = new Memo(this);
  place(Memo1, "Memo1", 16, 16, 449, 249);
  RadioButton1 = new QRadioButton(QStringLiteral("COM1"), this);
  place(RadioButton1, "RadioButton1", 32, 328, 73, 17);
  RadioButton2 = new QRadioButton(QStringLiteral("COM2"), this);
  place(RadioButton2, "RadioButton2", 88, 328, 57, 17);
  Verify = new QPushButton(QStringLiteral("Verify"), this);
  place(Verify, "Verify", 152, 280, 89, 25);
  RadioButton3 = new QRadioButton(QStringLiteral("COM3"), this);
  place(RadioButton3, "RadioButton3", 152, 328, 73, 17);
  RadioButton4 = new QRadioButton(QStringLiteral("COM4"), this);
  place(RadioButton4, "RadioButton4", 224, 328, 81, 17);

  setTabOrder(FlashHex, Memo1);
  setTabOrder(Memo1, RadioButton1);
  setTabOrder(RadioButton1, RadioButton2);
  setTabOrder(RadioButton2, Verify);
  setTabOrder(Verify, RadioButton3);
  setTabOrder(RadioButton3, RadioButton4);

  // SIGTERM or SIGHUP (a logout) closes the window as the user would: a run going on ends
  // first, so the device gets its leave command.
  auto* stopWatch = new QTimer(this);
  connect(stopWatch, &QTimer::timeout, this, [this] {
    if (ProcessStop().Requested()) close();
  });
  stopWatch->start(StopPollMs);

  // Checked before its handler is attached, so that COM1 is not opened here.
  RadioButton1->setChecked(true);
  QRadioButton* const buttons[] = {RadioButton1, RadioButton2, RadioButton3, RadioButton4};
  void (TForm1::*const handlers[])() = {&TForm1::RadioButton1Click, &TForm1::RadioButton2Click,
                                        &TForm1::RadioButton3Click, &TForm1::RadioButton4Click};
  for (int n = 1; n <= 4; ++n) {
    QRadioButton* const button = buttons[n - 1];
    button->setToolTip(DeviceTip(ports.Device(n)));
    FollowCheckForTabStop(button);
    // Only a change to checked runs the handler: clicking the checked button does nothing.
    connect(button, &QRadioButton::toggled, this, [this, handler = handlers[n - 1]](bool on) {
      if (on) (this->*handler)();
    });
  }
  connect(FlashHex, &QPushButton::clicked, this, &TForm1::FlashHexClick);
  connect(Verify, &QPushButton::clicked, this, &TForm1::VerifyClick);
  worker_ =
      std::make_unique<RunWorker>(station_.boot, station_.image, *Memo1,
                                  [this](const std::string& preset) { return ChooseFile(preset); });
  connect(worker_.get(), &RunWorker::Ended, this, &TForm1::RunFinished);

  PlaceWindow();
}

TForm1::~TForm1() {
  // The worker waits for a run still going; the log it writes must outlive it.
  worker_.reset();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::PlaceWindow() {
  // A frame known before the window is shown (as on Windows) is subtracted from the
  // designed outer size; where there is none, or it is known only later, the client area
  // keeps the size the designed frame leaves.
  QSize client = DesignedClient;
  winId();
  if (const QWindow* window = windowHandle()) {
    const QMargins frame = window->frameMargins();
    if (!frame.isNull()) client = DesignedFrame.size().shrunkBy(frame);
  }
  resize(client);
  move(DesignedFrame.topLeft());
}

void TForm1::FormCreate() {
  if (!station_.line.OpenPort(ModeText(1))) {
    RadioButton2->setChecked(true);
    station_.line.OpenPort(ModeText(2));
    SetUpLine(station_.line, station_.clock);
  }
  SetUpLine(station_.line, station_.clock);
}

void TForm1::PortButtonClick(QRadioButton* button, int n) {
  const bool opened = station_.line.OpenPort(ModeText(n));
  MemoLog(*Memo1).LogStatus(button->text().toStdString() +
                            (opened ? " geöffnet" : " nicht bereit"));
  // The status line says only that; the reason is one look away.
  portProblem_ = opened ? QString() : QString::fromStdString(station_.port.Problem());
  Memo1->setToolTip(portProblem_);
  SetUpLine(station_.line, station_.clock);
}

void TForm1::RadioButton1Click() { PortButtonClick(RadioButton1, 1); }
void TForm1::RadioButton2Click() { PortButtonClick(RadioButton2, 2); }
void TForm1::RadioButton3Click() { PortButtonClick(RadioButton3, 3); }
void TForm1::RadioButton4Click() { PortButtonClick(RadioButton4, 4); }

void TForm1::FlashHexClick() { StartRun(Procedure::Flash); }
void TForm1::VerifyClick() { StartRun(Procedure::Verify); }

bool TForm1::StartTrace(const std::string& path, bool withHost, std::string* problem) {
  // The port the window opens first, as the command line's trace names its port.
  const std::string device = station_.port.Map().Device(1);
  std::vector<std::pair<std::string, std::string>> header = {
      {"program", std::string("plenk-update ") + PLENK_VERSION},
      {"command", "window"},
      {"port", withHost ? device : DeviceKind(device)}};
  if (withHost) header.emplace_back("host", HostName());
  station_.line.WatchStop(&ProcessStop());
  if (!withHost) {
    std::vector<std::string> ports;
    for (int n = 1; n <= 4; ++n) ports.push_back(station_.port.Map().Device(n));
    KeepNamesOut(station_.line, ports);
  }
  if (!station_.line.StartTrace(path, header, problem)) return false;
  auto lastWrite = std::make_shared<std::pair<std::string, int>>();
  station_.boot.SetTrace([this, lastWrite](double, const std::string& step) {
    std::string text = step;
    if (step.size() > 8 && step.compare(step.size() - 8, 8, " written") == 0) {
      lastWrite->second = lastWrite->first == step ? lastWrite->second + 1 : 1;
      lastWrite->first = step;
      text += " (attempt " + std::to_string(lastWrite->second) + ")";
    }
    station_.line.Mark(text);
  });
  return true;
}

void TForm1::StartRun(Procedure procedure) {
  if (worker_->Running()) return;
  lastProcedure_ = procedure;
  SetInputEnabled(false);
  worker_->Start(procedure);
}

void TForm1::RunFinished(RunResult result, const QString& error) {
  if (station_.line.Tracing()) {
    const bool flash = lastProcedure_ == Procedure::Flash;
    const std::string text = result == RunResult::Ok          ? (flash ? FlashOkText : VerifyOkText)
                             : result == RunResult::BootError ? BootErrorText
                             : result == RunResult::NoFile    ? std::string("no file")
                                                              : (flash ? FlashErrorText : VerifyErrorText);
    station_.line.Mark("result " + text);
    station_.line.Flush();
  }
  SetInputEnabled(true);
  // The row the silent page cut short stays as drawn; where the device stopped is said here.
  const RunReport& report = worker_->Report();
  const QString page = QStringLiteral("%1").arg(report.silentPage, 4, 16, QLatin1Char('0'));
  Memo1->setToolTip(
      report.deviceSilent
          ? QStringLiteral("the device stopped answering at page 0x%1").arg(page.toUpper())
          : portProblem_);
  if (!error.isEmpty())
    QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), error, QMessageBox::Ok);
  emit RunEnded(result);
  if (closeWhenDone_) close();
}

void TForm1::SetInputEnabled(bool on) {
  if (!on) focusBeforeRun_ = focusWidget();
  for (QWidget* w : std::initializer_list<QWidget*>{FlashHex, Verify, RadioButton1, RadioButton2,
                                                    RadioButton3, RadioButton4})
    w->setEnabled(on);
  Memo1->setReadOnly(!on);
  if (on && focusBeforeRun_) focusBeforeRun_->setFocus();
}

std::string TForm1::ChooseFile(const std::string& preset) {
  std::string name = preset;
  if (chooser_) {
    name = chooser_(preset);
  } else {
    // The preset pattern ("*.hex") would hide the other formats the filter offers.
    if (preset.find('*') == std::string::npos)
      OpenDialog1->selectFile(QString::fromStdString(preset));
    if (OpenDialog1->exec() == QDialog::Accepted) {
      const QStringList files = OpenDialog1->selectedFiles();
      if (!files.isEmpty()) {
        name = files.front().toStdString();
        QSettings(SettingsOrganization, SettingsApplication).setValue(LastFolderKey, QFileInfo(files.front()).absolutePath());
      }
    }
  }
  if (station_.line.Tracing() && name != preset) {
    // The file by its name and contents only, as on the command line.
    std::ifstream in(name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    station_.line.Mark("file " + std::filesystem::path(name).filename().string() + " sha256 " +
                       Sha256Text(Sha256Of(bytes.data(), bytes.size())));
  }
  return name;
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The device must get its leave command: the window closes when the run has ended.
  if (worker_->Running()) {
    closeWhenDone_ = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void SetUpApplication() {
  // The name, not a display name: that one would be appended to the window's caption.
  QApplication::setApplicationName(QString::fromUtf8(ApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(PLENK_VERSION));
  QApplication::setWindowIcon(ApplicationIcon());
}

namespace {

const char* const CommandLineHint = "; plenk-update --help shows the command line.\n";

// Qt ends the process with abort() when its platform cannot start (a display that refuses the
// connection, say): while the application is made, that becomes one sentence with Qt's first
// complaint as the reason, and a plain exit. Other messages of that moment are held and passed
// on once the application stands.
std::vector<std::string>& HeldMessages() {
  static std::vector<std::string> held;
  return held;
}

void PlatformFailed(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::vector<std::string>& held = HeldMessages();
  if (type != QtFatalMsg) {
    held.push_back(message.toStdString());
    return;
  }
  std::cerr << "plenk-update: the window could not start"
            << (held.empty() ? "" : " (" + held.front() + ")") << CommandLineHint << std::flush;
  std::_Exit(exit_code::NoDesktop);
}

}  // namespace

int RunWindow(int argc, char** argv) {
  if (const std::string why = WhyNoDesktop(); !why.empty()) {
    std::cerr << "plenk-update: the window needs a desktop session, and none answers here ("
              << why << ")" << CommandLineHint;
    return exit_code::NoDesktop;
  }
  const QtMessageHandler previous = qInstallMessageHandler(PlatformFailed);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  for (const std::string& message : HeldMessages()) std::cerr << message << '\n';
  HeldMessages().clear();
  SetUpApplication();

  WindowOptions options;
  const QString error = ParseWindowOptions(QApplication::arguments().mid(1), options);
  if (!error.isEmpty()) {
    std::cerr << error.toStdString() << "\nplenk-update --help lists the options.\n";
    return exit_code::Usage;
  }
  TForm1 form(options.ports);
  if (!options.trace.isEmpty()) {
    std::string why;
    if (!form.StartTrace(options.trace.toStdString(), options.traceHost, &why)) {
      std::cerr << "cannot write the trace " << options.trace.toStdString() << ": " << why << '\n';
      return exit_code::Usage;
    }
  }
  form.FormCreate();
  form.show();
  if (!options.demoFlash.isEmpty() || !options.demoVerify.isEmpty() ||
      !options.screenshot.isEmpty())
    StartDemo(form, options);
  const int status = QApplication::exec();
  return ProcessStop().Requested() ? InterruptedExitStatus(ProcessStop().Signal()) : status;
}

}  // namespace plenk
