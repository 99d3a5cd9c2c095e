// A text on one line, whatever a name or a reason holds: what messages show of outside text.

#include <cstdio>

#include "record/RunRecord.h"

namespace plenk {

std::string CsvCell(const std::string& s) {
  std::string cell = s;
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '@' || cell[0] == '\t' ||
                        cell[0] == '\r' || (cell[0] == '-' && cell.size() > 1)))
    cell.insert(0, 1, '\'');
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string o = "\"";
  for (const char c : cell) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

namespace {

// The UTF-8 character at s[i]: its length, and its code point in cp; 0 when the byte starts
// none (a stray byte, an overlong form, a surrogate).
std::size_t Utf8At(const std::string& s, std::size_t i, unsigned& cp) {
  const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (n > 1 && (cp < (n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u) || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF)))
    return 0;
  return n;
}

// Characters that steer a terminal rather than show: the C1 controls (U+009B starts a colour
// as ESC [ does), the line and paragraph separators, and the marks that turn the direction of
// the text after them (a name could show its line's result backwards).
bool Steers(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
         cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string OneLine(const std::string& text, bool backslashes) {
  std::string o;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned cp = 0;
    const std::size_t n = Utf8At(text, i, cp);
    char hex[12];
    if (n == 0 || c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      o += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : hex;
      ++i;
      continue;
    }
    if (Steers(cp)) {
      std::snprintf(hex, sizeof hex, "\\u%04x", cp);
      o += hex;
    } else if (c == '\\' && backslashes) {
      o += "\\\\";
    } else {
      o.append(text, i, n);
    }
    i += n;
  }
  return o;
}

std::size_t Places(const std::string& shown) {
  std::size_t n = 0;
  for (const char c : shown) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace plenk
