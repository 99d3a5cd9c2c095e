/*
 * Builds each record's row in memory and prints it when the record ends, so rows on out are never
 * mixed with the progress line on err. Whatever prints a line or message first erases that
 * progress line.
 */
#include "PlenkUpdateU/ConsoleLog.h"

#include "image/HexFile.h"

namespace plenk {

// Carriage return goes to column one and the escape sequence erases to the line's end.
void ConsoleLog::ClearProgress() {
  if (!progressShown_) return;
  err_ << "\r\033[K" << std::flush;
  progressShown_ = false;
}

void ConsoleLog::Line(const std::string& text) {
  ClearProgress();
  out_ << text << '\n' << std::flush;
}

void ConsoleLog::LogStatus(const std::string& text) { Line(text); }

void ConsoleLog::LogBeginRow(std::uint16_t address) {
  row_ = ByteToHex(static_cast<std::uint8_t>(address >> 8)) +
         ByteToHex(static_cast<std::uint8_t>(address & 0xFF)) + " ";
  continuation_.clear();
}

void ConsoleLog::Append(unsigned j, const std::string& chars) {
  // Five spaces match the width of "1A40 ", so byte 17 lines up under byte 1.
  if (j == 17) continuation_ = "     ";
  (j >= 17 ? continuation_ : row_) += " " + chars;
}

void ConsoleLog::LogAppendByte(unsigned j, std::uint8_t value) { Append(j, ByteToHex(value)); }

void ConsoleLog::LogAppendMismatch(unsigned j) { Append(j, "er"); }

void ConsoleLog::LogEndRow() {
  Line(row_);
  if (!continuation_.empty()) Line(continuation_);
  ++rows_;
  if (progress_) {
    err_ << "\r" << rows_ << " records, at " << row_.substr(0, 4) << std::flush;
    progressShown_ = true;
  }
}

void ConsoleLog::LogResult(const std::string& text) { Line(text); }

void ConsoleLog::LogFault(const std::string& text) { Message(text); }

void ConsoleLog::Message(const std::string& text) {
  ClearProgress();
  err_ << text << '\n' << std::flush;
}

}  // namespace plenk
