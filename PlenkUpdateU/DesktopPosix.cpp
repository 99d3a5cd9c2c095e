/*
 * Finds out whether a window could open by connecting to the display server the environment names
 * and closing the connection again. WhyNoDesktop walks the platforms Qt would try and asks WhyNoX
 * or WhyNoWayland about each. These turn DISPLAY or WAYLAND_DISPLAY into a socket path or a TCP
 * port, and Connected makes the attempt with a time limit. An empty string means success
 * throughout; other text is the reason shown to the user.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "PlenkUpdateU/Desktop.h"

namespace plenk {

namespace {

// A server that neither accepts nor refuses within this long is taken as not answering.
constexpr int ConnectTimeoutMs = 2000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Takes over fd and closes it on every path, so callers must not use it afterwards.
bool Connected(int fd, const sockaddr* address, socklen_t length) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool ok = connect(fd, address, length) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded. A timeout
    // makes poll return 0 and counts as no answer.
    ok = poll(&p, 1, ConnectTimeoutMs) == 1 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return ok;
}

// path: a socket file; abstract: the same name in Linux's abstract namespace.
bool LocalSocketAnswers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // Using >= keeps one byte free for the terminating zero of a path.
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // An abstract name starts with a zero byte and ends where the length says, so the length must be
  // exact: trailing zeros would become part of the name.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return Connected(fd, reinterpret_cast<const sockaddr*>(&address), length);
}

bool TcpAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // A host may have several addresses, IPv4 or IPv6; the first that connects ends the search. Each
  // attempt has its own time limit.
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0) ok = Connected(fd, a->ai_addr, a->ai_addrlen);
  }
  freeaddrinfo(found);
  return ok;
}

// DISPLAY is [host]:number[.screen]; an empty host or "unix" is this machine's socket.
std::string WhyNoX() {
  const std::string display = Env("DISPLAY");
  if (display.empty()) return "DISPLAY is not set";
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return "DISPLAY=" + display + " names no display";
  const std::string host = display.substr(0, colon);
  // atoi stops at the dot: "localhost:10.0" gives 10, hence port 6010 below.
  const int number = std::atoi(display.c_str() + colon + 1);
  bool answers = false;
  if (!host.empty() && host.front() == '/') {
    // The socket's file name includes the colon and what follows it, so both are put back.
    answers = LocalSocketAnswers(host + display.substr(colon), false);
  } else if (host.empty() || host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    answers = LocalSocketAnswers(socket, false) || LocalSocketAnswers(socket, true);
  } else {
    answers = TcpAnswers(host, 6000 + number);
  }
  return answers ? "" : "no display server answers at DISPLAY=" + display;
}

std::string WhyNoWayland() {
  const std::string name = Env("WAYLAND_DISPLAY");
  if (name.empty()) return "WAYLAND_DISPLAY is not set";
  const std::string path = name.front() == '/' ? name : Env("XDG_RUNTIME_DIR") + "/" + name;
  return LocalSocketAnswers(path, false) ? "" : "no Wayland compositor answers at " + path;
}

}  // namespace

std::string WhyNoDesktop() {
  // Qt takes a list of platforms, each with its options after a colon.
  std::string platforms = Env("QT_QPA_PLATFORM");
  if (platforms.empty()) platforms = "xcb;wayland";
  std::vector<std::string> reasons;
  std::size_t start = 0;
  // The last name ends at the string's size, and start then moves one past it, which ends the
  // loop. For "xcb;wayland" start goes 0, 4, 12.
  while (start <= platforms.size()) {
    const std::size_t end = std::min(platforms.find(';', start), platforms.size());
    std::string name = platforms.substr(start, end - start);
    name = name.substr(0, name.find(':'));
    start = end + 1;
    if (name.empty()) continue;
    std::string why;
    if (name == "xcb") {
      why = WhyNoX();
    } else if (name.rfind("wayland", 0) == 0) {
      why = WhyNoWayland();
    } else {
      return "";  // offscreen, vnc, eglfs and the like need no session
    }
    // One usable platform is enough; earlier reasons are dropped.
    if (why.empty()) return "";
    reasons.push_back(why);
  }
  std::string all;
  for (const auto& r : reasons) all += (all.empty() ? "" : ", ") + r;
  return all.empty() ? "no window platform is named" : all;
}

}  // namespace plenk
