/*
 * Runs the procedure on a second thread and brings its log to the screen in two stages. Each log
 * call is posted to the owner's thread, where MemoLog applies it to shadow_; the first change arms
 * a timer, and Sync then copies the changed tail into the text box. Because Finish is posted last
 * on the same queue, it runs after the run's log operations, joins the thread, syncs what is left
 * and emits Ended. shadow_, the timer flag and the measured times belong to the owner's thread, so
 * they need no lock.
 */
#include "PlenkUpdateU/RunWorker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <exception>

#include "PlenkUpdateU/Memo.h"

namespace plenk {

template <typename Op>
void QueuedRunLog::Post(Op op) {
  // The op owns copies of its arguments, because the caller's string may be gone when it runs.
  QMetaObject::invokeMethod(
      context_,
      [&target = target_, spent = spentMs_, applied = applied_, op = std::move(op)] {
        const auto start = std::chrono::steady_clock::now();
        op(target);
        if (spent)
          *spent +=
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
        if (applied) applied();
      },
      Qt::QueuedConnection);
}

void QueuedRunLog::LogStatus(const std::string& text) {
  Post([text](RunLog& log) { log.LogStatus(text); });
}

void QueuedRunLog::ClearText() {
  Post([](RunLog& log) { log.ClearText(); });
}

void QueuedRunLog::LogBeginRow(std::uint16_t address) {
  Post([address](RunLog& log) { log.LogBeginRow(address); });
}

void QueuedRunLog::LogAppendByte(unsigned j, std::uint8_t value) {
  Post([j, value](RunLog& log) { log.LogAppendByte(j, value); });
}

void QueuedRunLog::LogAppendMismatch(unsigned j) {
  Post([j](RunLog& log) { log.LogAppendMismatch(j); });
}

void QueuedRunLog::LogEndRow() {
  Post([](RunLog& log) { log.LogEndRow(); });
}

void QueuedRunLog::LogResult(const std::string& text) {
  Post([text](RunLog& log) { log.LogResult(text); });
}

void QueuedRunLog::LogFault(const std::string& text) {
  Post([text](RunLog& log) { log.LogFault(text); });
}

void TrackingLog::Touch(int line) {
  if (firstChanged_ < 0 || line < firstChanged_) firstChanged_ = line;
}

void TrackingLog::SetLine(int i, const std::string& text) {
  // TextLog ignores such a line too; marking it as changed could make Sync copy from beyond the
  // end of the list.
  if (i < 0 || i >= static_cast<int>(Lines().size())) return;
  TextLog::SetLine(i, text);
  Touch(i);
  caretLine_ = i;
  caretColumn_ = static_cast<int>(text.size());
}

void TrackingLog::AddLine(const std::string& text) {
  Touch(static_cast<int>(Lines().size()) - 1);
  TextLog::AddLine(text);
  caretLine_ = -1;
}

void TrackingLog::ClearText() {
  TextLog::ClearText();
  firstChanged_ = 0;
  caretLine_ = -1;
}

RunWorker::RunWorker(Bootloader& boot, DeviceImage& image, Memo& memo, FileChooser choose,
                     QObject* parent)
    : QObject(parent), boot_(boot), image_(image), memo_(memo), choose_(std::move(choose)) {}

RunWorker::~RunWorker() {
  if (!thread_.joinable()) return;
  // Whoever listens is going away too.
  blockSignals(true);
  // The run may be waiting for the file question, which only this thread answers.
  while (!finished_) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // Finish may have run inside the loop and joined already, so this asks again.
  if (thread_.joinable()) thread_.join();
}

bool RunWorker::Start(Procedure procedure) {
  // The thread stays joinable until Finish joins it, so a run whose log is still being applied
  // also refuses a new start.
  if (thread_.joinable()) return false;
  // Each run starts from row index 0 with a log of its own, on a copy of the text box's text.
  shadow_ = std::make_unique<TrackingLog>(memo_.Text());
  memoLog_ = std::make_unique<MemoLog>(*shadow_);
  logMs_ = 0;
  queuedLog_ = std::make_unique<QueuedRunLog>(this, *memoLog_, &logMs_, [this] { ScheduleSync(); });
  finished_ = false;
  started_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this, procedure] { Run(procedure); });
  return true;
}

void RunWorker::Run(Procedure procedure) {
  // The question goes to the owner's thread, which may show a dialog; the run waits for it.
  const FileChooser choose = [this](const std::string& preset) {
    std::string name;
    // Blocking here lets the lambda use preset by reference; the same call made from the owner's
    // thread would deadlock.
    QMetaObject::invokeMethod(
        this, [this, &preset] { return choose_(preset); }, Qt::BlockingQueuedConnection, &name);
    return name;
  };
  RunResult result = RunResult::NoFile;
  QString error;
  report_ = {};
  RunOptions options;
  options.report = &report_;
  try {
    result = procedure == Procedure::Flash ? RunFlash(boot_, image_, *queuedLog_, choose, options)
                                           : RunVerify(boot_, image_, *queuedLog_, choose, options);
  } catch (const std::exception& e) {
    // An exception leaving a thread's function would end the program, so its text travels to Ended
    // instead.
    result = RunResult::Failed;
    error = QString::fromStdString(e.what());
  }
  finished_ = true;
  // Queued behind the run's last log operation.
  QMetaObject::invokeMethod(
      this, [this, result, error] { Finish(result, error); }, Qt::QueuedConnection);
}

void RunWorker::ScheduleSync() {
  // Operations arriving while the timer runs share its one Sync.
  if (syncScheduled_) return;
  syncScheduled_ = true;
  QTimer::singleShot(SyncIntervalMs, this, [this] { Sync(); });
}

void RunWorker::Sync() {
  syncScheduled_ = false;
  if (!shadow_ || !shadow_->Changed()) return;
  const auto start = std::chrono::steady_clock::now();
  const auto& lines = shadow_->Lines();
  const int first = shadow_->FirstChanged();
  memo_.ReplaceLinesFrom(first, std::vector<std::string>(lines.begin() + first, lines.end()),
                         shadow_->CaretLine(), shadow_->CaretColumn());
  shadow_->Synced();
  logMs_ +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void RunWorker::Finish(RunResult result, const QString& error) {
  // The join also makes what the run wrote into report_ visible before Ended.
  if (thread_.joinable()) thread_.join();
  Sync();
  runMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
               .count();
  emit Ended(result, error);
}

}  // namespace plenk
