#pragma once
// Port names that stand for a serial port on another machine, "rfc2217://HOST:PORT", and the
// line settings at the end of a mode text that carries such a name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plenk::rfc2217 {

inline constexpr std::string_view Scheme = "rfc2217://";

bool IsNetworkName(std::string_view name);

struct Endpoint {
  std::string host;  // a name, an IPv4 address or an IPv6 address without its brackets
  std::string port;  // decimal, 1 to 65535
  bool operator==(const Endpoint&) const = default;
};

// "rfc2217://HOST:PORT", "rfc2217://[IPv6]:PORT"; a trailing "/" is allowed.
std::optional<Endpoint> ParseUrl(std::string_view url);
// Why ParseUrl does not take url, naming the part that is wrong ("the port 99999 is out of
// range (1 to 65535)"); empty when it does. A part too long to echo is cut.
std::string UrlProblem(std::string_view url);
// text as a message shows it: at most MaxShown characters, then how long it was.
inline constexpr std::size_t MaxShown = 64;
std::string Shown(std::string_view text);

// The settings as the COM-PORT-OPTION carries them.
struct LineSettings {
  std::uint32_t baud = 0;
  std::uint8_t dataBits = 0;
  std::uint8_t parity = 0;    // 1 none, 2 odd, 3 even
  std::uint8_t stopBits = 0;  // 1 one, 2 two
  bool operator==(const LineSettings&) const = default;
};

// The settings at the end of a mode text: "…:9600,N,8,1". The port's name before them may
// hold colons of its own ("rfc2217://[::1]:3333:9600,N,8,1"), so they are taken after the
// last colon.
std::optional<LineSettings> ParseLineSettings(std::string_view modeText);

// The port name of a mode text: the text without the settings at its end, when there are any.
std::string NameOfModeText(std::string_view modeText);

}  // namespace plenk::rfc2217
