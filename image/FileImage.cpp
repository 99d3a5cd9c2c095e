#include "image/FileImage.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace plenk {

namespace {

// Bytes of a binary file or an ELF segment per log row, as HEX files commonly carry.
constexpr unsigned RowBytes = 16;

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Hex(std::uint32_t value, int digits) {
  std::string text;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    text += "0123456789ABCDEF"[(value >> shift) & 0xF];
  return text;
}

std::string EndingOf(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ending = name.substr(dot + 1);
  for (auto& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ending;
}

bool StartsWithElfMagic(const HexCopy& copy) {
  std::array<char, 4> head{};
  return copy.ReadAt(0, head.data(), head.size()) == head.size() && head[0] == '\x7f' &&
         head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

LoadedFile Refuse(FileFormat format, std::string message) {
  LoadedFile loaded;
  loaded.format = format;
  loaded.fault = FileFault{std::move(message)};
  return loaded;
}

}  // namespace

void FileImage::Set(std::uint32_t address, std::uint8_t value) {
  if (address >= FileAddressSpace) {
    ++beyondCount_;
    beyondFirst_ = std::min(beyondFirst_, address);
    beyondLast_ = std::max(beyondLast_, address);
    return;
  }
  bytes_[address] = value;
  present_.set(address);
}

void FileImage::AddRow(const FileRow& row) {
  if (rows_.size() < MaxFileRows)
    rows_.push_back(row);
  else
    ++rowsOmitted_;
}

void FileImage::DropFrom(std::uint32_t end) {
  for (std::uint32_t a = end; a < FileAddressSpace; ++a) {
    present_.reset(a);
    bytes_[a] = 0xFF;
  }
  beyondCount_ = 0;
  beyondFirst_ = 0xFFFFFFFF;
  beyondLast_ = 0;
  std::vector<FileRow> kept;
  for (FileRow row : rows_) {
    if (row.address >= end) continue;
    row.count = static_cast<std::uint16_t>(std::min<std::uint64_t>(row.count, end - row.address));
    kept.push_back(row);
  }
  rows_ = std::move(kept);
}

std::optional<FileFormat> FormatFromName(const std::string& word) {
  if (word == "hex" || word == "ihex" || word == "ihx") return FileFormat::Hex;
  if (word == "srec" || word == "s19" || word == "s28" || word == "s37" || word == "mot")
    return FileFormat::Srec;
  if (word == "bin") return FileFormat::Bin;
  if (word == "elf") return FileFormat::Elf;
  return std::nullopt;
}

std::string FormatName(FileFormat format) {
  switch (format) {
    case FileFormat::Hex:
      return "Intel HEX";
    case FileFormat::Srec:
      return "Motorola S-record";
    case FileFormat::Bin:
      return "raw binary";
    case FileFormat::Elf:
      return "ELF";
    case FileFormat::Auto:
      break;
  }
  return "any";
}

FileFormat DetectFormat(const HexCopy& copy, const std::string& name, FileFormat asked) {
  if (asked != FileFormat::Auto) return asked;
  const std::string ending = name == "-" ? std::string() : EndingOf(name);
  if (ending == "bin") return FileFormat::Bin;
  std::array<char, 4> head{};
  const std::size_t got = copy.ReadAt(0, head.data(), head.size());
  if (got >= 1 && head[0] == ':') return FileFormat::Hex;
  if (got >= 2 && head[0] == 'S' && std::isdigit(static_cast<unsigned char>(head[1])))
    return FileFormat::Srec;
  if (StartsWithElfMagic(copy)) return FileFormat::Elf;
  if (auto byName = FormatFromName(ending); byName && *byName != FileFormat::Bin) return *byName;
  return FileFormat::Hex;
}

std::optional<FileFormat> TextRecordFormat(const HexCopy& copy) {
  // The readers pass over empty lines and lines of blanks, so those say nothing. A UTF-8 mark
  // or blanks before the first record do not make a binary either: the readers refuse them,
  // but a whole record line after them is plainly text.
  std::size_t at = 0;
  std::array<char, 3> mark{};
  if (copy.ReadAt(0, mark.data(), mark.size()) == mark.size() && mark[0] == '\xEF' &&
      mark[1] == '\xBB' && mark[2] == '\xBF')
    at = mark.size();
  for (std::array<char, 4096> chunk{};;) {
    const std::size_t got = copy.ReadAt(at, chunk.data(), chunk.size());
    std::size_t i = 0;
    while (i < got && (IsBlank(chunk[i]) || chunk[i] == '\r' || chunk[i] == '\n')) ++i;
    at += i;
    if (i < got || got < chunk.size()) break;
  }
  std::array<char, MaxRecordChars + 2> head{};
  const std::size_t got = copy.ReadAt(at, head.data(), head.size());
  std::size_t end = 0;
  while (end < got && head[end] != '\r' && head[end] != '\n') ++end;
  // A line that does not end within a record's length is no record.
  if (end == got && got == head.size()) return std::nullopt;
  while (end > 0 && IsBlank(head[end - 1])) --end;
  const bool hex = end >= 11 && head[0] == ':';
  const bool srec = end >= 10 && head[0] == 'S' && head[1] >= '0' && head[1] <= '9';
  if (!hex && !srec) return std::nullopt;
  for (std::size_t i = hex ? 1 : 2; i < end; ++i)
    if (!IsHexDigit(head[i])) return std::nullopt;
  return hex ? FileFormat::Hex : FileFormat::Srec;
}

LoadedFile LoadFile(const std::shared_ptr<const HexCopy>& copy, const std::string& name,
                    FileFormat asked, std::uint32_t offset) {
  const FileFormat format = DetectFormat(*copy, name, asked);
  // Raw binary can begin with anything, but not with a whole line of HEX or S-record text,
  // nor with an ELF header: that is another format misnamed, and flashed as bytes, its text
  // or its headers would replace the reset vector.
  if (format == FileFormat::Bin && asked == FileFormat::Auto) {
    std::optional<FileFormat> content = TextRecordFormat(*copy);
    if (!content && StartsWithElfMagic(*copy)) content = FileFormat::Elf;
    if (content) {
      const bool elf = *content == FileFormat::Elf;
      const std::string what = elf ? "an ELF program" : FormatName(*content) + " text";
      const char* ending = elf ? ".elf" : *content == FileFormat::Hex ? ".hex" : ".srec";
      LoadedFile loaded = Refuse(FileFormat::Bin, "holds " + what +
                                                      ", but its name ends in .bin (raw binary): "
                                                      "rename it to end in " +
                                                      ending);
      loaded.contentSays = *content;
      return loaded;
    }
  }
  switch (format) {
    case FileFormat::Srec:
      return ReadSrecImage(copy);
    case FileFormat::Bin:
      return ReadBinImage(*copy, offset);
    case FileFormat::Elf:
      return ReadElfImage(*copy);
    case FileFormat::Hex:
    case FileFormat::Auto:
      break;
  }
  return ReadHexImage(copy);
}

LoadedFile ReadHexImage(const std::shared_ptr<const HexCopy>& copy) {
  HexFile file;
  file.OpenHexCopy(copy);
  // The same whole check the record-by-record procedures make, and the same faults.
  if (auto fault = CheckHexFile(file)) return Refuse(FileFormat::Hex, fault->message);
  LoadedFile loaded;
  loaded.image = std::make_shared<FileImage>();
  loaded.image->wrapsAt64K = true;
  for (;;) {
    const std::string record = file.ReadHexRecord();
    const std::string type = RecordField(record, 8);
    if (type == "00") {
      const unsigned count = HexToByte(RecordField(record, 2));
      const auto address = static_cast<std::uint16_t>(256 * HexToByte(RecordField(record, 4)) +
                                                      HexToByte(RecordField(record, 6)));
      loaded.image->AddRow({address, static_cast<std::uint16_t>(count), file.LineNumber()});
      // CheckHexFile refused a record running past 0xFFFF.
      for (unsigned j = 0; j < count; ++j)
        loaded.image->Set(static_cast<std::uint16_t>(address + j),
                          HexToByte(RecordField(record, 2 * j + 10)));
    }
    if (type == "01" || file.HexFileAtEnd()) break;
  }
  return loaded;
}

// ---- Motorola S-record ------------------------------------------------------------------

namespace {

// Address bytes of each record type S0..S9; 0 where the type does not exist (S4).
constexpr std::array<unsigned, 10> SrecAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

std::optional<std::string> CheckSrec(const std::string& text, unsigned line,
                                     std::vector<std::uint8_t>& bytes) {
  auto fault = [line](const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
  };
  if (text.size() > MaxRecordChars) return fault("line is longer than any record");
  if (text[0] != 'S') return fault("does not start with 'S'");
  if (text.size() < 2 || !std::isdigit(static_cast<unsigned char>(text[1])))
    return fault("record type is not S0 to S9");
  const unsigned type = static_cast<unsigned>(text[1] - '0');
  if (SrecAddressBytes[type] == 0) return fault("record type S4 does not exist");
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (!IsHexDigit(text[i])) {
      const auto code = static_cast<unsigned char>(text[i]);
      return fault((code >= 32 && code < 127 ? std::string("'") + text[i] + "'"
                                             : "character 0x" + Hex(code, 2)) +
                   " is not a hexadecimal digit");
    }
  }
  if (text.size() < 4 || text.size() % 2 != 0)
    return fault("record is too short or has an odd number of digits");
  bytes.clear();
  for (std::size_t i = 2; i < text.size(); i += 2) bytes.push_back(HexToByte(text.substr(i, 2)));
  const unsigned count = bytes[0];
  if (bytes.size() != count + 1u) return fault("record length does not match its byte count");
  if (count < SrecAddressBytes[type] + 1)
    return fault("byte count " + std::to_string(count) + " is too small for an S" +
                 std::to_string(type) + " record");
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
  const auto expected = static_cast<std::uint8_t>(~sum & 0xFF);
  if (bytes.back() != expected)
    return fault("checksum is " + Hex(bytes.back(), 2) + ", expected " + Hex(expected, 2));
  return std::nullopt;
}

}  // namespace

LoadedFile ReadSrecImage(const std::shared_ptr<const HexCopy>& copy) {
  HexFile file;
  file.OpenHexCopy(copy);
  auto image = std::make_shared<FileImage>();
  std::vector<std::uint8_t> bytes;
  // The line that set each address the image keeps, to refuse a second line that disagrees.
  std::vector<std::uint32_t> setBy(FileAddressSpace, 0);
  std::uint32_t dataRecords = 0;
  bool anyData = false;
  unsigned endLine = 0;   // the end record's
  unsigned countLine = 0;  // the last S5/S6 record's, and what it counts
  std::uint32_t counted = 0;
  unsigned lastLine = 0;  // the last line that holds a record
  const auto refuse = [](unsigned line, const std::string& what) {
    return Refuse(FileFormat::Srec, "line " + std::to_string(line) + ": " + what);
  };
  for (;;) {
    const bool atEnd = file.HexFileAtEnd();
    if (atEnd) break;
    std::string text = file.ReadHexRecord();
    while (!text.empty() && IsBlank(text.back())) text.pop_back();
    if (text.empty()) continue;  // empty lines are harmless, as in HEX files
    const unsigned line = file.LineNumber();
    if (endLine != 0) {
      // What follows the end record is never flashed: a second file joined behind it would
      // be lost without a word.
      if (text.size() >= 2 && text[0] == 'S' && text[1] >= '1' && text[1] <= '3')
        return refuse(line, "data record after the end record of line " +
                                std::to_string(endLine) + " (two files joined?)");
      continue;
    }
    lastLine = line;
    if (auto fault = CheckSrec(text, line, bytes)) return Refuse(FileFormat::Srec, *fault);
    const unsigned type = static_cast<unsigned>(text[1] - '0');
    const unsigned width = SrecAddressBytes[type];
    std::uint32_t address = 0;
    for (unsigned i = 1; i <= width; ++i) address = address << 8 | bytes[i];
    if (type >= 1 && type <= 3) {
      ++dataRecords;
      const unsigned count = static_cast<unsigned>(bytes.size()) - 2 - width;
      anyData = anyData || count > 0;
      image->AddRow({address, static_cast<std::uint16_t>(count), line});
      for (unsigned j = 0; j < count; ++j) {
        // An address past 0xFFFFFFFF lies past everything; it never comes round to 0.
        const auto a = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{address} + j, 0xFFFFFFFFu));
        const std::uint8_t value = bytes[1 + width + j];
        if (a < FileAddressSpace) {
          if (setBy[a] != 0 && image->At(a) != value)
            return refuse(line, "sets 0x" + Hex(a, 4) + " to " + Hex(value, 2) + ", but line " +
                                    std::to_string(setBy[a]) + " set it to " +
                                    Hex(image->At(a), 2));
          setBy[a] = line;
        }
        image->Set(a, value);
      }
    } else if (type == 5 || type == 6) {
      countLine = line;
      counted = address;
    } else if (type >= 7) {
      endLine = line;
    }
  }
  // The count speaks for every data record of the file, those after it too.
  if (countLine != 0 && counted != dataRecords)
    return refuse(countLine, "record count is " + std::to_string(counted) + ", the file has " +
                                 std::to_string(dataRecords) + " data records");
  // As with HEX files: a file that stops before its end record may have been cut short, and
  // flashing what is left of it would be taken for the whole firmware.
  if (!anyData) return Refuse(FileFormat::Srec, "holds no data byte at all");
  if (endLine == 0)
    return Refuse(FileFormat::Srec,
                  "ends at line " + std::to_string(lastLine) +
                      " without an end record (S7, S8 or S9): cut short? nothing was written");
  LoadedFile loaded;
  loaded.format = FileFormat::Srec;
  loaded.image = std::move(image);
  return loaded;
}

// ---- Raw binary -------------------------------------------------------------------------

LoadedFile ReadBinImage(const HexCopy& copy, std::uint32_t offset) {
  auto image = std::make_shared<FileImage>();
  std::array<char, 4096> chunk;
  std::uint64_t at = 0;
  for (;;) {
    const std::size_t got = copy.ReadAt(at, chunk.data(), chunk.size());
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint64_t address = offset + at + i;
      const auto clipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(address, 0xFFFFFFFF));
      if ((at + i) % RowBytes == 0) {
        const auto count =
            static_cast<std::uint16_t>(std::min<std::uint64_t>(RowBytes, copy.Size() - at - i));
        image->AddRow({clipped, count, static_cast<std::uint32_t>(at + i)});
      }
      image->Set(clipped, static_cast<std::uint8_t>(chunk[i]));
    }
    at += got;
  }
  if (at == 0) return Refuse(FileFormat::Bin, "holds no data byte at all");
  LoadedFile loaded;
  loaded.format = FileFormat::Bin;
  loaded.image = std::move(image);
  return loaded;
}

// Used by the ELF reader: a segment's bytes as rows of RowBytes.
void AddSegmentRows(FileImage& image, std::uint32_t address, std::uint64_t size,
                    std::uint32_t segment) {
  for (std::uint64_t done = 0; done < size; done += RowBytes) {
    const auto at = static_cast<std::uint32_t>(std::min<std::uint64_t>(address + done, 0xFFFFFFFF));
    image.AddRow(
        {at, static_cast<std::uint16_t>(std::min<std::uint64_t>(RowBytes, size - done)), segment});
  }
}

}  // namespace plenk
