#include "RSCOM/Rfc2217Port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "RSCOM/PortProblem.h"

namespace plenk {

namespace {

using Clock = std::chrono::steady_clock;
using rfc2217::Setting;

constexpr std::uint32_t DefaultTimeoutConstant = 10;
constexpr std::uint32_t ReadTimeoutBaseMs = 1;
constexpr std::uint32_t WriteTimeoutBaseMs = 10;
// What a server that has stopped taking bytes may hold back before new ones are dropped
// whole (never half of an escaped 0xFF or of a command).
constexpr std::size_t MaxPendingBytes = 64 * 1024;

enum class Wait { Ready, TimedOut, Gone };

// Waits until fd is ready for events or the deadline has passed; never returns earlier. A
// deadline already passed still looks once.
Wait WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    const auto left =
        now >= deadline ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Gone;
    }
    if (n > 0) {
      if ((p.revents & events) != 0) return Wait::Ready;
      if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Wait::Gone;
    }
    if (Clock::now() >= deadline) return Wait::TimedOut;
  }
}

std::string SystemWords(int error) { return std::strerror(error); }

const std::string& WordsForConnectError(int error) {
  switch (error) {
    case ECONNREFUSED:
      return port_problem::ConnectionRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return port_problem::NoRoute;
    case ETIMEDOUT:
      return port_problem::TimedOut;
    default:
      return port_problem::CannotConnect;
  }
}

Clock::time_point After(std::chrono::milliseconds d) { return Clock::now() + d; }

Clock::time_point DeadlineAfter(std::uint32_t baseMs, std::uint32_t c) {
  return Clock::now() + std::chrono::milliseconds(std::uint64_t{baseMs} + c);
}

}  // namespace

Rfc2217Port::~Rfc2217Port() { Close(); }

void Rfc2217Port::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  codec_.reset();
  state_ = State::None;
  gone_ = false;
  unanswered_ = {};
  problem_.clear();
}

bool Rfc2217Port::OpenDevice(const std::string& url, const std::string& modeText) {
  Close();
  c_ = DefaultTimeoutConstant;
  const auto endpoint = rfc2217::ParseUrl(url);
  if (!endpoint) {
    state_ = State::Failed;
    problem_ = port_problem::BadAddress + " (" + url + ")";
    return false;
  }
  if (!Connect(*endpoint)) {
    state_ = State::Failed;
    return false;
  }
  state_ = State::Open;
  codec_ = std::make_unique<rfc2217::Codec>();
  codec_->Start();
  Flush(After(OpenReplyTimeout));
  const bool configured = Configure(modeText);
  if (gone_) {
    // A server that closes at once has turned the connection away; it often says why.
    const std::string words = ServerWords();
    Close();
    state_ = State::Failed;
    problem_ = port_problem::TurnedAway + (words.empty() ? "" : " (" + words + ")");
    return false;
  }
  if (!configured) return false;
  // Both lines off to start, as on a local port.
  SetLine(Setting::Dtr, rfc2217::DtrOff);
  SetLine(Setting::Rts, rfc2217::RtsOff);
  return true;
}

bool Rfc2217Port::Connect(const rfc2217::Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &list);
  if (rc != 0) {
    const bool notFound = rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL
#ifdef EAI_NODATA
                          || rc == EAI_NODATA
#endif
        ;
    problem_ = (notFound ? port_problem::NameNotFound : port_problem::CannotConnect) + " (" +
               gai_strerror(rc) + ")";
    return false;
  }
  // Every address the name has, in the resolver's order, within one time-out for all.
  const auto deadline = After(ConnectTimeout);
  int lastError = ECONNREFUSED;
  for (const addrinfo* a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const Wait w = WaitFor(fd, POLLOUT, deadline);
        socklen_t size = sizeof error;
        if (w == Wait::TimedOut) {
          error = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
          error = errno;
        }
      }
    }
    if (error != 0) {
      lastError = error;
      close(fd);
      continue;
    }
    // Each byte leaves the moment it is sent: the boot loader answers byte by byte.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = fd;
  }
  freeaddrinfo(list);
  if (fd_ < 0) {
    problem_ = WordsForConnectError(lastError) + " (" + SystemWords(lastError) + ")";
    return false;
  }
  return true;
}

bool Rfc2217Port::Configure(const std::string& modeText) {
  const auto deadline = After(OpenReplyTimeout);
  while (!codec_->ComPortAccepted() && !gone_ && Pump(deadline)) {
  }
  if (gone_) return false;
  if (!codec_->ComPortAccepted()) {
    problem_ = port_problem::NoPortControl;
    return false;
  }
  const auto settings = rfc2217::ParseLineSettings(modeText);
  if (!settings) {
    problem_ = port_problem::Refused + " (" + modeText + ")";
    return false;
  }
  std::array<unsigned, static_cast<int>(Setting::Count)> before{};
  for (int s = 0; s < static_cast<int>(Setting::Count); ++s)
    before[s] = codec_->Replies(static_cast<Setting>(s));
  codec_->SendSettings(*settings);
  Flush(deadline);
  const bool replied = AwaitReplies(
      before,
      {Setting::Baudrate, Setting::Datasize, Setting::Parity, Setting::Stopsize, Setting::Flow},
      deadline);
  if (gone_) return false;
  auto is = [&](Setting s, const std::vector<std::uint8_t>& value) {
    return codec_->LastReply(s) == value;
  };
  const std::uint32_t baud = settings->baud;
  const bool accepted =
      replied &&
      is(Setting::Baudrate,
         {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
          static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)}) &&
      is(Setting::Datasize, {settings->dataBits}) && is(Setting::Parity, {settings->parity}) &&
      is(Setting::Stopsize, {settings->stopBits});
  if (!accepted) {
    problem_ = port_problem::Refused + (replied ? " (the station's server set other values)"
                                                : " (the station's server did not confirm them)");
  }
  return accepted;
}

bool Rfc2217Port::AwaitReplies(const std::array<unsigned, static_cast<int>(Setting::Count)>& before,
                               std::initializer_list<Setting> settings,
                               Clock::time_point deadline) {
  auto all = [&] {
    return std::all_of(settings.begin(), settings.end(), [&](Setting s) {
      return codec_->Replies(s) != before[static_cast<int>(s)];
    });
  };
  while (!all() && !gone_ && Pump(deadline)) {
  }
  return all();
}

void Rfc2217Port::SetTimeouts(std::uint32_t c) { c_ = c; }

void Rfc2217Port::SendByte(std::uint8_t b) {
  if (state_ != State::Open || gone_) return;
  if (codec_->Outgoing().size() >= MaxPendingBytes) return;  // lost, as on a stuck line
  codec_->SendData(b);
  Flush(DeadlineAfter(WriteTimeoutBaseMs, c_));
}

int Rfc2217Port::ReadByte() {
  if (state_ != State::Open) return -1;
  auto& in = codec_->Incoming();
  if (in.empty() && !gone_) {
    const auto deadline = DeadlineAfter(ReadTimeoutBaseMs, c_);
    while (in.empty() && !gone_ && Pump(deadline)) {
    }
  }
  // Bytes that came before the connection was lost are still the device's.
  if (in.empty()) return -1;
  const std::uint8_t b = in.front();
  in.pop_front();
  return b;
}

bool Rfc2217Port::InputWaiting() {
  if (state_ != State::Open) return false;
  if (!gone_) Drain();
  return !codec_->Incoming().empty();
}

void Rfc2217Port::SetDtr(bool on) { SetLine(Setting::Dtr, on ? rfc2217::DtrOn : rfc2217::DtrOff); }

void Rfc2217Port::SetRts(bool on) { SetLine(Setting::Rts, on ? rfc2217::RtsOn : rfc2217::RtsOff); }

void Rfc2217Port::SetTxd(bool on) {
  SetLine(Setting::Break, on ? rfc2217::BreakOn : rfc2217::BreakOff);
}

void Rfc2217Port::SetLine(Setting line, std::uint8_t control) {
  lineTook_ = false;
  if (state_ != State::Open || gone_ || !codec_->ComPortAccepted()) return;
  std::array<unsigned, static_cast<int>(Setting::Count)> before{};
  before[static_cast<int>(line)] = codec_->Replies(line);
  codec_->SendCommand(rfc2217::SetControl, {control});
  Flush(DeadlineAfter(WriteTimeoutBaseMs, c_));
  // The acknowledgement tells that the line has changed at the station, so that the pauses
  // of the entry sequence start from there.
  if (unanswered_[static_cast<int>(line)]) return;
  if (!AwaitReplies(before, {line}, After(AckTimeout))) unanswered_[static_cast<int>(line)] = true;
  lineTook_ = !unanswered_[static_cast<int>(line)] && !gone_;
}

void Rfc2217Port::Flush(Clock::time_point deadline) {
  auto& out = codec_->Outgoing();
  while (!out.empty() && !gone_) {
    const ssize_t n = send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.erase(out.begin(), out.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      MarkGone(SystemWords(errno));
      return;
    }
    // No room: what is left goes out with the next flush.
    const Wait w = WaitFor(fd_, POLLOUT, deadline);
    if (w == Wait::TimedOut) return;
    if (w == Wait::Gone) MarkGone("the connection failed");
  }
}

bool Rfc2217Port::Drain() {
  bool got = false;
  for (;;) {
    std::uint8_t buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      codec_->Receive(buffer, static_cast<std::size_t>(n));
      got = true;
      AckAtOnce();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      MarkGone("closed by the station");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      MarkGone(SystemWords(errno));
    }
    break;
  }
  // The codec's own answers to the server's negotiation.
  if (!codec_->Outgoing().empty()) Flush(Clock::now());
  return got;
}

bool Rfc2217Port::Pump(Clock::time_point deadline) {
  for (;;) {
    if (Drain()) return true;
    if (gone_) return false;
    const Wait w = WaitFor(fd_, POLLIN, deadline);
    if (w == Wait::TimedOut) return false;
    if (w == Wait::Gone) {
      const bool got = Drain();
      MarkGone("the connection failed");
      return got;
    }
  }
}

void Rfc2217Port::AckAtOnce() {
#ifdef TCP_QUICKACK
  // The device answers a pair of bytes with two bytes a byte time apart. A server that sends
  // each byte as it comes (ser2net with chardelay off) and leaves Nagle's algorithm on holds
  // the second until the first is acknowledged, and a delayed acknowledgement takes up to
  // 40 ms. Linux falls back to delaying after a while, so this is asked after every receive.
  const int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

void Rfc2217Port::MarkGone(const std::string& why) {
  if (gone_) return;
  gone_ = true;
  problem_ = port_problem::ConnectionLost + " (" + why + ")";
}

std::string Rfc2217Port::ServerWords() const {
  std::string words;
  if (codec_ != nullptr) {
    for (std::uint8_t b : codec_->Incoming())
      if (b >= 0x20 && b < 0x7F) words += static_cast<char>(b);
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  while (!words.empty() && words.front() == ' ') words.erase(words.begin());
  return words;
}

}  // namespace plenk
