#pragma once
// The run's log for the command line: every row as its record completes (no clear, however
// long the file), the result line, messages on the error stream. With several ports at once
// each line carries its port in front, or the rows go to a file of that port's own.

#include <ostream>
#include <string>

#include "cli/Console.h"
#include "procedures/RunLog.h"

namespace plenk {

struct ConsoleLogOptions {
  std::string prefix;            // before every line, e.g. "/dev/ttyUSB0 | "
  bool rows = true;              // false: only the result line (--quiet, --json)
  bool resultToOut = true;       // false: standard output carries JSON
  std::ostream* file = nullptr;  // rows and result go here instead of standard output
};

class ConsoleLog : public RunLog {
 public:
  ConsoleLog(Console& console, ConsoleLogOptions options)
      : console_(console), options_(std::move(options)) {}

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
  // The last result or status line written.
  const std::string& LastResult() const { return result_; }

 private:
  void Append(unsigned j, const std::string& chars);
  void Row(const std::string& text);

  Console& console_;
  ConsoleLogOptions options_;
  std::string row_;
  std::string continuation_;
  std::string result_;
};

}  // namespace plenk
