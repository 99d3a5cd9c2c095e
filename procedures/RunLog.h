#pragma once
// What a flash or verify run tells the operator. The window writes it into the transfer log
// (MemoLog); the command line prints it (ConsoleLog).

#include <cstdint>
#include <string>

namespace plenk {

class RunLog {
 public:
  virtual ~RunLog() = default;
  // The status line, line 1: "Boot Error".
  virtual void LogStatus(const std::string& text) = 0;
  // Once per run, after the file has opened, before its first record.
  virtual void ClearText() = 0;
  virtual void LogBeginRow(std::uint16_t address) = 0;
  // j: position of the byte in its record, from 1.
  virtual void LogAppendByte(unsigned j, std::uint8_t value) = 0;
  virtual void LogAppendMismatch(unsigned j) = 0;
  virtual void LogEndRow() = 0;
  virtual void LogResult(const std::string& text) = 0;
  // A line of its own before the result, after a clear: why the file was refused.
  virtual void LogFault(const std::string& text) = 0;
};

}  // namespace plenk
