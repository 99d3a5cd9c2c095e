#pragma once
// Random bytes almost never carry a correct checksum, so most mutated files end at the file
// check. On request the fuzz targets first make every line that looks like a record carry
// the count and checksum that fit it, and the fuzzer reaches the code behind the check.

#include <string>

#include "tests/fuzz/HexModel.h"

namespace plenk::fuzz {

// Every line of ':' and an even number (at least 10) of hexadecimal digits, trailing blanks
// aside, gets the byte count of its length and a correct checksum. Other lines stay as they
// are. Line ends and everything after a SUB are untouched.
inline void RepairRecords(std::string& text) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  auto put = [&](std::size_t at, unsigned value) {
    text[at] = Digits[(value >> 4) & 15];
    text[at + 1] = Digits[value & 15];
  };
  const std::size_t textEnd = text.find('\x1A');
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find_first_of("\r\n\x1A", start);
    if (end == std::string::npos) end = text.size();
    std::size_t last = end;
    while (last > start && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    const std::size_t length = last - start;
    bool digits =
        length >= 11 && length <= ModelMaxRecordChars && length % 2 == 1 && text[start] == ':';
    for (std::size_t i = start + 1; digits && i < last; ++i) digits = DigitOf(text[i]) >= 0;
    if (digits) {
      put(start + 1, static_cast<unsigned>((length - 11) / 2));
      unsigned sum = 0;
      for (std::size_t i = start + 1; i + 2 < last; i += 2)
        sum += static_cast<unsigned>(DigitOf(text[i]) * 16 + DigitOf(text[i + 1]));
      put(last - 2, (0x100 - (sum & 0xFF)) & 0xFF);
    }
    if (end >= text.size() || end == textEnd) return;
    start = end + 1;
  }
}

}  // namespace plenk::fuzz
