#pragma once
// What any firmware file brings, in one picture: the bytes it sets in the first 64 KiB (a
// presence mark per byte; a byte set twice keeps its last value) and, for the log, its data
// records or segments with where each stands in the file. Every reader (Intel HEX, Motorola
// S-record, raw binary, ELF) fills one; the page walk takes nothing else.

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/HexFile.h"

namespace plenk {

// The device has 8 KiB (the procedures' DeviceFlashSize); the image has room enough to see
// which bytes lie past it.
constexpr std::uint32_t DeviceFlashBytes = 8192;
constexpr std::uint32_t FileAddressSpace = 0x10000;
// Rows kept for the log; a file with more still writes every byte, its later rows go unshown.
constexpr std::size_t MaxFileRows = 1u << 20;

enum class FileFormat { Auto, Hex, Srec, Bin, Elf };

// One data record (HEX, S-record), or a stretch of 16 bytes of a binary file or an ELF
// segment: a row of the log.
struct FileRow {
  std::uint32_t address;   // of its first byte; may lie past FileAddressSpace
  std::uint16_t count;     // bytes
  std::uint32_t position;  // where in the file: line (HEX, S-record), byte offset (binary),
                           // section (segment) number (ELF)
};

class FileImage {
 public:
  // A byte at or past FileAddressSpace is not kept, only counted (see Beyond*).
  void Set(std::uint32_t address, std::uint8_t value);
  void AddRow(const FileRow& row);
  // Forgets every byte at or past end, and the rows' parts there: what is left is what a
  // device of end bytes holds of the file.
  void DropFrom(std::uint32_t end);

  bool Has(std::uint32_t address) const { return address < FileAddressSpace && present_[address]; }
  std::uint8_t At(std::uint32_t address) const {
    return address < FileAddressSpace ? bytes_[address] : 0xFF;
  }
  const std::vector<FileRow>& Rows() const { return rows_; }
  std::size_t RowsOmitted() const { return rowsOmitted_; }
  // Bytes at or past FileAddressSpace: how many, lowest and highest address.
  std::uint64_t BeyondCount() const { return beyondCount_; }
  std::uint32_t BeyondFirst() const { return beyondFirst_; }
  std::uint32_t BeyondLast() const { return beyondLast_; }
  // What the reader tells the operator beside the skip counts ("segment 2 lies at ...").
  std::vector<std::string> notices;
  // Intel HEX: a record's addresses are 16 bits (one running past 0xFFFF is refused).
  bool wrapsAt64K = false;

 private:
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(FileAddressSpace, 0xFF);
  std::bitset<FileAddressSpace> present_;
  std::vector<FileRow> rows_;
  std::size_t rowsOmitted_ = 0;
  std::uint64_t beyondCount_ = 0;
  std::uint32_t beyondFirst_ = 0xFFFFFFFF;
  std::uint32_t beyondLast_ = 0;
};

// A file refused: where, and what is wrong ("line 12: checksum is 3A, expected 3B").
struct FileFault {
  std::string message;
};

struct LoadedFile {
  FileFormat format = FileFormat::Hex;
  std::shared_ptr<FileImage> image;  // null when refused
  std::optional<FileFault> fault;
  // Refused because the name said raw binary (".bin") but the content is this text format:
  // the caller says how to choose (rename the file, or give the format).
  std::optional<FileFormat> contentSays;
};

// The format a file is read as: the one asked for; else raw binary for a name ending in
// ".bin" (binary can begin with anything, so its content says nothing); else what the first
// bytes say (':' HEX, 'S' and a digit S-record, 0x7F "ELF" ELF); else the name's ending;
// else Intel HEX. name may be "-" (standard input): then only the content speaks.
FileFormat DetectFormat(const HexCopy& copy, const std::string& name, FileFormat asked);
// The text format whose record the copy's first line is (Intel HEX or S-record), whole and
// alone on its line; empty lines, lines of blanks, a UTF-8 mark and blanks before it are
// passed over. nullopt for anything else.
std::optional<FileFormat> TextRecordFormat(const HexCopy& copy);
// "hex", "srec", "bin", "elf": the format, or nullopt.
std::optional<FileFormat> FormatFromName(const std::string& word);
std::string FormatName(FileFormat format);
// Whether this build reads ELF files (it needs libelf).
bool ElfSupported();

// Reads and checks the whole copy in the given format (Auto: DetectFormat) into an image.
// offset places a binary file. Throws HexIoError when the copy cannot be read. A file
// without a data byte is refused in every format, and a text file (HEX, S-records) without
// its end record too: it may have been cut short. With Auto, a file named ".bin" whose first
// line (after blank lines) is an Intel HEX or S-record record, or that begins with the ELF
// magic, is refused (contentSays): flashed as bytes, its text or headers would land over the
// reset vector. Asked for Bin, it is taken as bytes.
LoadedFile LoadFile(const std::shared_ptr<const HexCopy>& copy, const std::string& name,
                    FileFormat asked, std::uint32_t offset = 0);

// The readers, each on a copy already taken.
LoadedFile ReadHexImage(const std::shared_ptr<const HexCopy>& copy);
LoadedFile ReadSrecImage(const std::shared_ptr<const HexCopy>& copy);
LoadedFile ReadBinImage(const HexCopy& copy, std::uint32_t offset);
LoadedFile ReadElfImage(const HexCopy& copy);

}  // namespace plenk
