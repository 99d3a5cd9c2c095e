#pragma once
// The log rows on a TransferLog: one row per data record (address and bytes), a continuation
// line from the 17th byte, a clear when the log passes LogMaxLines, the result line.

#include "procedures/RunLog.h"
#include "PlenkUpdateU/TransferLog.h"

namespace plenk {

constexpr int LogMaxLines = 260;

class MemoLog : public RunLog {
 public:
  explicit MemoLog(TransferLog& log) : log_(log) {}

  void LogStatus(const std::string& text) override;
  // Also sets the row index back to 0: each run starts from it.
  void ClearText() override;
  void LogBeginRow(std::uint16_t address) override;
  void LogAppendByte(unsigned j, std::uint8_t value) override;
  void LogAppendMismatch(unsigned j) override;
  void LogEndRow() override;
  void LogResult(const std::string& text) override;
  void LogFault(const std::string& text) override;

  std::uint16_t RowIndex() const { return row_; }

 private:
  void Append(unsigned j, const std::string& chars);

  TransferLog& log_;
  std::uint16_t row_ = 0;
};

}  // namespace plenk
