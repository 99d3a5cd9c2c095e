/*
 * Builds the transfer log's lines for the command line. A row is gathered from its begin to its
 * end and then goes to the port's own file if there is one, else to the console behind the port's
 * prefix.
 */
#include "cli/ConsoleLog.h"

#include "image/HexFile.h"

namespace plenk {

void ConsoleLog::Row(const std::string& text) {
  if (options_.file != nullptr) {
    *options_.file << text << '\n';
  } else if (options_.rows) {
    console_.Out(options_.prefix + text);
  }
}

void ConsoleLog::LogStatus(const std::string& text) { LogResult(text); }

void ConsoleLog::LogBeginRow(std::uint16_t address) {
  row_ = ByteToHex(static_cast<std::uint8_t>(address >> 8)) +
         ByteToHex(static_cast<std::uint8_t>(address & 0xFF)) + " ";
  continuation_.clear();
}

void ConsoleLog::Append(unsigned j, const std::string& chars) {
  // Positions up to 16 stay on the first line. The five blanks match the four address digits and
  // the blank after them, so the second line's bytes stand under the first's.
  if (j == 17) continuation_ = "     ";
  (j >= 17 ? continuation_ : row_) += " " + chars;
}

void ConsoleLog::LogAppendByte(unsigned j, std::uint8_t value) { Append(j, ByteToHex(value)); }

void ConsoleLog::LogAppendMismatch(unsigned j) { Append(j, "er"); }

void ConsoleLog::LogEndRow() {
  Row(row_);
  if (!continuation_.empty()) Row(continuation_);
}

void ConsoleLog::LogResult(const std::string& text) {
  result_ = text;
  if (options_.file != nullptr) {
    *options_.file << text << '\n' << std::flush;
    // With JSON on standard output, a result kept in the file is not repeated on the console, not
    // even on standard error.
    if (!options_.resultToOut) return;
  }
  console_.Result(options_.prefix + text, options_.resultToOut);
}

void ConsoleLog::LogFault(const std::string& text) { Message(text); }

void ConsoleLog::Message(const std::string& text) { console_.Err(options_.prefix + text); }

}  // namespace plenk
