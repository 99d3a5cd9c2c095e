#pragma once
// Intel HEX text read line by line, with every field taken from fixed character columns.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace plenk {

// A file-system error while the file is read or closed. It ends the run that reads the file.
class HexIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is larger than any copy is taken of (MaxHexCopyBytes).
class HexTooLarge : public HexIoError {
 public:
  using HexIoError::HexIoError;
};

// The stop test given to the copy said stop while the file was copied or read.
class HexInterrupted : public std::runtime_error {
 public:
  HexInterrupted() : std::runtime_error("interrupted while the HEX file was read") {}
};

// Asked between reads; true: stop reading now.
using HexStopTest = std::function<bool()>;

// The largest file a copy is taken of. An 8 KiB device's HEX file is a few dozen KiB; the
// bound is far above any real one and only keeps input that never ends (a generator piped
// in) from filling the disk.
constexpr std::uint64_t MaxHexCopyBytes = 64ull * 1024 * 1024;

// Longest line a record can have: ':' count(2) address(4) type(2) 255 data bytes checksum(2).
constexpr std::size_t MaxRecordChars = 1 + 2 + 4 + 2 + 255 * 2 + 2;

// A private copy of a file's bytes, taken once, in an unlinked temporary file so that memory
// stays bounded whatever the size. A run checks and reads only the copy: a file replaced,
// truncated or rewritten after the check changes nothing. Any number of readers, on any
// threads, may read one copy.
class HexCopy {
 public:
  ~HexCopy();
  HexCopy(const HexCopy&) = delete;
  HexCopy& operator=(const HexCopy&) = delete;

  // Everything the stream gives until its end. Throws HexIoError, HexTooLarge past
  // MaxHexCopyBytes, and HexInterrupted when stopped says so (asked before every read; a read
  // cut short by a signal is tried again unless stopped says stop).
  static std::shared_ptr<HexCopy> FromStream(std::FILE* source, const HexStopTest& stopped = {});
  // The named file's bytes; null when it does not open (problem says why: "no such file",
  // "is a directory", ...). A name with '*' or '?' never opens: a file dialog hands back its
  // pattern when cancelled. Throws as FromStream when the file opens but cannot be read.
  static std::shared_ptr<HexCopy> FromFile(const std::string& name, std::string* problem,
                                           const HexStopTest& stopped = {});
  // The given bytes (a file made in memory, such as another format's image as HEX text).
  // Throws HexIoError.
  static std::shared_ptr<HexCopy> FromText(const std::string& text);

  // Up to n bytes from offset; fewer only at the end. Throws HexIoError, and HexInterrupted
  // while a stop test is set that says stop.
  std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t n) const;
  std::uint64_t Size() const { return size_; }
  // Every ReadAt asks stopped first, so that the check of a large file ends at once on a stop
  // request. Set and clear it only while no other thread reads the copy.
  void InterruptReadsWhen(HexStopTest stopped) { stopped_ = std::move(stopped); }

 private:
  HexCopy() = default;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  HexStopTest stopped_;
  mutable std::mutex mutex_;
};

class HexFile {
 public:
  HexFile() = default;
  HexFile(const HexFile&) = delete;
  HexFile& operator=(const HexFile&) = delete;
  ~HexFile() = default;

  // Takes a private copy of the named file and reads that from then on. False when the name
  // does not lead to a regular file that can be opened (OpenProblem says why). Throws
  // HexIoError when the file opens but cannot be read.
  bool OpenHexFile(const std::string& name);
  // Reads a copy taken before, from its start.
  void OpenHexCopy(std::shared_ptr<const HexCopy> copy);
  const std::string& OpenProblem() const { return problem_; }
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
  bool IsOpen() const { return copy_ != nullptr; }

 private:
  int Peek();
  int Next();
  std::shared_ptr<const HexCopy> copy_;
  std::string problem_;
  std::array<char, 4096> buffer_{};
  std::size_t bufferPos_ = 0;
  std::size_t bufferLen_ = 0;
  std::uint64_t offset_ = 0;  // of the buffer's end in the copy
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
  unsigned line;        // 1-based; 0 for a fault of the whole file
  std::string message;  // "line 41: checksum is 3A, expected 3B"
};

// The first fault of one record, or none. `line` is used only for the message.
std::optional<HexFault> CheckHexRecord(const std::string& record, unsigned line);
// Reads the open file from its start and gives its first fault; the file is rewound
// afterwards, ready to be read again. Every record up to the end record is checked; beyond
// it only data records are looked for (a second file joined behind the first). A file is
// refused too when it has no end record (cut short), no data byte at all, or two records
// that set one address to different values. Checking stops at SUB or at the end of the
// file. Throws HexIoError.
std::optional<HexFault> CheckHexFile(HexFile& file);
// The same for a named file; nullopt too when the file cannot be opened.
std::optional<HexFault> CheckHexFile(const std::string& name);

}  // namespace plenk
