/*
 * Reads a pool and flash address from the command line and turns unit numbers into flash bytes and
 * back. Parsing yields a place whose format carries the byte count and order; encoding, decoding
 * and laying into an image all follow that format. The place parser runs the name and format
 * parsers itself and checks the range last, since it needs the size. Overlap with the firmware's
 * bytes is a separate question that laying a value does not ask, so a caller must ask it first.
 */
#include "image/UnitSerial.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "image/DeviceImage.h"

namespace plenk {

namespace {

// The pool keeps its values as signed 64-bit integers, which both databases have, and its
// next number one past its last: the largest of them is never a number.
constexpr std::uint64_t LargestValue = 0x7FFFFFFFFFFFFFFEull;
// Counted in bytes, as std::string::size gives it.
constexpr std::size_t LongestPoolName = 64;

// Digits only (hexadecimal ones when hex), and at least one.
bool AllDigits(const std::string& s, bool hex = false) {
  if (s.empty()) return false;
  for (const char c : s) {
    // The ctype functions are undefined for negative values other than EOF, which a plain char
    // above 0x7F can be.
    const auto u = static_cast<unsigned char>(c);
    if (!(hex ? std::isxdigit(u) : std::isdigit(u))) return false;
  }
  return true;
}

// Pads to four digits: 0x1F0 becomes 0x01F0.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string Span(unsigned first, unsigned last) {
  return first == last ? Hex4(first) : Hex4(first) + "–" + Hex4(last);
}

}  // namespace

// dec:4 gives 9999, and even 19 nines fit in 64 unsigned bits. A two-byte binary format gives
// 65534. Eight bytes take the complement of zero instead of the shift, because shifting a 64-bit
// value by 64 is undefined.
std::uint64_t UnitSerialFormat::Max() const {
  if (kind == Kind::Decimal) {
    std::uint64_t m = 1;
    for (unsigned i = 0; i < size; ++i) m *= 10;
    return m - 1;
  }
  // Bytes all 0xFF are what erased flash reads: a unit given that value could not be told from
  // one that was never given a number.
  return (size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1) - 1;
}

bool UnitBytesErased(const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t b : bytes)
    if (b != 0xFF) return false;
  // No bytes at all do not count as erased, though the loop finds nothing against them.
  return !bytes.empty();
}

std::optional<UnitSerialFormat> ParseUnitSerialFormat(const std::string& text) {
  UnitSerialFormat f;
  f.name = text;
  if (text.rfind("dec:", 0) == 0) {
    const std::string n = text.substr(4);
    // Two digits at most, checked before std::stoul, so the conversion cannot overflow. "dec:0"
    // and "dec:08" are both refused.
    if (!AllDigits(n) || n.size() > 2 || n[0] == '0') return std::nullopt;
    f.kind = UnitSerialFormat::Kind::Decimal;
    f.size = static_cast<unsigned>(std::stoul(n));
    // 19 digits is as many as a value of the pool can have.
    if (f.size < 1 || f.size > 19) return std::nullopt;
    return f;
  }
  static const struct {
    const char* name;
    unsigned size;
    bool little;
  } Binary[] = {{"u16le", 2, true}, {"u16be", 2, false}, {"u32le", 4, true}, {"u32be", 4, false},
                {"u48be", 6, false}, {"u64le", 8, true}, {"u64be", 8, false}};
  for (const auto& b : Binary) {
    if (text != b.name) continue;
    // The kind stays at its default, Binary.
    f.size = b.size;
    f.littleEndian = b.little;
    return f;
  }
  return std::nullopt;
}

std::string UnitPoolNameProblem(const std::string& name) {
  if (name.empty()) return "a pool needs a name";
  if (name.size() > LongestPoolName)
    return "a pool's name has at most " + std::to_string(LongestPoolName) + " characters";
  // ASCII alone, whatever the locale says a letter is.
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return "a pool's name begins with a letter or digit";
  for (const char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-')
      return "a pool's name holds only letters, digits, '.', '_' and '-'";
  return {};
}

// On failure problem is written through without a null test, so it must point to a string; on
// success it is left untouched.
std::optional<UnitSerialPlace> ParseUnitSerialPlace(const std::string& text, std::string* problem) {
  const std::string usage = "--serial takes POOL@ADDRESS:FORMAT (widget-rev3@0x1EF0:u32le)";
  const auto at = text.rfind('@');
  // The colon is sought only after the last '@', so one inside the pool part is not taken for the
  // separator.
  const auto colon = text.find(':', at == std::string::npos ? 0 : at);
  if (at == std::string::npos || colon == std::string::npos) {
    *problem = usage;
    return std::nullopt;
  }
  UnitSerialPlace p;
  p.text = text;
  p.pool = text.substr(0, at);
  if (const std::string why = UnitPoolNameProblem(p.pool); !why.empty()) {
    *problem = "--serial: " + why;
    return std::nullopt;
  }
  const std::string address = text.substr(at + 1, colon - at - 1);
  // A bare "0x" is too short to count as hexadecimal and then fails as decimal on its 'x'.
  const bool hex = address.size() > 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X');
  const std::string digits = hex ? address.substr(2) : address;
  // Eight digits at most keep either base within 32 bits, so std::stoull cannot throw and adding
  // the size below cannot wrap.
  if (!AllDigits(digits, hex) || digits.size() > 8) {
    *problem = "--serial: the address " + address + " is no number (0x1EF0 or 7920); " + usage;
    return std::nullopt;
  }
  // The suggestion drops the leading zeros: "010" proposes 0x10, while "000" keeps its last zero
  // and proposes 0x0.
  if (!hex && digits.size() > 1 && digits[0] == '0') {
    *problem = "--serial: the address " + address +
               " is ambiguous (a leading zero without x): write 0x" +
               digits.substr(digits.find_first_not_of('0') == std::string::npos
                                 ? digits.size() - 1
                                 : digits.find_first_not_of('0')) +
               " for hexadecimal";
    return std::nullopt;
  }
  const unsigned long long a = std::stoull(digits, nullptr, hex ? 16 : 10);
  const auto format = ParseUnitSerialFormat(text.substr(colon + 1));
  if (!format) {
    *problem = "--serial: the format " + text.substr(colon + 1) +
               " is not one of u16le u16be u32le u32be u48be u64le u64be dec:N (N 1 to 19)";
    return std::nullopt;
  }
  p.format = *format;
  // The sum is one past the last byte, so a number ending right before BootAreaStart is accepted.
  // The message caps its addresses at 0xFFFF to keep them to four digits.
  if (a + p.format.size > BootAreaStart) {
    *problem = "--serial: the number's bytes " +
               Span(static_cast<unsigned>(std::min<unsigned long long>(a, 0xFFFFu)),
                    static_cast<unsigned>(std::min<unsigned long long>(a + p.format.size - 1, 0xFFFFu))) +
               " do not lie in the application area 0x0000–" + Hex4(BootAreaStart - 1);
    return std::nullopt;
  }
  p.address = static_cast<std::uint32_t>(a);
  return p;
}

std::optional<std::uint64_t> ParseUnitValue(const std::string& text, bool* mac) {
  // Cleared first, so a refused text also leaves it false.
  if (mac != nullptr) *mac = false;
  // A MAC address: six pairs of hexadecimal digits.
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 17; ++i) {
      if (i % 3 == 2) {
        // Every separator must equal the first one; mixing ':' and '-' is refused.
        if (text[i] != text[2]) return std::nullopt;
        continue;
      }
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(std::stoul(std::string(1, text[i]), nullptr, 16));
    }
    if (mac != nullptr) *mac = true;
    // Six bytes reach 48 bits at most, far below LargestValue, so no limit is tested here.
    return v;
  }
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (!AllDigits(digits, hex)) return std::nullopt;
  if (!hex && digits.size() > 1 && digits[0] == '0') return std::nullopt;
  // 16 hexadecimal or 19 decimal digits fit in 64 unsigned bits, so std::stoull cannot throw; the
  // pool's smaller limit is tested after it. Leading zeros after 0x count as digits.
  if (digits.size() > (hex ? 16u : 19u)) return std::nullopt;
  const unsigned long long v = std::stoull(digits, nullptr, hex ? 16 : 10);
  if (v > LargestValue) return std::nullopt;
  return v;
}

std::string UnitValueText(std::uint64_t value, bool mac) {
  // More than 48 bits do not fit six pairs, so such a value is shown in decimal even for a MAC
  // pool.
  if (!mac || value > 0xFFFFFFFFFFFFull) return std::to_string(value);
  char text[20];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
                static_cast<unsigned>((value >> 40) & 0xFF), static_cast<unsigned>((value >> 32) & 0xFF),
                static_cast<unsigned>((value >> 24) & 0xFF), static_cast<unsigned>((value >> 16) & 0xFF),
                static_cast<unsigned>((value >> 8) & 0xFF), static_cast<unsigned>(value & 0xFF));
  return text;
}

std::optional<std::vector<std::uint8_t>> EncodeUnitValue(std::uint64_t value,
                                                         const UnitSerialFormat& format) {
  if (value > format.Max()) return std::nullopt;
  std::vector<std::uint8_t> bytes(format.size);
  if (format.kind == UnitSerialFormat::Kind::Decimal) {
    // Filled from the last digit backwards, with leading zeros: 42 in dec:4 becomes the characters
    // "0042".
    for (unsigned i = format.size; i-- > 0; value /= 10)
      bytes[i] = static_cast<std::uint8_t>('0' + value % 10);
    return bytes;
  }
  for (unsigned i = 0; i < format.size; ++i) {
    const auto b = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    // 0x1234 is stored as 34 12 in u16le and as 12 34 in u16be.
    bytes[format.littleEndian ? i : format.size - 1 - i] = b;
  }
  return bytes;
}

// Reverses EncodeUnitValue, but does not apply LargestValue: eight binary bytes or 19 digits can
// yield a number greater than a pool value may be.
std::optional<std::uint64_t> DecodeUnitValue(const std::vector<std::uint8_t>& bytes,
                                             const UnitSerialFormat& format) {
  if (bytes.size() != format.size || UnitBytesErased(bytes)) return std::nullopt;
  std::uint64_t v = 0;
  if (format.kind == UnitSerialFormat::Kind::Decimal) {
    for (const std::uint8_t b : bytes) {
      if (b < '0' || b > '9') return std::nullopt;
      v = v * 10 + (b - '0');
    }
    return v;
  }
  for (unsigned i = 0; i < format.size; ++i)
    v = (v << 8) | bytes[format.littleEndian ? format.size - 1 - i : i];
  return v;
}

// Reports one span from the first to the last shared address, gaps included: a file holding only
// 0x1EF0 and 0x1EF3 of the number's bytes is shown as 0x1EF0–0x1EF3.
std::string UnitSerialOverlap(const FileImage& file, const UnitSerialPlace& place) {
  unsigned first = 0, last = 0;
  bool any = false;
  for (std::uint32_t a = place.address; a <= place.Last(); ++a) {
    if (!file.Has(a)) continue;
    if (!any) first = a;
    last = a;
    any = true;
  }
  if (!any) return {};
  return "the number's bytes " + Span(place.address, place.Last()) +
         " overlap the file's own bytes at " + Span(first, last) +
         "; give --serial an address the file leaves free";
}

void LayUnitValue(FileImage& image, const UnitSerialPlace& place, std::uint64_t value) {
  const auto bytes = EncodeUnitValue(value, place.format);
  // A value too large for the format leaves the image unchanged, and the caller is not told.
  if (!bytes) return;
  for (unsigned i = 0; i < bytes->size(); ++i) image.Set(place.address + i, (*bytes)[i]);
}

}  // namespace plenk
