/*
 * Takes apart mode texts and network port names, and words the reasons for refusing a name. A mode
 * text splits at its last colon: ParseLineSettings reads what follows, and NameOfModeText cuts it
 * off only when it parses as settings. A URL goes through Parse, which checks it part by part and
 * stops at the first fault; ParseUrl hands on its endpoint and UrlProblem its reason, so the two
 * cannot disagree. Text quoted in a reason passes through Shown first.
 */
#include "RSCOM/NetworkPortName.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plenk::rfc2217 {

namespace {

// Takes digits only, so a sign or a space fails. A number too large for T fails as well: 300 for
// the 8-bit dataBits is refused, not wrapped to 44.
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
    // The first three fields must end at a comma and the fourth must not: "9600,N,8" fails at i =
    // 2, "9600,N,8,1,2" at i = 3.
    if ((comma == std::string_view::npos) != (i == 3)) return std::nullopt;
    fields[i] = rest.substr(0, comma);
    if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
  }
  LineSettings s;
  if (!ParseNumber(fields[0], s.baud) || s.baud == 0) return std::nullopt;
  if (fields[1].size() != 1) return std::nullopt;
  // Either case is taken. The cast matters because toupper is undefined for a negative char.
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

std::string Shown(std::string_view text) {
  // Control characters and bytes past ASCII are shown as \xHH: a name never moves the
  // terminal's cursor, colours it or splits a message over lines.
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string shown;
  // The cut counts bytes of the input, before escaping: 64 control characters come out as 256
  // characters.
  for (const char c : text.substr(0, MaxShown)) {
    // Unsigned, or a byte past ASCII could be negative and index outside Digits below.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      shown += "\\x";
      shown += Digits[b >> 4];
      shown += Digits[b & 0xF];
    } else {
      shown += c;
    }
  }
  if (text.size() <= MaxShown) return shown;
  return shown + "… (" + std::to_string(text.size()) + " characters)";
}

namespace {

constexpr std::size_t MaxHostName = 253;  // the longest name DNS carries

// A host whose last label is a number (or 0x and hex digits) is an address, not a name: no
// top-level domain is numeric. The system's resolver would read shorthand such as 127.1,
// 1.2.3, 0x7f.1 or 010.0.0.1 (octal) as some other address than the one meant.
bool LooksNumeric(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole host is the last label.
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.size() > 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  return !last.empty() &&
         std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four decimal numbers from 0 to 255 with dots between, none with a leading zero.
bool IsDottedQuad(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const auto dot = host.find('.');
    // Demands exactly three dots: "1.2.3" runs out at part 2, and a fifth number leaves a dot at
    // part 3.
    if ((dot == std::string_view::npos) != (part == 3)) return false;
    const std::string_view number = host.substr(0, dot);
    unsigned value = 0;
    // A lone "0" passes, "010" does not; an empty part, as in "1..2.3", fails in ParseNumber.
    if (number.size() > 3 || (number.size() > 1 && number[0] == '0') ||
        !ParseNumber(number, value) || value > 255)
      return false;
    if (dot != std::string_view::npos) host.remove_prefix(dot + 1);
  }
  return true;
}

// The endpoint, or why there is none.
std::optional<Endpoint> Parse(std::string_view url, std::string& why) {
  if (!IsNetworkName(url)) {
    why = "it does not start with rfc2217://";
    return std::nullopt;
  }
  std::string_view rest = url.substr(Scheme.size());
  // Drops one slash only; a second one is reported as a path below.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    why = "a user part (" + Shown(rest.substr(0, at + 1)) + ") is not supported";
    return std::nullopt;
  }
  if (const auto q = rest.find_first_of("?#"); q != std::string_view::npos) {
    why = std::string(rest[q] == '?' ? "a query" : "a fragment") + " (" +
          Shown(rest.substr(q)) + ") is not supported";
    return std::nullopt;
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    why = "a path (" + Shown(rest.substr(slash)) + ") is not supported";
    return std::nullopt;
  }
  Endpoint e;
  std::string_view host, port;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "the IPv6 address has no closing ]";
      return std::nullopt;
    }
    // For "[::1]:3333" close is 4, so host is "::1" and after is ":3333".
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      why = "after the ] of the IPv6 address comes " + Shown(after) + ", not :PORT";
      return std::nullopt;
    }
    // "[::1]" and "[::1]:" both get past here and end at the missing port below.
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
  } else {
    const auto colon = rest.find(':');
    // An IPv6 address needs its brackets: otherwise its last group would pass for the port.
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) {
      why = "an IPv6 address needs brackets: rfc2217://[ADDRESS]:PORT";
      return std::nullopt;
    }
    host = rest.substr(0, colon);
    hasPort = colon != std::string_view::npos;
    if (hasPort) port = rest.substr(colon + 1);
  }
  if (host.empty()) {
    why = "the host is missing";
    return std::nullopt;
  }
  if (host.size() > MaxHostName) {
    why = "the host " + Shown(host) + " is longer than a host name may be (" +
          std::to_string(MaxHostName) + " characters)";
    return std::nullopt;
  }
  if (host.find_first_of("[] ") != std::string_view::npos ||
      std::any_of(host.begin(), host.end(),
                  [](char c) {
                    const auto b = static_cast<unsigned char>(c);
                    return b < 0x20 || b >= 0x7F;  // a name in other letters goes as xn--…
                  })) {
    why = "the host " + Shown(host) + " holds a character no host name has";
    return std::nullopt;
  }
  // Names such as "station1" pass, because their last label is not all digits.
  if (LooksNumeric(host) && !IsDottedQuad(host)) {
    why = "the host " + Shown(host) +
          " is no IPv4 address written in full: four numbers from 0 to 255 with dots between, "
          "without leading zeros (as 127.0.0.1)";
    return std::nullopt;
  }
  if (!hasPort || port.empty()) {
    why = "the port is missing";
    return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    why = "the port " + Shown(port) + " is not a number";
    return std::nullopt;
  }
  unsigned number = 0;
  // The text is all digits by now, so a ParseNumber failure can only mean overflow, which is out
  // of range too.
  if (!ParseNumber(port, number) || number == 0 || number > 65535) {
    why = "the port " + Shown(port) + " is out of range (1 to 65535)";
    return std::nullopt;
  }
  e.host = std::string(host);
  // Written anew from the number, so "03333" becomes "3333" and equal ports compare equal.
  e.port = std::to_string(number);
  return e;
}

}  // namespace

std::optional<Endpoint> ParseUrl(std::string_view url) {
  std::string why;
  return Parse(url, why);
}

std::string UrlProblem(std::string_view url) {
  std::string why;
  // why is set only on the paths that return no endpoint, so it stays empty for a good url.
  Parse(url, why);
  return why;
}

}  // namespace plenk::rfc2217
