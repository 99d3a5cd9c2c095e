#pragma once
// A flash or verify run on a thread of its own, so that the window keeps painting while the
// protocol keeps its pauses. The run's log operations and its file question are handed to
// the window's thread, in the order the run makes them.

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "PlenkUpdateU/MemoLog.h"
#include "procedures/RunLog.h"
#include "PlenkUpdateU/TransferLog.h"
#include "image/DeviceImage.h"
#include "procedures/Procedures.h"
#include "protocol/Bootloader.h"

namespace plenk {

enum class Procedure { Flash, Verify };

class Memo;

// The log as plain text, remembering the first line changed and where the caret belongs
// since the text box was last brought up to date with it.
class TrackingLog : public TextLog {
 public:
  using TextLog::TextLog;
  void SetLine(int i, const std::string& text) override;
  void AddLine(const std::string& text) override;
  void ClearText() override;

  bool Changed() const { return firstChanged_ >= 0; }
  int FirstChanged() const { return firstChanged_; }
  int CaretLine() const { return caretLine_; }  // negative: at the end
  int CaretColumn() const { return caretColumn_; }
  void Synced() { firstChanged_ = -1; }

 private:
  void Touch(int line);

  int firstChanged_ = -1;
  int caretLine_ = -1;
  int caretColumn_ = 0;
};

// Forwards every log operation to a RunLog that lives on context's thread, queued, so the
// target sees them in the order they were made.
class QueuedRunLog : public RunLog {
 public:
  // spentMs, when given, adds up the time the target's operations take on its thread;
  // applied, when given, runs there after each of them.
  QueuedRunLog(QObject* context, RunLog& target, double* spentMs = nullptr,
               std::function<void()> applied = {})
      : context_(context), target_(target), spentMs_(spentMs), applied_(std::move(applied)) {}

  void LogStatus(const std::string& text) override;
  void ClearText() override;
  void LogBeginRow(std::uint16_t address) override;
  void LogAppendByte(unsigned j, std::uint8_t value) override;
  void LogAppendMismatch(unsigned j) override;
  void LogEndRow() override;
  void LogResult(const std::string& text) override;
  void LogFault(const std::string& text) override;

 private:
  template <typename Op>
  void Post(Op op);

  QObject* context_;
  RunLog& target_;
  double* spentMs_;
  std::function<void()> applied_;
};

class RunWorker : public QObject {
  Q_OBJECT

 public:
  // The worker's thread has boot and image to itself from Start until Ended; memo and
  // choose are used on the thread that owns the worker.
  RunWorker(Bootloader& boot, DeviceImage& image, Memo& memo, FileChooser choose,
            QObject* parent = nullptr);
  // Waits for a run still going: the device must get its leave command.
  ~RunWorker() override;

  // False when a run is going already.
  bool Start(Procedure procedure);
  bool Running() const { return thread_.joinable(); }
  // Of the last run: from Start to Ended, and how much of it the log's operations took on
  // the owner's thread.
  double RunMs() const { return runMs_; }
  double LogMs() const { return logMs_; }
  // What the last run did; complete once Ended has been emitted.
  const RunReport& Report() const { return report_; }

 signals:
  // On the owner's thread, after the last log operation of the run has been applied. error
  // is the text of an error that ended the run, empty when none did.
  void Ended(plenk::RunResult result, const QString& error);

 private:
  void Run(Procedure procedure);
  void Finish(RunResult result, const QString& error);
  void ScheduleSync();
  void Sync();

  Bootloader& boot_;
  DeviceImage& image_;
  Memo& memo_;
  FileChooser choose_;
  // The run writes its rows into a plain copy of the log; the text box follows it once per
  // SyncIntervalMs, so a byte costs what a string append costs, not a text layout.
  std::unique_ptr<TrackingLog> shadow_;
  std::unique_ptr<MemoLog> memoLog_;
  bool syncScheduled_ = false;
  std::unique_ptr<QueuedRunLog> queuedLog_;
  static constexpr int SyncIntervalMs = 15;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::chrono::steady_clock::time_point started_;
  double runMs_ = 0;
  double logMs_ = 0;
  RunReport report_;
};

}  // namespace plenk
