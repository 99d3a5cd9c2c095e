#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "procedures/RunLog.h"

namespace plenk::cli {

// Passes every line on to another log; a decorator overrides only what it adds to.
class ForwardingLog : public RunLog {
 public:
  explicit ForwardingLog(RunLog& log) : log_(log) {}
  void LogStatus(const std::string& text) override { log_.LogStatus(text); }
  void ClearText() override { log_.ClearText(); }
  void LogBeginRow(std::uint16_t address) override { log_.LogBeginRow(address); }
  void LogAppendByte(unsigned j, std::uint8_t value) override { log_.LogAppendByte(j, value); }
  void LogAppendMismatch(unsigned j) override { log_.LogAppendMismatch(j); }
  void LogEndRow() override { log_.LogEndRow(); }
  void LogFault(const std::string& text) override { log_.LogFault(text); }
  void LogResult(const std::string& text) override { log_.LogResult(text); }

 protected:
  RunLog& log_;
};

// The log of a run on a simulated device whose flash a file keeps: the flash is saved as the
// result is known and before it is said, so that a save that fails is the run's failure and
// the result line never says OK over a flash that was lost.
class SavingLog : public ForwardingLog {
 public:
  SavingLog(RunLog& log, std::function<bool()> save, std::string errorText)
      : ForwardingLog(log), save_(std::move(save)), errorText_(std::move(errorText)) {}

  void LogResult(const std::string& text) override { log_.LogResult(Save() ? text : errorText_); }

  // Saves once; later calls give the first one's outcome.
  bool Save() {
    if (!saved_) saved_ = save_();
    return *saved_;
  }

 private:
  std::function<bool()> save_;
  std::string errorText_;
  std::optional<bool> saved_;
};

// A stop asked for is acknowledged before the run's result or status line, whichever thread
// gets there first: the acknowledgement never stands after the run's end.
class AcknowledgingLog : public ForwardingLog {
 public:
  AcknowledgingLog(RunLog& log, std::function<void()> acknowledge)
      : ForwardingLog(log), acknowledge_(std::move(acknowledge)) {}
  void LogStatus(const std::string& text) override {
    acknowledge_();
    log_.LogStatus(text);
  }
  void LogResult(const std::string& text) override {
    acknowledge_();
    log_.LogResult(text);
  }

 private:
  std::function<void()> acknowledge_;
};

}  // namespace plenk::cli
