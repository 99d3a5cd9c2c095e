// A text on one line, whatever a name or a reason holds: what messages show of outside text.

#include "record/RunRecord.h"

namespace plenk {

std::string OneLine(const std::string& text) {
  std::string o;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') o += "\\n";
    else if (c == '\t') o += "\\t";
    else if (c == '\r') o += "\\r";
    else if (u < 0x20 || u == 0x7F) {
      static const char* digits = "0123456789abcdef";
      o += "\\x";
      o += digits[u >> 4];
      o += digits[u & 15];
    } else {
      o += c;
    }
  }
  return o;
}

}  // namespace plenk
