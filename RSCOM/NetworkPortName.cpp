#include "RSCOM/NetworkPortName.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plenk::rfc2217 {

namespace {

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<LineSettings> ParseLineSettings(std::string_view modeText) {
  const auto colon = modeText.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = modeText.substr(colon + 1);
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const auto comma = rest.find(',');
    if ((comma == std::string_view::npos) != (i == 3)) return std::nullopt;
    fields[i] = rest.substr(0, comma);
    if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
  }
  LineSettings s;
  if (!ParseNumber(fields[0], s.baud) || s.baud == 0) return std::nullopt;
  if (fields[1].size() != 1) return std::nullopt;
  switch (std::toupper(static_cast<unsigned char>(fields[1][0]))) {
    case 'N':
      s.parity = 1;
      break;
    case 'O':
      s.parity = 2;
      break;
    case 'E':
      s.parity = 3;
      break;
    default:
      return std::nullopt;
  }
  if (!ParseNumber(fields[2], s.dataBits) || s.dataBits < 5 || s.dataBits > 8) return std::nullopt;
  if (!ParseNumber(fields[3], s.stopBits) || s.stopBits < 1 || s.stopBits > 2) return std::nullopt;
  return s;
}

std::string NameOfModeText(std::string_view modeText) {
  if (ParseLineSettings(modeText)) modeText = modeText.substr(0, modeText.rfind(':'));
  return std::string(modeText);
}

bool IsNetworkName(std::string_view name) {
  return name.size() >= Scheme.size() &&
         std::equal(Scheme.begin(), Scheme.end(), name.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

std::optional<Endpoint> ParseUrl(std::string_view url) {
  if (!IsNetworkName(url)) return std::nullopt;
  std::string_view rest = url.substr(Scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  Endpoint e;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    e.host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.find(':');
    // An IPv6 address needs its brackets: otherwise its last group would pass for the port.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    e.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  }
  unsigned number = 0;
  if (e.host.empty() || e.host.find_first_of("/[]@ ") != std::string::npos ||
      !ParseNumber(port, number) || number == 0 || number > 65535)
    return std::nullopt;
  e.port = std::to_string(number);
  return e;
}

}  // namespace plenk::rfc2217
