#pragma once
// The run's log for the command line: every row as its record completes (no clear, however
// long the file), the result line, messages on the error stream and, on a terminal, a
// progress line there.

#include <ostream>
#include <string>

#include "procedures/RunLog.h"

namespace plenk {

class ConsoleLog : public RunLog {
 public:
  ConsoleLog(std::ostream& out, std::ostream& err, bool progress)
      : out_(out), err_(err), progress_(progress) {}

  void LogStatus(const std::string& text) override;
  void ClearText() override {}
  void LogBeginRow(std::uint16_t address) override;
  void LogAppendByte(unsigned j, std::uint8_t value) override;
  void LogAppendMismatch(unsigned j) override;
  void LogEndRow() override;
  void LogResult(const std::string& text) override;
  void LogFault(const std::string& text) override;

  // A message of the program's own, on the error stream.
  void Message(const std::string& text);

 private:
  void Append(unsigned j, const std::string& chars);
  void Line(const std::string& text);
  void ClearProgress();

  std::ostream& out_;
  std::ostream& err_;
  bool progress_;
  bool progressShown_ = false;
  unsigned rows_ = 0;
  std::string row_;
  std::string continuation_;
};

}  // namespace plenk
