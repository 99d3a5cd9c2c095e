#pragma once
// What a HEX text means, written out independently of the reader under test: the lines the
// reader must deliver, why and where the file check must refuse it, and the data bytes the
// procedures must take from it. Both fuzz targets judge the code under test against this.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::fuzz {

// Longest line that is still a record: 255 data bytes.
constexpr std::size_t ModelMaxRecordChars = 11 + 2 * 255;

// The lines of a text: SUB (Ctrl-Z) ends the text, CR, LF and CR LF end a line. Text after
// the last line end is one more line; an empty text is one empty line.
inline std::vector<std::string> SplitLines(std::string_view text) {
  text = text.substr(0, text.find('\x1A'));
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

inline int DigitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A line taken apart: its bytes from the count to the checksum.
struct ModelRecord {
  bool blank = false;  // nothing but blanks: neither a fault nor a record
  unsigned type = 0;
  std::uint16_t address = 0;
  std::vector<std::uint8_t> data;
};

// The record a line holds, or nullopt when the line must be refused.
inline std::optional<ModelRecord> ParseLine(std::string_view line) {
  if (line.size() > ModelMaxRecordChars) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  ModelRecord r;
  if (line.empty()) {
    r.blank = true;
    return r;
  }
  if (line[0] != ':' || line.size() % 2 == 0 || line.size() < 11) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 1; i < line.size(); i += 2) {
    const int high = DigitOf(line[i]), low = DigitOf(line[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  // count, address (2), type, data, checksum
  if (bytes.size() != 5u + bytes[0]) return std::nullopt;
  unsigned sum = 0;
  for (const auto b : bytes) sum += b;
  if (sum % 256 != 0) return std::nullopt;
  r.address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  r.type = bytes[3];
  r.data.assign(bytes.begin() + 4, bytes.end() - 1);
  if (r.type > 5) return std::nullopt;
  // A data record's addresses are 16 bits: one whose tail would run past 0xFFFF is refused.
  if (r.type == 0 && r.address + r.data.size() > 0x10000u) return std::nullopt;
  // Segment and upper linear addresses other than 0 lie outside the 64 KiB the tool reaches.
  if (r.type == 2 || r.type == 4) {
    for (const auto b : r.data) {
      if (b != 0) return std::nullopt;
    }
  }
  return r;
}

// One data byte as a flash or verify run meets it.
struct ModelByte {
  unsigned record;  // index of its data record, counting from 0
  std::uint16_t address;
  std::uint8_t value;
};

// Why a file is refused, as the file check must say it.
enum class Refusal {
  None,
  Record,    // a line that is no sound record
  Conflict,  // a data record that sets an address another line set to another value
  AfterEnd,  // a data record after the end record: two files joined
  CutShort,  // no end record
  NoData,    // not one data byte
};

struct ModelFile {
  Refusal refusal = Refusal::None;
  unsigned line = 0;             // the line the refusal names; 0 for NoData
  std::vector<ModelByte> bytes;  // the data records' bytes up to the end record, in order
};

// Lines are judged up to the end record; after it only a data record counts, as a line with
// the record mark and "00" in the type's columns.
inline ModelFile ModelHex(std::string_view text) {
  ModelFile file;
  const auto lines = SplitLines(text);
  unsigned records = 0;
  unsigned lastLine = 0;
  unsigned endLine = 0;
  std::map<std::uint16_t, std::pair<std::uint8_t, unsigned>> set;  // value and line
  const auto refuse = [&file](Refusal why, unsigned line) {
    file.refusal = why;
    file.line = line;
    file.bytes.clear();
    return file;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto n = static_cast<unsigned>(i + 1);
    const std::string& text = lines[i];
    if (endLine != 0) {
      if (text.size() >= 9 && text[0] == ':' && text.compare(7, 2, "00") == 0)
        return refuse(Refusal::AfterEnd, n);
      continue;
    }
    const auto r = ParseLine(text);
    if (!r) return refuse(Refusal::Record, n);
    if (r->blank) continue;
    lastLine = n;
    if (r->type == 1) {
      endLine = n;
      continue;
    }
    if (r->type != 0) continue;
    for (std::size_t j = 0; j < r->data.size(); ++j) {
      const auto address = static_cast<std::uint16_t>(r->address + j);
      const auto known = set.find(address);
      if (known != set.end() && known->second.first != r->data[j])
        return refuse(Refusal::Conflict, n);
      set[address] = {r->data[j], n};
      file.bytes.push_back({records, address, r->data[j]});
    }
    ++records;
  }
  if (file.bytes.empty()) return refuse(Refusal::NoData, 0);
  if (endLine == 0) return refuse(Refusal::CutShort, lastLine);
  return file;
}

}  // namespace plenk::fuzz
