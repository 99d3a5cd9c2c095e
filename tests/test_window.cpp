// The window: its controls, the start-up on COM1 or COM2, the port buttons, the log's line
// operations on the text box, and flash and verify runs through it against the simulated
// device, compared with the plain-text model of the same runs.

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QSettings>
#include <QFontInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <iterator>
#include <memory>

#include "LogLineCases.h"
#include "PlenkUpdateU/MainWindow.h"
#include "PlenkUpdateU/Memo.h"
#include "PlenkUpdateU/MemoLog.h"
#include "SimRig.h"
#include "procedures/Procedures.h"
#include "RSCOM/StopRequest.h"
#include "sim/Replay.h"

namespace plenk::test {
namespace {

// A path that does not exist, so opening it fails. Ports() uses it for the ports a test leaves
// out, which keeps the tests away from the serial devices of the machine they run on.
const std::string Missing = "/nonexistent/plenk-port";

PortMap Ports(const std::string& com1, const std::string& com2 = Missing,
              const std::string& com3 = Missing, const std::string& com4 = Missing) {
  PortMap map;
  map.SetDevice(1, com1);
  map.SetDevice(2, com2);
  map.SetDevice(3, com3);
  map.SetDevice(4, com4);
  return map;
}

// The window as the program starts it: created, FormCreate, shown.
std::unique_ptr<TForm1> Start(const PortMap& ports) {
  // The constructor alone leaves the log at its initial text with COM1 checked, as
  // windowAndLogSettings shows. The start-up on COM1 or COM2 comes with the calls after it, so
  // tests that need an open port or a status line use this function.
  auto form = std::make_unique<TForm1>(ports);
  form->FormCreate();
  form->show();
  return form;
}

// n is the COM number, 1 to 4, and is not range-checked; COM1 sits at index 0.
QRadioButton* PortButton(TForm1& form, int n) {
  QRadioButton* const buttons[] = {form.RadioButton1, form.RadioButton2, form.RadioButton3,
                                   form.RadioButton4};
  return buttons[n - 1];
}

// Returns the COM number of the checked button, 0 if none is checked and -1 if several are. Once
// at -1 the value stays there, because a further checked button no longer finds 0. Comparing with
// a COM number therefore also proves that the buttons exclude each other.
int CheckedPort(TForm1& form) {
  int checked = 0;
  for (int n = 1; n <= 4; ++n) {
    if (PortButton(form, n)->isChecked()) checked = checked == 0 ? n : -1;
  }
  return checked;
}

// RadioButton1 spans x 32 to 105 and RadioButton2 starts at 88, so a click near the right end of
// COM1 could reach COM2. Seven pixels from the left edge, each button is on its own ground.
void ClickPort(TForm1& form, int n) {
  // On the indicator: the buttons overlap in their right parts.
  QTest::mouseClick(PortButton(form, n), Qt::LeftButton, {}, QPoint(7, 8));
}

// Five pages: 200 bytes from 0x0000 in records of 16, and one record of 20 bytes at 0x0100
// whose bytes from the 17th on go onto a continuation line.
const std::uint16_t LongRecordAt = 0x0100;
// The values run from A0 to B3. The 17th byte, B0 at address 0x0110, is the first on the
// continuation line.
std::vector<std::uint8_t> LongRecord() {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return data;
}
// With pages of 0x40 bytes, the 200 bytes end at 0x00C7 in the fourth page, and the record at
// 0x0100 opens the fifth. The gap between them belongs to no record.
std::string MultiPageHex() {
  return HexLines(0x0000, 200) + Record(LongRecordAt, LongRecord()) + "\r\n" + EndRecord() + "\r\n";
}
// Address and value of every byte that file holds.
std::vector<std::pair<unsigned, std::uint8_t>> MultiPageBytes() {
  std::vector<std::pair<unsigned, std::uint8_t>> bytes;
  // These values have to stay in step with what HexLines writes: 10 at address 0 up to D7 at
  // address 199, without wrapping. The flash checks in the run tests compare the device with this
  // list.
  for (unsigned i = 0; i < 200; ++i) bytes.emplace_back(i, static_cast<std::uint8_t>(0x10 + i));
  const auto data = LongRecord();
  for (unsigned i = 0; i < data.size(); ++i) bytes.emplace_back(LongRecordAt + i, data[i]);
  return bytes;
}

// What the window's controls looked like while a run was going.
struct DuringRun {
  // Tells a real look from a struct still at its defaults, where the false values would otherwise
  // pass for disabled buttons.
  bool seen = false;
  bool running = false;
  bool anyButtonEnabled = false;
  bool logReadOnly = false;
};

// Called from inside the file chooser, which runs in the middle of a run, and once more after the
// run has ended, so that the same fields can be compared for both states.
DuringRun Look(TForm1& form) {
  DuringRun look;
  look.seen = true;
  look.running = form.Running();
  // One enabled control is enough to set the flag. Its false value therefore proves that all six
  // are disabled, while its true value proves no more than one enabled.
  for (QWidget* w :
       std::initializer_list<QWidget*>{form.FlashHex, form.Verify, form.RadioButton1,
                                       form.RadioButton2, form.RadioButton3, form.RadioButton4})
    look.anyButtonEnabled = look.anyButtonEnabled || w->isEnabled();
  look.logReadOnly = form.Memo1->isReadOnly();
  return look;
}

// Whether line i of the log shows in the text box.
bool InSight(Memo& memo, int line) {
  const QTextCursor at(memo.document()->findBlockByNumber(line));
  return memo.viewport()->rect().contains(memo.cursorRect(at));
}

// Clicks the run's button and waits until the run has ended.
bool RunThroughWindow(TForm1& form, bool flash, RunResult& result) {
  // The spy has to exist before the click to record the signal. wait() runs the event loop, in
  // which the run proceeds, and reports signals that arrive while it waits; after 60 seconds
  // without one the function returns false and leaves result as it was.
  QSignalSpy ended(&form, &TForm1::RunEnded);
  QTest::mouseClick(flash ? form.FlashHex : form.Verify, Qt::LeftButton);
  if (!ended.wait(60000)) return false;
  // The first argument of the first RunEnded holds the result.
  result = ended.front().front().value<RunResult>();
  return true;
}

}  // namespace

// Qt Test calls the private slots as tests. A slot named like a test with _data at its end
// supplies that test's rows, and QFETCH finds a column by its name and type, so the two must
// agree. Tests build their own windows, each with its own simulated device, so flash contents and
// counters do not carry over; the application settings and ProcessStop() do, and the tests that
// change them put them back.
class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once, after QTEST_MAIN has made the QApplication and before the first test.
  void initTestCase() {
    SetUpApplication();
    // Tests close windows; the next test still needs the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("FlashHex") << "FlashHex"
                              << "Flash hex" << QRect(32, 280, 89, 25);
    // The text box has no caption; the empty one is a placeholder, since controls() compares
    // captions for buttons alone.
    QTest::newRow("Memo1") << "Memo1"
                           << "" << QRect(16, 16, 449, 249);
    QTest::newRow("RadioButton1") << "RadioButton1"
                                  << "COM1" << QRect(32, 328, 73, 17);
    QTest::newRow("RadioButton2") << "RadioButton2"
                                  << "COM2" << QRect(88, 328, 57, 17);
    QTest::newRow("Verify") << "Verify"
                            << "Verify" << QRect(152, 280, 89, 25);
    QTest::newRow("RadioButton3") << "RadioButton3"
                                  << "COM3" << QRect(152, 328, 73, 17);
    QTest::newRow("RadioButton4") << "RadioButton4"
                                  << "COM4" << QRect(224, 328, 81, 17);
  }

  void controls() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, geometry);
    TForm1 form(Ports(Missing));
    QWidget* w = form.findChild<QWidget*>(name);
    QVERIFY(w);
    // Geometry is relative to the parent, so the expected rectangles hold only for direct children
    // of the window.
    QCOMPARE(w->parentWidget(), &form);
    QCOMPARE(w->geometry(), geometry);
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      QCOMPARE(button->text(), caption);
      // QFontInfo describes the font actually in use, not the one requested, so a substitute of
      // another size or a fixed-pitch one would show here.
      QCOMPARE(QFontInfo(button->font()).pixelSize(), 11);
      QVERIFY(!QFontInfo(button->font()).fixedPitch());
    } else {
      QVERIFY(qobject_cast<Memo*>(w));
    }
  }

  void theFileDialogOpensInTheFolderLastUsed() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QSettings settings(SettingsOrganization, SettingsApplication);
    // These settings outlast the process, so the earlier value is kept and put back at the end. An
    // invalid QVariant means that the key was absent, and then it is removed again instead of
    // being stored empty.
    const QVariant before = settings.value(LastFolderKey);
    settings.setValue(LastFolderKey, folder.path());
    // Writes the value out before the form reads the folder.
    settings.sync();
    {
      TForm1 form(Ports(Missing));
      auto* dialog = form.findChild<QFileDialog*>("OpenDialog1");
      QVERIFY(dialog);
      // A temporary folder may be reached through a symbolic link. Canonical paths on both sides
      // make two spellings of one folder compare equal.
      QCOMPARE(QFileInfo(dialog->directory().absolutePath()).canonicalFilePath(),
               QFileInfo(folder.path()).canonicalFilePath());
    }
    if (before.isValid())
      settings.setValue(LastFolderKey, before);
    else
      settings.remove(LastFolderKey);
  }

  void windowAndLogSettings() {
    TForm1 form(Ports(Missing));
    // The constructor by itself sets the global Form1; FormCreate has not been called here.
    QCOMPARE(Form1, &form);
    QCOMPARE(form.windowTitle(), QString("Plenk Update V1.0"));
    QCOMPARE(form.frameGeometry().topLeft(), QPoint(200, 92));
    // The outer size when the platform reports its frame before the window is shown, else
    // the client area that the designed frame would leave.
    if (form.frameGeometry().size() == form.size()) {
      // The designed frame takes 493 - 485 = 8 pixels of width and 385 - 358 = 27 of height. Equal
      // frame and client sizes mean that the platform has not reported a frame yet.
      QCOMPARE(form.size(), QSize(485, 358));
    } else {
      QCOMPARE(form.frameGeometry().size(), QSize(493, 385));
    }
    QVERIFY(form.windowIcon().availableSizes().contains(QSize(32, 32)));
    QVERIFY(QApplication::windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(QApplication::applicationDisplayName(), QString("Plenk Update"));
    auto* dialog = qobject_cast<QFileDialog*>(form.findChild<QObject*>("OpenDialog1"));
    QVERIFY(dialog);
    QCOMPARE(dialog->nameFilters().front(),
             QString("Firmware (*.hex *.srec *.s19 *.mot *.elf *.bin)"));

    Memo& memo = *form.Memo1;
    QCOMPARE(memo.Text(), InitialLogText());
    QCOMPARE(memo.GetLine(0), std::string("Download ..."));
    QCOMPARE(memo.LineCount(), 148);
    QVERIFY(!memo.isUndoRedoEnabled());
    QVERIFY(!memo.isReadOnly());
    QVERIFY(memo.tabChangesFocus());
    QCOMPARE(memo.lineWrapMode(), QPlainTextEdit::WidgetWidth);
    const QFontInfo logFont(memo.font());
    QVERIFY(logFont.fixedPitch());
    QCOMPARE(logFont.pixelSize(), 11);
    QCOMPARE(CheckedPort(form), 1);
  }

  void tabOrder_data() {
    QTest::addColumn<int>("checked");
    QTest::addColumn<QStringList>("order");
    // Radio buttons of one group share a single Tab stop, the checked one. RadioButton1 comes
    // before Verify in the order and RadioButton3 after it, so the checked port moves the stop.
    QTest::newRow("COM1 checked") << 1
                                  << QStringList{"Memo1", "RadioButton1", "Verify", "FlashHex"};
    QTest::newRow("COM3 checked") << 3
                                  << QStringList{"Memo1", "Verify", "RadioButton3", "FlashHex"};
  }

  void tabOrder() {
    QFETCH(int, checked);
    QFETCH(QStringList, order);
    auto form = Start(Ports(Missing));
    // With no port present the start-up leaves COM2 checked, so the row's own button is checked
    // here before the keys are sent.
    PortButton(*form, checked)->setChecked(true);
    form->activateWindow();
    // Qt gives no focus widget while no window of the application is active, and keyClick below
    // needs one.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    // Starting from the last stop, four Tab presses go once round the window and end on FlashHex
    // again. The text box has to pass Tab on for this, not type it.
    form->FlashHex->setFocus();
    QStringList seen;
    for (int i = 0; i < order.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      seen << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(seen, order);
  }

  void startUp_data() {
    QTest::addColumn<QString>("com1");
    QTest::addColumn<QString>("com2");
    QTest::addColumn<int>("checked");
    QTest::addColumn<QString>("statusLine");
    QTest::addColumn<unsigned>("simOpens");
    QString sim = SimDeviceName;
    QString missing = QString::fromStdString(Missing);
    QTest::newRow("COM1 present") << sim << missing << 1 << "" << 1u;
    // COM2 is opened by its button's handler and once more by the start-up itself.
    QTest::newRow("COM1 missing, COM2 present") << missing << sim << 2 << "COM2 geöffnet" << 2u;
    QTest::newRow("both missing") << missing << missing << 2 << "COM2 nicht bereit" << 0u;
  }

  void startUp() {
    QFETCH(QString, com1);
    QFETCH(QString, com2);
    QFETCH(int, checked);
    QFETCH(QString, statusLine);
    QFETCH(unsigned, simOpens);
    auto form = Start(Ports(com1.toStdString(), com2.toStdString()));
    // InSight below needs a window that is on screen and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(CheckedPort(*form), checked);
    TextLog expected(InitialLogText());
    expected.SetLine(1, statusLine.toStdString());
    QCOMPARE(form->Memo1->Text(), expected.Text());
    // The log opens at its top, "Download ..." first, whatever the status line says.
    QVERIFY(InSight(*form->Memo1, 0));
    QVERIFY(InSight(*form->Memo1, 1));
    const SimPort& sim = form->PortStation().simPort;
    QCOMPARE(sim.Opens(), simOpens);
    QCOMPARE(form->PortStation().port.UsingSim(), simOpens > 0);
    // The line states and the timeout are set on opening, so they are checked only where the
    // simulated port was opened.
    if (simOpens > 0) {
      QVERIFY(sim.Rts());
      QVERIFY(sim.Dtr());
      QCOMPARE(sim.TimeoutConstant(), RunTimeoutConstant);
    }
  }

  void portButtons_data() {
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<bool>("byProgram");
    QTest::addColumn<int>("checked");
    QTest::addColumn<QString>("statusLine");
    QTest::addColumn<unsigned>("simOpens");  // in all, start-up included
    QTest::addColumn<bool>("simLinesChanged");
    const QString sim = SimDeviceName;
    const QString m = QString::fromStdString(Missing);
    // COM1 opens at start-up, which is the one open counted; the click on the missing COM3 adds
    // none and leaves the lines of the simulated port alone.
    QTest::newRow("a missing port") << QStringList{sim, m, m, m} << QList<int>{3} << false << 3
                                    << "COM3 nicht bereit" << 1u << false;
    QTest::newRow("a present port") << QStringList{m, m, m, sim} << QList<int>{4} << false << 4
                                    << "COM4 geöffnet" << 1u << true;
    // Choosing the button that is already checked changes nothing: no second open and no message,
    // whether by click here or by setChecked in the last row.
    QTest::newRow("the checked button")
        << QStringList{sim, m, m, m} << QList<int>{1} << false << 1 << "" << 1u << false;
    QTest::newRow("away and back") << QStringList{sim, m, m, m} << QList<int>{2, 1} << false << 1
                                   << "COM1 geöffnet" << 2u << true;
    QTest::newRow("checked by the program")
        << QStringList{m, m, sim, m} << QList<int>{3} << true << 3 << "COM3 geöffnet" << 1u << true;
    QTest::newRow("the checked button, by the program")
        << QStringList{sim, m, m, m} << QList<int>{1} << true << 1 << "" << 1u << false;
  }

  void portButtons() {
    QFETCH(QStringList, devices);
    QFETCH(QList<int>, clicks);
    QFETCH(bool, byProgram);
    QFETCH(int, checked);
    QFETCH(QString, statusLine);
    QFETCH(unsigned, simOpens);
    QFETCH(bool, simLinesChanged);
    auto form = Start(Ports(devices[0].toStdString(), devices[1].toStdString(),
                            devices[2].toStdString(), devices[3].toStdString()));
    SimPort& sim = form->PortStation().simPort;
    // Recording starts after the start-up, so LineChanges() holds just what the clicks caused.
    // Clearing the records does not reset Opens(), which is why the expected counts include the
    // start-up.
    sim.SetRecording(true);
    sim.ClearRecords();
    for (int n : clicks) {
      if (byProgram) {
        PortButton(*form, n)->setChecked(true);
      } else {
        ClickPort(*form, n);
      }
    }
    QCOMPARE(CheckedPort(*form), checked);
    QCOMPARE(form->Memo1->GetLine(1), statusLine.toStdString());
    QCOMPARE(form->Memo1->GetLine(0), std::string("Download ..."));
    QCOMPARE(form->Memo1->LineCount(), 148);
    QCOMPARE(sim.Opens(), simOpens);
    QCOMPARE(!sim.LineChanges().empty(), simLinesChanged);
    if (simLinesChanged) {
      QVERIFY(sim.Rts());
      QVERIFY(sim.Dtr());
      QCOMPARE(sim.TimeoutConstant(), RunTimeoutConstant);
    }
  }

  void memoLineOperations_data() {
    QTest::addColumn<int>("index");
    // The rows carry an index into LineCases(), the same cases that TextLogLines runs on TextLog.
    // Text box and plain-text model are thereby held to the same counting rules, on which the
    // comparisons in runs() depend.
    for (std::size_t i = 0; i < LineCases().size(); ++i)
      QTest::newRow(LineCases()[i].name) << static_cast<int>(i);
  }

  void memoLineOperations() {
    QFETCH(int, index);
    const LineCase& c = LineCases()[index];
    Memo memo;
    memo.SetText(c.initial);
    for (const LineOp& op : c.ops) {
      switch (op.kind) {
        case LineOp::Set: {
          // Read before SetLine, because the expected caret depends on whether the line was there.
          // A written line gets the caret at its end; a line number out of range must leave the
          // caret where it was.
          const bool exists = op.line >= 0 && op.line < memo.blockCount();
          const QTextCursor before = memo.textCursor();
          memo.SetLine(op.line, op.text);
          const QTextCursor caret = memo.textCursor();
          if (exists) {
            QCOMPARE(caret.blockNumber(), op.line);
            // Positions in a block count UTF-16 units while op.text is UTF-8: "ö" is two bytes but
            // one position. The length is therefore taken after conversion.
            QCOMPARE(caret.positionInBlock(), QString::fromUtf8(op.text).size());
          } else {
            QCOMPARE(caret.position(), before.position());
          }
          break;
        }
        case LineOp::Add:
          memo.AddLine(op.text);
          QVERIFY(memo.textCursor().atEnd());
          break;
        case LineOp::Clear:
          memo.ClearText();
          break;
      }
    }
    QCOMPARE(memo.Text(), std::string(c.expected));
    QCOMPARE(memo.LineCount(), c.expectedCount);
    if (c.probeText) QCOMPARE(memo.GetLine(c.probeLine), std::string(c.probeText));
    // Replacing text or setting it anew must not switch undo back on.
    QVERIFY(!memo.isUndoRedoEnabled());
  }

  void memoShowsTheLineLastWritten() {
    // COM1 opens: no message has moved the caret yet.
    auto form = Start(Ports(SimDeviceName));
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    Memo& memo = *form->Memo1;
    const auto inSight = [&memo](int line) { return InSight(memo, line); };
    QVERIFY(inSight(0));
    QVERIFY(!inSight(120));
    memo.SetLine(120, "0120  01 02");
    QVERIFY(inSight(120));
    QVERIFY(!inSight(0));
    // Writing above the visible part has to scroll back up, not just down.
    memo.SetLine(2, "0002");
    QVERIFY(inSight(2));
    memo.AddLine("last");
    // The initial lines are 0 to 147, so the added one is 148.
    QVERIFY(inSight(148));
    QVERIFY(memo.viewport()->rect().contains(memo.cursorRect()));
  }

  void memoWrapsALongLineOnScreenOnly() {
    auto form = Start(Ports(Missing));
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    Memo& memo = *form->Memo1;
    const std::string longLine(300, 'E');
    memo.ClearText();
    // 300 characters without a space do not fit the box's 449 pixels, so the line has to break
    // within the word.
    memo.SetLine(0, longLine);
    // Lets pending layout work finish before the rows on screen are counted.
    QApplication::processEvents();
    // The layout counts rows on screen and LineCount() counts text lines. The log's line numbers
    // would shift with the width of the box if the two were mixed up.
    QVERIFY(memo.document()->firstBlock().layout()->lineCount() > 1);
    QCOMPARE(memo.LineCount(), 1);
    QCOMPARE(memo.GetLine(0), longLine);
    memo.AddLine("next");
    QCOMPARE(memo.LineCount(), 2);
    QCOMPARE(memo.GetLine(1), std::string("next"));
  }

  void runs_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<unsigned>>("differAt");  // device bytes made different beforehand
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QString>("lastLine");
    const int ok = static_cast<int>(RunResult::Ok);
    QTest::newRow("flash") << QStringList{"flash"} << QList<unsigned>{} << false << QList<int>{ok}
                           << "Flash Write OK  ";
    QTest::newRow("flash, then verify") << QStringList{"flash", "verify"} << QList<unsigned>{}
                                        << false << QList<int>{ok, ok} << "Verify OK";
    // The second difference is the 18th byte of its record, on the continuation line.
    QTest::newRow("verify with two differences")
        << QStringList{"flash", "verify"} << QList<unsigned>{0x0003, LongRecordAt + 17} << false
        << QList<int>{ok, static_cast<int>(RunResult::Failed)} << "Verify Error";
    QTest::newRow("cancelled dialog") << QStringList{"flash"} << QList<unsigned>{} << true
                                      << QList<int>{static_cast<int>(RunResult::NoFile)} << "";
  }

  // Each step runs through the window against its built-in simulated device, and the same
  // procedure runs on the plain-text model against a simulated device of its own.
  void runs() {
    QFETCH(QStringList, steps);
    QFETCH(QList<unsigned>, differAt);
    QFETCH(bool, cancel);
    QFETCH(QList<int>, results);
    QFETCH(QString, lastLine);
    const TempFile file(MultiPageHex());
    auto form = Start(Ports(SimDeviceName));
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // A reference into the form, valid as long as the form lives. It is also used for changes
    // between steps, when no run is going.
    SimDevice& device = form->PortStation().simDevice;

    SimRig rig;
    // The model starts from the window's text after the start-up, so both logs are equal before
    // the first step and any later difference comes from a run.
    TextLog model(form->Memo1->Text());
    MemoLog modelLog(model);

    int chooserCalls = 0;
    DuringRun during;
    // Both sides use this chooser. For the cancelled case it hands back the preset unchanged,
    // which here ends the run with NoFile.
    const FileChooser choose = [&](const std::string& preset) {
      ++chooserCalls;
      return cancel ? preset : file.Path();
    };
    form->SetFileChooser([&](const std::string& preset) {
      // The chooser is called within the run, so this is the moment at which the controls must be
      // locked. The look comes before the answer, while the run still waits for it.
      during = Look(*form);
      return choose(preset);
    });
    bool changedWhileRunning = false;
    // The lambda holds references to locals of this test; naming the form as context ends the
    // connection with the form.
    connect(form->Memo1->document(), &QTextDocument::contentsChanged, form.get(),
            [&] { changedWhileRunning = changedWhileRunning || form->Running(); });

    for (int i = 0; i < steps.size(); ++i) {
      const bool flash = steps[i] == "flash";
      if (!flash) {
        for (unsigned a : differAt) {
          // XOR with a nonzero value always changes the byte: 13 at address 3 becomes 49. Both
          // devices get the same change, so their flash contents stay comparable after the verify.
          device.Flash()[a] ^= 0x5A;
          rig.device.Flash()[a] ^= 0x5A;
        }
      }
      // The model run goes first and calls the same chooser, so the counter is reset after it;
      // otherwise the window's single call would be counted as the second.
      const RunResult modelResult = flash ? RunFlash(rig.boot, rig.image, modelLog, choose)
                                          : RunVerify(rig.boot, rig.image, modelLog, choose);
      chooserCalls = 0;
      during = {};
      changedWhileRunning = false;
      RunResult result{};
      QVERIFY(RunThroughWindow(*form, flash, result));

      QCOMPARE(static_cast<int>(result), results[i]);
      // Result, log text and flash are compared with the model after each step, so a deviation
      // shows at the step that caused it and not just at the end.
      QCOMPARE(result, modelResult);
      QCOMPARE(form->Memo1->Text(), model.Text());
      QCOMPARE(device.Flash(), rig.device.Flash());
      // Holds for failed and cancelled runs as well: each has to take the device out of the
      // bootloader.
      QVERIFY(!device.InBootloader());

      QCOMPARE(chooserCalls, 1);
      QVERIFY(during.seen);
      QVERIFY(during.running);
      QVERIFY(!during.anyButtonEnabled);
      QVERIFY(during.logReadOnly);
      const DuringRun after = Look(*form);
      QVERIFY(!after.running);
      QVERIFY(after.anyButtonEnabled);
      QVERIFY(!after.logReadOnly);
      // anyButtonEnabled is already true with one enabled control, so the two run buttons are
      // checked by themselves.
      QVERIFY(form->FlashHex->isEnabled() && form->Verify->isEnabled());
      // The rows appear while the run goes, not at its end.
      QCOMPARE(changedWhileRunning, !cancel);
    }
    const Memo& memo = *form->Memo1;
    if (cancel) {
      // A cancelled run leaves the log whole; the clear comes only once a file is chosen.
      QCOMPARE(memo.Text(), InitialLogText());
    } else {
      QCOMPARE(memo.GetLine(memo.LineCount() - 1), lastLine.toStdString());
      for (const auto& [address, value] : MultiPageBytes()) {
        const bool differs = differAt.contains(address);
        // Verify compares without repairing, so a changed byte must still have its changed value:
        // at 0x0111, B1 ^ 5A = EB.
        QCOMPARE(device.Flash()[address],
                 differs ? static_cast<std::uint8_t>(value ^ 0x5A) : value);
      }
      // A differing byte is written as a space and "er". The count is case-sensitive, so " Er" in
      // "Verify Error" does not add to it.
      QCOMPARE(static_cast<int>(QString::fromStdString(memo.Text()).count(" er")),
               static_cast<int>(differAt.size()));
    }

    // A port chosen afterwards writes its message over the first row.
    ClickPort(*form, 2);
    model.SetLine(1, "COM2 nicht bereit");
    QCOMPARE(form->Memo1->Text(), model.Text());
  }

  void deviceSilentFromTheFirstPageRead_data() {
    QTest::addColumn<bool>("flash");
    QTest::newRow("flash") << true;
    QTest::newRow("verify") << false;
  }

  // A device that answers the entry and then nothing: the run ends before the file is asked
  // for. The log of the run before stays whole, the status line gives this run's result, and
  // its tooltip where the device stopped answering.
  void deviceSilentFromTheFirstPageRead() {
    QFETCH(bool, flash);
    const TempFile file(MultiPageHex());
    auto form = Start(Ports(SimDeviceName));
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    int chooserCalls = 0;
    form->SetFileChooser([&](const std::string&) {
      ++chooserCalls;
      return file.Path();
    });
    RunResult result{};
    // A full flash first, so that the log has rows which the silent run could destroy. It is a
    // flash for both data rows, as the flag chooses just the second run.
    QVERIFY(RunThroughWindow(*form, true, result));
    QCOMPARE(result, RunResult::Ok);
    TextLog expected(form->Memo1->Text());
    expected.SetLine(1, flash ? FlashErrorText : VerifyErrorText);

    SimDevice& device = form->PortStation().simDevice;
    // Set relative to the answers given so far, so the count from the first run does not matter:
    // the next answer, to the entry, still comes, and those after it do not.
    device.Faults().silentFromAnswer = device.Answers() + 1;
    // The first run has asked for its file, so the counter starts again for the run under test.
    chooserCalls = 0;
    QVERIFY(RunThroughWindow(*form, flash, result));
    QCOMPARE(result, RunResult::Failed);
    QCOMPARE(chooserCalls, 0);
    QCOMPARE(form->Memo1->Text(), expected.Text());
    QCOMPARE(form->Memo1->toolTip(), QString("the device stopped answering at page 0x0000"));
  }

  void closingDuringARunWaitsForItsEnd() {
    auto form = Start(Ports(SimDeviceName));
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    bool closedAtOnce = true;
    form->SetFileChooser([&](const std::string& preset) {
      // The attempt to close comes from inside the run. close() returns false when the window
      // refuses, and the request has to be remembered until the run is over.
      closedAtOnce = form->close();
      return preset;
    });
    RunResult result{};
    QVERIFY(RunThroughWindow(*form, true, result));
    QVERIFY(!closedAtOnce);
    QCOMPARE(result, RunResult::NoFile);
    const SimDevice& device = form->PortStation().simDevice;
    // Exactly one leave command: the early close must neither skip it nor cause a second one.
    QCOMPARE(device.Count(SimCommand::Kind::Leave), 1u);
    QVERIFY(!device.InBootloader());
    QVERIFY(!form->isVisible());
  }

  // SIGTERM or SIGHUP (a logout) asks the process to stop: the window closes as on a close
  // by the user, after the run going on has ended with its leave command.
  void aStopRequestClosesTheWindowAfterTheRun() {
    auto form = Start(Ports(SimDeviceName));
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    TempFile file(MultiPageHex());
    form->SetFileChooser([&](const std::string&) {
      // The request is made while the run waits for its file, and a real file is returned, so the
      // run still has all its pages to write. The Ok result and the byte check at the end prove
      // that it was not cut short.
      ProcessStop().Request(15);
      return file.Path();
    });
    RunResult result{};
    QVERIFY(RunThroughWindow(*form, true, result));
    QCOMPARE(result, RunResult::Ok);
    // The window may close a little after RunEnded, so this check is retried in the event loop
    // instead of made once.
    QTRY_VERIFY(!form->isVisible());
    const SimDevice& device = form->PortStation().simDevice;
    QCOMPARE(device.Count(SimCommand::Kind::Leave), 1u);
    QVERIFY(!device.InBootloader());
    for (const auto& [address, value] : MultiPageBytes()) QCOMPARE(device.Flash()[address], value);
    // The stop request belongs to the process, not to the window, and would still be pending for
    // the windows of later tests.
    ProcessStop().Reset();
  }

  // Shift+Enter breaks the line as Enter does, so the log's line operations still see lines.
  void shiftEnterMakesALine() {
    auto form = Start(Ports(SimDeviceName));
    form->Memo1->SetLine(1, "abcdef");
    QTextCursor cursor = form->Memo1->textCursor();
    // A position counts from the start of the document, so the block's own start is added. Three
    // characters in, the caret stands between "abc" and "def".
    cursor.setPosition(form->Memo1->document()->findBlockByNumber(1).position() + 3);
    form->Memo1->setTextCursor(cursor);
    const int lines = form->Memo1->LineCount();
    // By default a Qt text edit answers Shift+Enter with U+2028 inside the same block. LineCount()
    // would then stay as it was and GetLine(1) would hold both halves.
    QTest::keyClick(form->Memo1, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(form->Memo1->LineCount(), lines + 1);
    QCOMPARE(form->Memo1->GetLine(1), std::string("abc"));
    QCOMPARE(form->Memo1->GetLine(2), std::string("def"));
    QVERIFY(!form->Memo1->toPlainText().contains(QChar(0x2028)));
  }

  // The status line says "nicht bereit"; the reason is its tooltip.
  void aPortThatDoesNotOpenTellsWhy() {
    auto form = Start(Ports(SimDeviceName));
    ClickPort(*form, 2);
    QCOMPARE(form->Memo1->GetLine(1), std::string("COM2 nicht bereit"));
    QVERIFY2(form->Memo1->toolTip().contains("no such file"), qPrintable(form->Memo1->toolTip()));
    ClickPort(*form, 1);
    QCOMPARE(form->Memo1->GetLine(1), std::string("COM1 geöffnet"));
    // A successful open has to remove the reason of the earlier failure, or the tooltip would
    // contradict the status line.
    QVERIFY(form->Memo1->toolTip().isEmpty());
  }

#if defined(__linux__)
  // Reading /proc/self/mem from its start fails with an input/output error.
  void aReadErrorIsShownInAnErrorBox() {
    auto form = Start(Ports(SimDeviceName));
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const std::string before = form->Memo1->Text();
    form->SetFileChooser([](const std::string&) { return std::string("/proc/self/mem"); });
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // The error box is modal and waits for a button, so the run cannot end until someone clicks.
    // The timer keeps firing while the box is open and does that from here.
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // On ticks before the box is up there is no modal widget of this type, and the timer simply
      // tries again 20 ms later.
      if (!box) return;
      // Everything is copied before the click, since the box may be gone once it has been
      // answered.
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->standardButtons();
      box->button(QMessageBox::Ok)->click();
    });
    poll.start(20);
    RunResult result{};
    QVERIFY(RunThroughWindow(*form, true, result));
    QCOMPARE(title, QString("Plenk Update"));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!text.isEmpty());
    // A read error comes before the clear, so the log stays as it was; the device still gets its
    // one leave command and the window stays usable.
    QCOMPARE(form->Memo1->Text(), before);
    QCOMPARE(form->PortStation().simDevice.Count(SimCommand::Kind::Leave), 1u);
    QVERIFY(form->isVisible());
    QVERIFY(form->FlashHex->isEnabled());
  }
#endif

  // --trace FILE: the window's port events and its runs' steps go into a trace, which a
  // window on "replay:FILE" plays back to the same log.
  void aTracedSessionReplays() {
    TempFile file(MultiPageHex());
    const std::string path = file.Dir() + "/window.trace";
    WindowOptions options;
    // An empty string means that the arguments were understood. --trace takes a value and
    // --trace-host stands alone.
    QCOMPARE(ParseWindowOptions({"--com1", "sim", "--trace", QString::fromStdString(path),
                                 "--trace-host"},
                                options),
             QString());
    QCOMPARE(options.trace.toStdString(), path);
    QVERIFY(options.traceHost);
    std::string traced;
    {
      TForm1 form(options.ports);
      std::string why;
      // The trace has to start before FormCreate, because the opening of the port must be its
      // first event, as checked below and as the replay needs it.
      QVERIFY2(form.StartTrace(path, false, &why), why.c_str());
      form.FormCreate();
      form.show();
      form.SetFileChooser([&](const std::string&) { return file.Path(); });
      RunResult result{};
      QVERIFY(RunThroughWindow(form, true, result));
      QCOMPARE(result, RunResult::Ok);
      // Copied while the form lives. The end of this block destroys the form, which puts the
      // closing event into the trace before the file is read.
      traced = form.Memo1->Text();
    }
    std::string why;
    const auto trace = ReadTraceFile(path, &why);
    QVERIFY2(trace.has_value(), why.c_str());
    QCOMPARE(trace->Header("command"), std::string("window"));
    QCOMPARE(trace->Header("port"), std::string("simulated"));
    QCOMPARE(trace->Text(trace->events.front()), std::string("open 9600,N,8,1 ok"));
    QCOMPARE(trace->Text(trace->events.back()), std::string("close"));
    // Read as bytes, so the marks are searched in exactly what was written. The result mark keeps
    // the two trailing spaces of the log text.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVERIFY(text.find("mark file image.hex sha256 ") != std::string::npos);
    QVERIFY(text.find("mark page 0040 written (attempt 1)") != std::string::npos);
    QVERIFY(text.find("mark result Flash Write OK  \n") != std::string::npos);
    // The trace names the image by its file name and must not hold the folder it lay in.
    QVERIFY(text.find(file.Dir()) == std::string::npos);

    auto replayed = Start(Ports("replay:" + path));
    // The same file again: the replay has just the recorded answers, so the run has to send what
    // it sent before.
    replayed->SetFileChooser([&](const std::string&) { return file.Path(); });
    RunResult result{};
    QVERIFY(RunThroughWindow(*replayed, true, result));
    QCOMPARE(result, RunResult::Ok);
    QCOMPARE(replayed->Memo1->Text(), traced);
    QCOMPARE(replayed->PortStation().port.Problem(), std::string());
  }

  void windowOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("understood");
    QTest::addColumn<QStringList>("devices");
    QTest::newRow("defaults") << QStringList{} << true
                              << QStringList{QString::fromStdString(PortMap::DefaultDevice(1)),
                                             QString::fromStdString(PortMap::DefaultDevice(2)),
                                             QString::fromStdString(PortMap::DefaultDevice(3)),
                                             QString::fromStdString(PortMap::DefaultDevice(4))};
    QTest::newRow("mapped") << QStringList{"--com1", "sim",          "--com4", "/dev/ttyUSB0",
                                           "--com2", "/dev/ttyACM1", "--com3", "/dev/ttyS7"}
                            << true
                            << QStringList{"sim", "/dev/ttyACM1", "/dev/ttyS7", "/dev/ttyUSB0"};
    // The three rejected forms: an option at the end without its device, a port number beyond 4,
    // and an option that is not known.
    QTest::newRow("no device") << QStringList{"--com2"} << false << QStringList{};
    QTest::newRow("no such port") << QStringList{"--com5", "sim"} << false << QStringList{};
    QTest::newRow("unknown") << QStringList{"--baud", "9600"} << false << QStringList{};
  }

  void windowOptions() {
    QFETCH(QStringList, args);
    QFETCH(bool, understood);
    QFETCH(QStringList, devices);
    WindowOptions options;
    const QString error = ParseWindowOptions(args, options);
    QCOMPARE(error.isEmpty(), understood);
    // After an error only the message counts; the ports in options are not looked at.
    if (!understood) return;
    // FormCreate is not called, so the mapped devices, such as /dev/ttyUSB0, are named in the
    // tooltips but not opened.
    TForm1 form(options.ports);
    for (int n = 1; n <= 4; ++n) {
      QCOMPARE(QString::fromStdString(options.ports.Device(n)), devices[n - 1]);
      QVERIFY2(PortButton(form, n)->toolTip().contains(devices[n - 1]),
               qPrintable(PortButton(form, n)->toolTip()));
    }
  }
};

}  // namespace plenk::test

// Supplies main(), which makes the QApplication and runs the slots. The .moc file included after
// it holds the meta-object code of WindowTest, which is needed here because the Q_OBJECT class
// stands in a source file and not in a header.
QTEST_MAIN(plenk::test::WindowTest)
#include "test_window.moc"
