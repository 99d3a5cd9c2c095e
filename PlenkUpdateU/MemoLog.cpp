/*
 * Builds each log row in place by reading a line back and writing it longer, so row_ must stay on
 * the line being filled: LogBeginRow sets it, a continuation moves it one on, and LogEndRow moves
 * it to the line LogResult then adds.
 */
#include "PlenkUpdateU/MemoLog.h"

#include "image/HexFile.h"

namespace plenk {

namespace {
const std::string ContinuationStart = "     ";
const std::string ClosingLine = "     ";
}  // namespace

void MemoLog::LogStatus(const std::string& text) { log_.SetLine(1, text); }

void MemoLog::ClearText() {
  log_.ClearText();
  row_ = 0;
}

void MemoLog::LogBeginRow(std::uint16_t address) {
  log_.AddLine("");
  // A clear leaves one empty line that is not counted, so the row starts again at 0.
  if (log_.LineCount() > LogMaxLines) log_.ClearText();
  row_ = static_cast<std::uint16_t>(log_.LineCount());
  log_.SetLine(row_, ByteToHex(static_cast<std::uint8_t>(address >> 8)) +
                         ByteToHex(static_cast<std::uint8_t>(address & 0xFF)) + " ");
}

void MemoLog::Append(unsigned j, const std::string& chars) {
  if (j == 17) {
    log_.AddLine(ContinuationStart);
    ++row_;
  }
  log_.SetLine(row_, log_.GetLine(row_) + " " + chars);
}

void MemoLog::LogAppendByte(unsigned j, std::uint8_t value) { Append(j, ByteToHex(value)); }

void MemoLog::LogAppendMismatch(unsigned j) { Append(j, "er"); }

void MemoLog::LogEndRow() { ++row_; }

void MemoLog::LogResult(const std::string& text) {
  log_.AddLine(ClosingLine);
  log_.SetLine(row_, text);
}

void MemoLog::LogFault(const std::string& text) {
  log_.SetLine(row_, text);
  ++row_;
}

}  // namespace plenk
