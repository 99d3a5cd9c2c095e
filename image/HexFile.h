#pragma once
// Intel HEX text read line by line, with every field taken from fixed character columns.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

namespace plenk {

// A file-system error while the file is read or closed. It ends the run that reads the file.
class HexIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Longest line a record can have: ':' count(2) address(4) type(2) 255 data bytes checksum(2).
constexpr std::size_t MaxRecordChars = 1 + 2 + 4 + 2 + 255 * 2 + 2;

class HexFile {
 public:
  HexFile() = default;
  HexFile(const HexFile&) = delete;
  HexFile& operator=(const HexFile&) = delete;
  ~HexFile();

  // False when the name does not lead to a regular file that can be read.
  bool OpenHexFile(const std::string& name);
  // The next line without its line end. CR, CR LF and LF end a line; SUB (Ctrl-Z) ends the
  // file. At the end it gives the empty record. A line longer than MaxRecordChars is cut
  // after MaxRecordChars + 1 characters (the rest of the line is skipped), so memory stays
  // bounded and the cut record still reads as too long. Throws HexIoError.
  std::string ReadHexRecord();
  // True when no further character can be read: end of file or a SUB. Throws HexIoError.
  bool HexFileAtEnd();
  // 1-based number of the line the last ReadHexRecord returned.
  unsigned LineNumber() const { return line_; }
  // Back to the first character, for a second pass over the same open file.
  void Rewind();
  // Throws HexIoError when the system reports an error on close.
  void CloseHexFile();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  int Peek();
  std::FILE* file_ = nullptr;
  bool subSeen_ = false;
  unsigned line_ = 0;
  unsigned linesEnded_ = 0;  // line ends consumed so far
};

// Two characters at the 1-based column and the one after it, as far as the record reaches.
std::string RecordField(const std::string& record, std::size_t column);
// Upper- and lower-case hexadecimal digits read as their values; see HexFile.cpp for others.
std::uint8_t HexToByte(const std::string& text);
// Two upper-case hexadecimal digits.
std::string ByteToHex(std::uint8_t value);

struct HexFault {
  unsigned line;        // 1-based
  std::string message;  // "line 41: checksum is 3A, expected 3B"
};

// The first fault of one record, or none. `line` is used only for the message.
std::optional<HexFault> CheckHexRecord(const std::string& record, unsigned line);
// Reads the open file from its start and gives its first fault; the file is rewound
// afterwards, ready to be read again. Checking stops at the end record, at SUB or at the end
// of the file. Throws HexIoError.
std::optional<HexFault> CheckHexFile(HexFile& file);
// The same for a named file; nullopt too when the file cannot be opened.
std::optional<HexFault> CheckHexFile(const std::string& name);

}  // namespace plenk
