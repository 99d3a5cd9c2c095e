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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "RSCOM/PortProblem.h"
#include "RSCOM/StopRequest.h"

namespace plenk {

namespace {

using Clock = std::chrono::steady_clock;
using rfc2217::Setting;

constexpr std::uint32_t DefaultTimeoutConstant = 10;
constexpr std::uint32_t ReadTimeoutBaseMs = 1;
constexpr std::uint32_t WriteTimeoutBaseMs = 10;
// How often a wait during an opening looks whether a stop was asked for.
constexpr std::chrono::milliseconds StopPoll{20};
constexpr unsigned MaxDrainRounds = 16;

// A name look-up on a thread of its own, which the opening may leave behind: whoever ends
// last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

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

Rfc2217Port::Rfc2217Port(Resolver resolve) : resolve_(resolve != nullptr ? resolve : getaddrinfo) {}

Rfc2217Port::~Rfc2217Port() { Close(); }

Rfc2217Port::Wait Rfc2217Port::WaitFor(int fd, short events, Clock::time_point deadline) const {
  for (;;) {
    if (opening_ && ProcessStop().Requested()) return Wait::Interrupted;
    const auto now = Clock::now();
    auto until = deadline;
    if (opening_) until = std::min(until, now + StopPoll);
    const auto left =
        now >= until ? 0 : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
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

void Rfc2217Port::Close() {
  if (fd_ >= 0 && faulted_) {
    // What was sent after the fault (the leave command) goes ahead of the end of the
    // connection; unread input would otherwise turn the close into a reset that may drop it.
    shutdown(fd_, SHUT_WR);
    std::uint8_t buffer[4096];
    for (int i = 0; i < 64 && recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  codec_.reset();
  state_ = State::None;
  gone_ = false;
  faulted_ = false;
  opening_ = false;
  interrupted_ = false;
  openDeadline_ = Clock::time_point::max();
  unanswered_ = {};
  heard_ = false;
  problem_.clear();
}

bool Rfc2217Port::OpenDevice(const std::string& url, const std::string& modeText) {
  Close();
  c_ = DefaultTimeoutConstant;
  const auto endpoint = rfc2217::ParseUrl(url);
  if (!endpoint) {
    state_ = State::Failed;
    problem_ = port_problem::BadAddress + " (" + rfc2217::UrlProblem(url) + ")";
    return false;
  }
  opening_ = true;
  openDeadline_ = After(ConnectTimeout);
  // Whatever way the opening fails, nothing of it is kept but the reason.
  auto fail = [this] {
    const std::string why = problem_;
    Close();
    state_ = State::Failed;
    problem_ = why;
    return false;
  };
  if (!Connect(*endpoint, openDeadline_)) return fail();
  state_ = State::Open;
  codec_ = std::make_unique<rfc2217::Codec>();
  codec_->Start();
  if (!Flush(std::min(After(OpenReplyTimeout), openDeadline_)) && !gone_)
    MarkFault("it took no data while the connection opened");
  const bool configured = !gone_ && Configure(modeText);
  if (interrupted_) {
    problem_ = port_problem::OpenInterrupted;
    return fail();
  }
  if (faulted_) return fail();
  if (gone_) {
    // A server that closes at once has turned the connection away; it often says why.
    const std::string words = ServerWords();
    problem_ = port_problem::TurnedAway + (words.empty() ? "" : " (" + words + ")");
    return fail();
  }
  // Without binary mode the station would drop or add bytes (telnet's CR NUL rule): such a
  // connection is of no use, whatever else it agreed.
  if (codec_->ComPortAccepted() && codec_->Binary() != rfc2217::Agreement::Agreed) {
    problem_ = port_problem::NoBinary;
    return fail();
  }
  if (!configured) {
    opening_ = false;
    openDeadline_ = Clock::time_point::max();
    return false;
  }
  // Both lines off to start, as on a local port.
  SetLine(Setting::Dtr, rfc2217::DtrOff);
  SetLine(Setting::Rts, rfc2217::RtsOff);
  opening_ = false;
  openDeadline_ = Clock::time_point::max();
  if (interrupted_) {
    problem_ = port_problem::OpenInterrupted;
    return fail();
  }
  if (gone_) return fail();
  return true;
}

addrinfo* Rfc2217Port::Resolve(const rfc2217::Endpoint& endpoint, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto failed = [this](int rc) -> addrinfo* {
    const bool notFound = rc == EAI_NONAME
#ifdef EAI_NODATA
                          || rc == EAI_NODATA
#endif
        ;
    // A name server that is down or unreachable gives "try again", not "no such name".
    const bool noAnswer = rc == EAI_AGAIN || rc == EAI_FAIL;
    problem_ = (notFound   ? port_problem::NameNotFound
                : noAnswer ? port_problem::NameServerSilent
                           : port_problem::CannotConnect) +
               " (" + gai_strerror(rc) + ")";
    return nullptr;
  };
  // An address needs no look-up: taken as it stands, without a thread.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &numeric, &list);
  if (rc == 0) return list;
  if (rc != EAI_NONAME) return failed(rc);

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolve = resolve_, host = endpoint.host, port = endpoint.port, hints] {
      addrinfo* found = nullptr;
      const int result = resolve(host.c_str(), port.c_str(), &hints, &found);
      const std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->rc = result;
      lookup->list = found;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    problem_ = port_problem::CannotConnect + " (" + e.what() + ")";
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->finished) {
    if (ProcessStop().Requested()) {
      interrupted_ = true;
      problem_ = port_problem::OpenInterrupted;
      return nullptr;
    }
    if (Clock::now() >= deadline) {
      problem_ = port_problem::TimedOut + " (the name look-up of " + endpoint.host +
                 " did not answer within " + std::to_string(ConnectTimeout.count() / 1000) +
                 " s)";
      return nullptr;
    }
    lookup->done.wait_until(lock, std::min(deadline, Clock::now() + StopPoll));
  }
  rc = lookup->rc;
  if (rc != 0) return failed(rc);
  list = lookup->list;
  lookup->list = nullptr;
  return list;
}

bool Rfc2217Port::Connect(const rfc2217::Endpoint& endpoint, Clock::time_point deadline) {
  addrinfo* list = Resolve(endpoint, deadline);
  if (list == nullptr) return false;
  // Every address the name has, in the resolver's order, within the opening's time.
  int lastError = ECONNREFUSED;
  for (const addrinfo* a = list; a != nullptr && fd_ < 0 && !interrupted_; a = a->ai_next) {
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
        if (w == Wait::Interrupted) {
          interrupted_ = true;
        } else if (w == Wait::TimedOut) {
          error = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
          error = errno;
        }
      }
    }
    if (error != 0 || interrupted_) {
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
  if (interrupted_) {
    problem_ = port_problem::OpenInterrupted;
    return false;
  }
  if (fd_ < 0) {
    problem_ = WordsForConnectError(lastError) + " (" + SystemWords(lastError) + ")";
    return false;
  }
  return true;
}

bool Rfc2217Port::Configure(const std::string& modeText) {
  const auto deadline = std::min(After(OpenReplyTimeout), openDeadline_);
  auto agreed = [this] {
    return codec_->ComPortAccepted() && codec_->Binary() != rfc2217::Agreement::Pending;
  };
  while (!agreed() && !gone_ && Pump(deadline)) {
  }
  if (gone_ || interrupted_) return false;
  if (!codec_->ComPortAccepted()) {
    // A station that sent nothing at all is not one that refused: it did not answer.
    problem_ = heard_ ? port_problem::NoPortControl
                      : port_problem::StationSilent + " within " +
                            std::to_string(OpenReplyTimeout.count() / 1000) + " s";
    return false;
  }
  if (codec_->Binary() != rfc2217::Agreement::Agreed) return false;
  const auto settings = rfc2217::ParseLineSettings(modeText);
  if (!settings) {
    problem_ = port_problem::Refused + " (" + modeText + ")";
    return false;
  }
  std::array<unsigned, static_cast<int>(Setting::Count)> before{};
  for (int s = 0; s < static_cast<int>(Setting::Count); ++s)
    before[s] = codec_->Replies(static_cast<Setting>(s));
  codec_->SendSettings(*settings);
  if (!Flush(deadline) && !gone_) MarkFault("it took no data while the line was set");
  const bool replied = AwaitReplies(
      before,
      {Setting::Baudrate, Setting::Datasize, Setting::Parity, Setting::Stopsize, Setting::Flow},
      deadline);
  if (gone_ || interrupted_) return false;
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
  if (state_ != State::Open) return;
  if (faulted_) {
    // After a line fault nothing more is read, but what the run still sends (the rest of a
    // page command, then the leave command) goes if the connection takes it at once, so that
    // the device behind the station is not left in its boot loader when it can be helped.
    if (fd_ < 0) return;
    codec_->SendData(b);
    auto& out = codec_->Outgoing();
    const ssize_t n = send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    out.clear();
    return;
  }
  if (gone_) return;
  codec_->SendData(b);
  FlushOrFault();
}

void Rfc2217Port::FlushOrFault() {
  // A byte is never dropped: one that cannot go within the write time-out ends the
  // connection, and the run learns of it as of a line that has gone.
  const std::uint32_t ms = WriteTimeoutBaseMs + c_;
  if (!Flush(DeadlineAfter(WriteTimeoutBaseMs, c_)) && !gone_)
    MarkFault("it took no data for " + std::to_string(ms) + " ms, the write time-out");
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
  FlushOrFault();
  if (gone_) return;
  // The acknowledgement tells that the line has changed at the station, so that the pauses
  // of the entry sequence start from there.
  if (unanswered_[static_cast<int>(line)]) return;
  if (!AwaitReplies(before, {line}, std::min(After(AckTimeout), openDeadline_)) && !gone_ &&
      !interrupted_)
    unanswered_[static_cast<int>(line)] = true;
  lineTook_ = !unanswered_[static_cast<int>(line)] && !gone_;
}

bool Rfc2217Port::Flush(Clock::time_point deadline) {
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
      return false;
    }
    const Wait w = WaitFor(fd_, POLLOUT, deadline);
    if (w == Wait::Interrupted) interrupted_ = true;
    if (w == Wait::TimedOut || w == Wait::Interrupted) return false;
    if (w == Wait::Gone) MarkGone("the connection failed");
  }
  return out.empty();
}

bool Rfc2217Port::Drain() {
  if (gone_) return false;
  bool got = false;
  // Traffic without data (negotiation, NOPs) that keeps coming is not followed for ever: the
  // caller looks at its deadline between such rounds. Data is taken as long as it comes,
  // until the codec counts it as a flood.
  for (unsigned idle = 0; idle < MaxDrainRounds;) {
    std::uint8_t buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      heard_ = true;
      const std::size_t before = codec_->Incoming().size();
      codec_->Receive(buffer, static_cast<std::size_t>(n));
      if (codec_->Incoming().size() == before) ++idle;
      CheckCodec();
      if (gone_) return false;
      got = true;
      AckAtOnce();
      // The codec's own answers to the server's negotiation go when there is room; a
      // station that never makes room for them is one that takes no data.
      if (!FlushAnswers()) return false;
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
  return got && !gone_;
}

bool Rfc2217Port::FlushAnswers() {
  auto& out = codec_->Outgoing();
  if (!out.empty()) Flush(Clock::now());
  if (out.size() > MaxPendingBytes && !gone_)
    MarkFault("it took none of the " + std::to_string(out.size()) + " bytes waiting for it");
  return !gone_;
}

bool Rfc2217Port::Pump(Clock::time_point deadline) {
  for (;;) {
    // The deadline holds whatever comes: negotiation, modem state or NOPs from a station that
    // keeps talking while the device is silent never stretch a byte's time-out.
    if (Drain()) return Clock::now() < deadline;
    if (gone_ || interrupted_) return false;
    const Wait w = WaitFor(fd_, POLLIN, deadline);
    if (w == Wait::TimedOut) return false;
    if (w == Wait::Interrupted) {
      interrupted_ = true;
      return false;
    }
    if (w == Wait::Gone) {
      const bool got = Drain();
      MarkGone("the connection failed");
      return got;
    }
  }
}

void Rfc2217Port::CheckCodec() {
  if (!codec_->Fault().empty()) {
    MarkFault(codec_->Fault());
  } else if (state_ == State::Open && !opening_ &&
             codec_->Binary() == rfc2217::Agreement::Refused) {
    MarkFault(port_problem::NoBinary + " any more");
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

void Rfc2217Port::MarkFault(const std::string& why) {
  if (gone_) return;
  gone_ = true;
  faulted_ = true;
  problem_ = port_problem::LineFault + " (" + why + ")";
  // Nothing that came is the device's for sure any more. Nothing more is read either, so a
  // flood stops at the station once the connection's buffers are full; the connection itself
  // stays until the port is closed, for the leave command.
  codec_->Incoming().clear();
  codec_->Outgoing().clear();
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
