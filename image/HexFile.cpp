#include "image/HexFile.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace plenk {

namespace {

constexpr int Lf = 10;
constexpr int Cr = 13;
constexpr int Sub = 26;  // Ctrl-Z: old editors and transfer programs end text files with it

// ':' count(2) address(4) type(2) checksum(2): a record with no data bytes.
constexpr std::size_t MinRecordChars = 1 + 2 + 4 + 2 + 2;

constexpr unsigned TypeExtendedSegment = 0x02;
constexpr unsigned TypeExtendedLinear = 0x04;
constexpr unsigned LastRecordType = 0x05;

[[noreturn]] void ThrowIoError(const std::string& what, int error) {
  std::string message = what;
  if (error != 0) message += ": " + std::error_code(error, std::generic_category()).message();
  throw HexIoError(message);
}

// EOF at the end of the file; a read error throws instead of looking like the end.
int ReadChar(std::FILE* file) {
  errno = 0;
  const int c = std::getc(file);
  if (c == EOF && std::ferror(file)) ThrowIoError("reading the HEX file failed", errno);
  return c;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Characters that are no hexadecimal digits still give a value by the same arithmetic, without
// complaint; CheckHexRecord keeps such characters away from the procedures.
std::uint8_t DigitValue(unsigned char c) {
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  auto value = static_cast<std::uint8_t>(c - '0');
  if (value > 9) value = static_cast<std::uint8_t>(value - 7);
  return value;
}

// A control character inside quotes would be unreadable in the log, so it is shown by code.
std::string Describe(char c) {
  const auto code = static_cast<unsigned char>(c);
  if (code >= 32 && code < 127) return std::string("'") + c + "'";
  return "character 0x" + ByteToHex(code);
}

HexFault Fault(unsigned line, const std::string& what) {
  return HexFault{line, "line " + std::to_string(line) + ": " + what};
}

}  // namespace

HexFile::~HexFile() {
  // A destructor must not throw; an error on this close has no one left to report to.
  if (file_ != nullptr) std::fclose(file_);
}

bool HexFile::OpenHexFile(const std::string& name) {
  CloseHexFile();
  // fopen would accept a directory on some systems and block on a FIFO; a dialog left with
  // "*.hex" is no regular file either.
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::path(name), error)) return false;
  // Binary, so that every byte of the line ends arrives as it is in the file.
  file_ = std::fopen(name.c_str(), "rb");
  subSeen_ = false;
  line_ = 0;
  linesEnded_ = 0;
  return file_ != nullptr;
}

int HexFile::Peek() {
  if (file_ == nullptr || subSeen_) return EOF;
  const int c = ReadChar(file_);
  if (c == Sub) {
    // Nothing after a SUB is ever read, so it need not go back into the stream.
    subSeen_ = true;
    return EOF;
  }
  if (c != EOF) std::ungetc(c, file_);
  return c;
}

std::string HexFile::ReadHexRecord() {
  std::string record;
  line_ = linesEnded_ + 1;
  if (file_ == nullptr || subSeen_) return record;
  for (;;) {
    const int c = ReadChar(file_);
    if (c == EOF) return record;
    if (c == Sub) {
      subSeen_ = true;
      return record;
    }
    if (c == Cr || c == Lf) {
      ++linesEnded_;
      if (c == Cr && Peek() == Lf) ReadChar(file_);
      return record;
    }
    // One character more than any record is enough to see that the line is too long; the
    // rest of the line is read and dropped so that no file can exhaust memory.
    if (record.size() <= MaxRecordChars) record.push_back(static_cast<char>(c));
  }
}

bool HexFile::HexFileAtEnd() { return Peek() == EOF; }

void HexFile::Rewind() {
  subSeen_ = false;
  line_ = 0;
  linesEnded_ = 0;
  if (file_ == nullptr) return;
  errno = 0;
  // fseek, unlike rewind, reports a failure.
  if (std::fseek(file_, 0, SEEK_SET) != 0) ThrowIoError("rewinding the HEX file failed", errno);
}

void HexFile::CloseHexFile() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  file_ = nullptr;
  errno = 0;
  if (std::fclose(file) != 0) ThrowIoError("closing the HEX file failed", errno);
}

std::string RecordField(const std::string& record, std::size_t column) {
  if (column == 0 || column > record.size()) return {};
  return record.substr(column - 1, 2);
}

std::uint8_t HexToByte(const std::string& text) {
  // Only a field beyond the end of its record is empty, and CheckHexRecord refuses those.
  if (text.empty()) return 0;
  const unsigned high = DigitValue(static_cast<unsigned char>(text[0]));
  // A missing second character counts as code 0.
  const unsigned low = DigitValue(text.size() > 1 ? static_cast<unsigned char>(text[1]) : 0);
  return static_cast<std::uint8_t>(16 * high + low);
}

std::string ByteToHex(std::uint8_t value) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  return {Digits[value >> 4], Digits[value & 0x0F]};
}

std::optional<HexFault> CheckHexRecord(const std::string& record, unsigned line) {
  // Measured on the raw line, since the reader cuts a long line after MaxRecordChars + 1.
  if (record.size() > MaxRecordChars) return Fault(line, "line is longer than any record");

  std::size_t end = record.size();
  while (end > 0 && IsBlank(record[end - 1])) --end;
  if (end == 0) return std::nullopt;  // empty lines and lines of blanks are harmless

  if (record[0] != ':') return Fault(line, "does not start with ':'");
  for (std::size_t i = 1; i < end; ++i) {
    if (!IsHexDigit(record[i]))
      return Fault(line, Describe(record[i]) + " is not a hexadecimal digit");
  }
  if (end < MinRecordChars)
    return Fault(line, "record is too short to hold byte count, address, type and checksum");

  const std::string body = record.substr(0, end);
  const unsigned count = HexToByte(RecordField(body, 2));
  if (end != MinRecordChars + 2 * count) {
    return Fault(line, "record length does not match its byte count");
  }

  // Every byte from the count up to the checksum, which makes the sum come out 0 mod 256.
  unsigned sum = 0;
  for (std::size_t column = 2; column + 2 < end; column += 2) {
    sum += HexToByte(RecordField(body, column));
  }
  const auto expected = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  const std::uint8_t checksum = HexToByte(RecordField(body, end - 1));
  if (checksum != expected) {
    return Fault(line, "checksum is " + ByteToHex(checksum) + ", expected " + ByteToHex(expected));
  }

  const unsigned type = HexToByte(RecordField(body, 8));
  if (type > LastRecordType) {
    return Fault(line,
                 "record type " + ByteToHex(static_cast<std::uint8_t>(type)) + " is not 00 to 05");
  }

  // The tool addresses only the first 64 KiB, so a segment or upper address other than 0
  // would put the following data records somewhere the procedures cannot see.
  if (type == TypeExtendedSegment || type == TypeExtendedLinear) {
    std::string value;
    bool zero = true;
    for (unsigned j = 1; j <= count; ++j) {
      const std::uint8_t byte = HexToByte(RecordField(body, 2 * j + 8));
      zero = zero && byte == 0;
      value += ByteToHex(byte);
    }
    if (!zero) return Fault(line, "extended address " + value + " is not supported");
  }
  return std::nullopt;
}

std::optional<HexFault> CheckHexFile(HexFile& file) {
  file.Rewind();
  std::optional<HexFault> fault;
  for (;;) {
    const std::string record = file.ReadHexRecord();
    fault = CheckHexRecord(record, file.LineNumber());
    // Whatever follows the end record is never read by the procedures, so it is not judged.
    if (fault || RecordField(record, 8) == "01" || file.HexFileAtEnd()) break;
  }
  file.Rewind();
  return fault;
}

std::optional<HexFault> CheckHexFile(const std::string& name) {
  HexFile file;
  if (!file.OpenHexFile(name)) return std::nullopt;
  std::optional<HexFault> fault = CheckHexFile(file);
  file.CloseHexFile();
  return fault;
}

}  // namespace plenk
