#include "image/HexFile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

namespace plenk {

namespace {

constexpr int Lf = 10;
constexpr int Cr = 13;
constexpr int Sub = 26;  // Ctrl-Z: old editors and transfer programs end text files with it

// ':' count(2) address(4) type(2) checksum(2): a record with no data bytes.
constexpr std::size_t MinRecordChars = 1 + 2 + 4 + 2 + 2;

constexpr unsigned TypeData = 0x00;
constexpr unsigned TypeExtendedSegment = 0x02;
constexpr unsigned TypeExtendedLinear = 0x04;
constexpr unsigned LastRecordType = 0x05;

[[noreturn]] void ThrowIoError(const std::string& what, int error) {
  std::string message = what;
  if (error != 0) message += ": " + std::error_code(error, std::generic_category()).message();
  throw HexIoError(message);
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

HexCopy::~HexCopy() {
  if (file_ != nullptr) std::fclose(file_);
}

namespace {

// An unlinked temporary file. Some runtimes' tmpfile writes where users may not (older
// Windows runtimes use the root of the drive): then a file of our own in the temporary
// folder, removed at once where the system allows it, else when closed ("D").
std::FILE* PrivateTempFile() {
  if (std::FILE* file = std::tmpfile()) return file;
  std::error_code error;
  const auto folder = std::filesystem::temp_directory_path(error);
  if (error) return nullptr;
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::filesystem::path path =
      folder / ("plenk-hex-" + std::to_string(stamp) + "-" + std::to_string(counter++) + ".tmp");
#ifdef _WIN32
  return std::fopen(path.string().c_str(), "w+bD");
#else
  std::FILE* file = std::fopen(path.string().c_str(), "w+b");
  if (file != nullptr) std::remove(path.string().c_str());
  return file;
#endif
}

}  // namespace

std::shared_ptr<HexCopy> HexCopy::FromStream(std::FILE* source, const HexStopTest& stopped) {
  std::shared_ptr<HexCopy> copy(new HexCopy);
  errno = 0;
  copy->file_ = PrivateTempFile();
  if (copy->file_ == nullptr) ThrowIoError("cannot make a private copy of the HEX file", errno);
  std::array<char, 65536> chunk;
  for (;;) {
    if (stopped && stopped()) throw HexInterrupted();
    errno = 0;
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), source);
    const int readError = std::ferror(source) ? errno : 0;
    if (n > 0) {
      // One byte past the bound is enough to know; nothing more is copied. (ReadAt seeks with
      // a long, which the bound also keeps within reach on every system.)
      if (copy->size_ + n > MaxHexCopyBytes)
        throw HexTooLarge("the file is larger than " +
                          std::to_string(MaxHexCopyBytes / (1024 * 1024)) +
                          " MiB, far more than any HEX file for an 8 KiB device");
      errno = 0;
      if (std::fwrite(chunk.data(), 1, n, copy->file_) != n)
        ThrowIoError("cannot make a private copy of the HEX file", errno);
      copy->size_ += n;
    }
    if (n < chunk.size()) {
      if (std::ferror(source)) {
        // A stop signal cuts a blocked read short: input that brings nothing more (a pipe
        // whose writer waits) cannot hold off the stop.
        if (readError == EINTR) {
          std::clearerr(source);
          continue;
        }
        ThrowIoError("reading the HEX file failed", readError);
      }
      break;
    }
  }
  errno = 0;
  if (std::fflush(copy->file_) != 0)
    ThrowIoError("cannot make a private copy of the HEX file", errno);
  return copy;
}

std::shared_ptr<HexCopy> HexCopy::FromText(const std::string& text) {
  std::shared_ptr<HexCopy> copy(new HexCopy);
  errno = 0;
  copy->file_ = PrivateTempFile();
  if (copy->file_ == nullptr) ThrowIoError("cannot make a private copy of the HEX file", errno);
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), copy->file_) != text.size() ||
      std::fflush(copy->file_) != 0)
    ThrowIoError("cannot make a private copy of the HEX file", errno);
  copy->size_ = text.size();
  return copy;
}

std::shared_ptr<HexCopy> HexCopy::FromFile(const std::string& name, std::string* problem,
                                           const HexStopTest& stopped) {
  auto refuse = [problem](const std::string& why) {
    if (problem != nullptr) *problem = why;
    return nullptr;
  };
  if (name.empty()) return refuse("no file name");
  if (name.find_first_of("*?") != std::string::npos)
    return refuse("a name with * or ? is a pattern, not a file");
  // fopen would accept a directory on some systems and block on a FIFO.
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(fs::path(name), error);
  if (status.type() == fs::file_type::not_found) return refuse("no such file");
  if (status.type() == fs::file_type::directory) return refuse("is a directory");
  if (error) return refuse(error.message());
  if (status.type() != fs::file_type::regular) return refuse("not a regular file");
  errno = 0;
  // Binary, so that every byte of the line ends arrives as it is in the file.
  std::FILE* source = std::fopen(name.c_str(), "rb");
  if (source == nullptr) {
    const int e = errno;
    if (e == EACCES || e == EPERM) return refuse("permission denied");
    return refuse(std::error_code(e, std::generic_category()).message());
  }
  std::shared_ptr<HexCopy> copy;
  try {
    copy = FromStream(source, stopped);
  } catch (...) {
    std::fclose(source);
    throw;
  }
  errno = 0;
  if (std::fclose(source) != 0) ThrowIoError("closing the HEX file failed", errno);
  return copy;
}

std::size_t HexCopy::ReadAt(std::uint64_t offset, char* buffer, std::size_t n) const {
  if (stopped_ && stopped_()) throw HexInterrupted();
  if (offset >= size_) return 0;
  const std::lock_guard<std::mutex> lock(mutex_);
  errno = 0;
  if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0)
    ThrowIoError("reading the private copy of the HEX file failed", errno);
  const std::size_t got = std::fread(buffer, 1, n, file_);
  if (got < n && std::ferror(file_)) {
    std::clearerr(file_);
    ThrowIoError("reading the private copy of the HEX file failed", errno);
  }
  return got;
}

bool HexFile::OpenHexFile(const std::string& name) {
  CloseHexFile();
  problem_.clear();
  auto copy = HexCopy::FromFile(name, &problem_);
  if (!copy) return false;
  OpenHexCopy(std::move(copy));
  return true;
}

void HexFile::OpenHexCopy(std::shared_ptr<const HexCopy> copy) {
  copy_ = std::move(copy);
  Rewind();
}

int HexFile::Next() {
  if (bufferPos_ == bufferLen_) {
    if (copy_ == nullptr) return EOF;
    bufferLen_ = copy_->ReadAt(offset_, buffer_.data(), buffer_.size());
    bufferPos_ = 0;
    offset_ += bufferLen_;
    if (bufferLen_ == 0) return EOF;
  }
  return static_cast<unsigned char>(buffer_[bufferPos_++]);
}

int HexFile::Peek() {
  if (copy_ == nullptr || subSeen_) return EOF;
  const int c = Next();
  if (c == Sub) {
    // Nothing after a SUB is ever read, so it need not go back.
    subSeen_ = true;
    return EOF;
  }
  if (c != EOF) --bufferPos_;
  return c;
}

std::string HexFile::ReadHexRecord() {
  std::string record;
  line_ = linesEnded_ + 1;
  if (copy_ == nullptr || subSeen_) return record;
  for (;;) {
    const int c = Next();
    if (c == EOF) return record;
    if (c == Sub) {
      subSeen_ = true;
      return record;
    }
    if (c == Cr || c == Lf) {
      ++linesEnded_;
      if (c == Cr && Peek() == Lf) Next();
      return record;
    }
    // One character more than any record is enough to see that the line is too long; the
    // rest of the line is dropped so that no file can exhaust memory. Blanks at the end do
    // not make a line too long, so a dropped character that is no blank takes the place of
    // a kept blank: the line then still reads as too long once its blanks are trimmed.
    if (record.size() <= MaxRecordChars) {
      record.push_back(static_cast<char>(c));
    } else if (!IsBlank(static_cast<char>(c)) && IsBlank(record.back())) {
      record.back() = static_cast<char>(c);
    }
  }
}

bool HexFile::HexFileAtEnd() { return Peek() == EOF; }

void HexFile::Rewind() {
  subSeen_ = false;
  line_ = 0;
  linesEnded_ = 0;
  bufferPos_ = 0;
  bufferLen_ = 0;
  offset_ = 0;
}

void HexFile::CloseHexFile() {
  copy_.reset();
  Rewind();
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
  std::size_t end = record.size();
  while (end > 0 && IsBlank(record[end - 1])) --end;
  if (end == 0) return std::nullopt;  // empty lines and lines of blanks are harmless
  // Blanks after a record are harmless; the reader keeps a too-long line too long.
  if (end > MaxRecordChars) return Fault(line, "line is longer than any record");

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

  // A record's addresses are 16 bits: its tail past 0xFFFF would come round to 0x0000, over
  // the reset vector. No tool writes such a record on purpose.
  if (type == TypeData) {
    const unsigned address =
        256u * HexToByte(RecordField(body, 4)) + HexToByte(RecordField(body, 6));
    if (address + count > 0x10000u)
      return Fault(line, "data record at 0x" + ByteToHex(static_cast<std::uint8_t>(address >> 8)) +
                             ByteToHex(static_cast<std::uint8_t>(address & 0xFF)) + " with " +
                             std::to_string(count) + " bytes runs past 0xFFFF (its last " +
                             std::to_string(address + count - 0x10000u) + " would wrap to 0x0000)");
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

namespace {

bool IsBlankRecord(const std::string& record) {
  return std::all_of(record.begin(), record.end(), IsBlank);
}

// The value and the line of every address the file has set so far, for all 64 Ki addresses a
// record can reach: a fixed table, whatever the file's size.
class AddressTable {
 public:
  AddressTable() : line_(0x10000, 0), value_(0x10000, 0) {}
  // The fault when another line set this address to another value.
  std::optional<HexFault> Set(std::uint16_t address, std::uint8_t value, unsigned line) {
    if (line_[address] != 0 && value_[address] != value) {
      return Fault(line, "sets 0x" + ByteToHex(static_cast<std::uint8_t>(address >> 8)) +
                             ByteToHex(static_cast<std::uint8_t>(address & 0xFF)) + " to " +
                             ByteToHex(value) + ", but line " + std::to_string(line_[address]) +
                             " set it to " + ByteToHex(value_[address]));
    }
    line_[address] = line;
    value_[address] = value;
    return std::nullopt;
  }

 private:
  std::vector<std::uint32_t> line_;  // 0: not set yet
  std::vector<std::uint8_t> value_;
};

}  // namespace

std::optional<HexFault> CheckHexFile(HexFile& file) {
  file.Rewind();
  std::optional<HexFault> fault;
  AddressTable addresses;
  bool anyData = false;
  unsigned lastLine = 0;  // the last line that holds a record
  unsigned endLine = 0;   // the end-of-file record's
  for (;;) {
    const std::string record = file.ReadHexRecord();
    const unsigned line = file.LineNumber();
    if (endLine == 0) {
      fault = CheckHexRecord(record, line);
      if (fault) break;
      if (!IsBlankRecord(record)) lastLine = line;
      const std::string type = RecordField(record, 8);
      if (type == "01") {
        endLine = line;
      } else if (type == "00") {
        const unsigned count = HexToByte(RecordField(record, 2));
        const unsigned address =
            256u * HexToByte(RecordField(record, 4)) + HexToByte(RecordField(record, 6));
        for (unsigned j = 1; j <= count && !fault; ++j) {
          anyData = true;
          // Addresses count on in 16 bits, as the runs count them.
          fault = addresses.Set(static_cast<std::uint16_t>(address + j - 1),
                                HexToByte(RecordField(record, 2 * j + 8)), line);
        }
        if (fault) break;
      }
    } else if (!record.empty() && record[0] == ':' && RecordField(record, 8) == "00") {
      // The runs never read past the end record: a second file joined behind it would be
      // lost without a word.
      fault = Fault(line, "data record after the end-of-file record of line " +
                              std::to_string(endLine) + " (two files joined?)");
      break;
    }
    if (file.HexFileAtEnd()) break;
  }
  if (!fault && !anyData) {
    fault = HexFault{0, "holds no data byte at all"};
  } else if (!fault && endLine == 0) {
    fault = HexFault{lastLine, "ends at line " + std::to_string(lastLine) +
                                   " without its end-of-file record: cut short? nothing was "
                                   "written"};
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
