#include "RSCOM/PosixSerialPort.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "RSCOM/NetworkPortName.h"
#include "RSCOM/PortProblem.h"
#include "RSCOM/PreciseWait.h"
#include "RSCOM/PreciseWaitPosix.h"

namespace plenk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t DefaultTimeoutConstant = 10;
constexpr std::uint32_t ReadTimeoutBaseMs = 1;
constexpr std::uint32_t WriteTimeoutBaseMs = 10;

struct LineSettings {
  speed_t speed;
  tcflag_t dataBits;
  tcflag_t parity;
  bool twoStopBits;
};

struct BaudRate {
  unsigned rate;
  speed_t speed;
};

constexpr BaudRate BaudRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// "COM1:9600,N,8,1" as termios flags; the text itself is read where every backend reads it.
std::optional<LineSettings> ParseMode(std::string_view modeText) {
  const auto text = rfc2217::ParseLineSettings(modeText);
  if (!text) return std::nullopt;
  const auto* rate = std::find_if(std::begin(BaudRates), std::end(BaudRates),
                                  [&text](const BaudRate& b) { return b.rate == text->baud; });
  if (rate == std::end(BaudRates)) return std::nullopt;
  constexpr tcflag_t DataBits[] = {CS5, CS6, CS7, CS8};           // 5 to 8, as the parser allows
  constexpr tcflag_t Parity[] = {0, 0, PARENB | PARODD, PARENB};  // by the parser's 1 to 3
  return LineSettings{rate->speed, DataBits[text->dataBits - 5], Parity[text->parity],
                      text->stopBits == 2};
}

bool Configure(int fd, const LineSettings& s) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= s.dataBits | s.parity | CLOCAL | CREAD;
  if (s.twoStopBits) t.c_cflag |= CSTOPB;
  // Reads never block in the driver; ReadByte waits with poll so that its time-out is exact.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, s.speed) != 0 || cfsetospeed(&t, s.speed) != 0) return false;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// USB-serial adapters otherwise hold every received byte up to 16 ms before passing it on.
void RequestLowLatency(int fd) {
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0) return;
  ss.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &ss);
}

bool SetModemLine(int fd, int line, bool on) {
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0;
}

enum class Wait { Ready, TimedOut, Gone };

// Waits until fd is ready for events or the deadline has passed; never returns earlier. It
// sleeps in ppoll, which wakes at once for a byte, until the spin margin before the deadline,
// and polls without sleeping for the rest, so that a time-out ends on time without a
// processor spinning through it.
Wait WaitFor(int fd, short events, Clock::time_point deadline) {
  LowerTimerSlack();
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    const auto wake = deadline - SpinMargin();
    const auto sleepFor = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(wake - now, Clock::duration::zero()));
    const timespec timeout{static_cast<time_t>(sleepFor.count() / 1'000'000'000),
                           static_cast<long>(sleepFor.count() % 1'000'000'000)};
    pollfd p{fd, events, 0};
    const int n = ppoll(&p, 1, &timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Gone;
    }
    if (n == 0) {
      if (sleepFor.count() > 0) NoteSleepOvershoot(Clock::now() - wake);
      continue;
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Wait::Gone;
    if ((p.revents & events) != 0) return Wait::Ready;
  }
}

Clock::time_point DeadlineAfter(std::uint32_t baseMs, std::uint32_t c) {
  return Clock::now() + std::chrono::milliseconds(std::uint64_t{baseMs} + c);
}

}  // namespace

PosixSerialPort::~PosixSerialPort() { Close(); }

namespace {

std::string SystemWords(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The reason an open failed, in the words every backend uses, then the system's own.
std::string OpenProblem(int error) {
  std::string what;
  switch (error) {
    case EACCES:
    case EPERM:
      what = port_problem::PermissionDenied;
      break;
    case EBUSY:
    case EWOULDBLOCK:
      what = port_problem::Busy;
      break;
    case ENOENT:
      what = port_problem::NoSuchFile;
      break;
    case ENXIO:
    case ENODEV:
      what = port_problem::NoSuchDevice;
      break;
    case ENOTTY:
      what = port_problem::NotSerial;
      break;
    case EISDIR:
      what = port_problem::IsDirectory;
      break;
    default:
      return SystemWords(error);
  }
  return what + " (" + SystemWords(error) + ")";
}

// Permission denied, with what would give it: the device's own group when that group may
// open it (dialout on most systems, uucp or tty on others), else only its owner may.
std::string PermissionProblem(const std::string& path, int error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return OpenProblem(error);
  std::vector<char> buffer(16384);
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    group entry {};
    group* found = nullptr;
    getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found);
    const std::string name = found != nullptr ? found->gr_name : std::to_string(st.st_gid);
    return "permission denied: add your user to the " + name + " group (sudo usermod -aG " +
           name + " $USER) and log in again (" + SystemWords(error) + ")";
  }
  passwd entry {};
  passwd* found = nullptr;
  getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found);
  const std::string owner = found != nullptr ? found->pw_name : "user " + std::to_string(st.st_uid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "permission denied: only its owner " + owner + " may open it (mode " + mode + ") (" +
         SystemWords(error) + ")";
}

}  // namespace

std::string AccessProblem(const std::string& path) {
  if (access(path.c_str(), R_OK | W_OK) == 0) return {};
  const int error = errno;
  return error == EACCES || error == EPERM ? PermissionProblem(path, error) : OpenProblem(error);
}

void PosixSerialPort::Fail(int error) {
  state_ = State::Failed;
  problem_ = OpenProblem(error);
}

bool PosixSerialPort::OpenDevice(const std::string& path, const std::string& modeText) {
  Close();
  c_ = DefaultTimeoutConstant;

  // Read-write, so a directory is refused here with EISDIR.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    Fail(error);
    if (error == EACCES || error == EPERM) problem_ = PermissionProblem(path, error);
    return false;
  }
  // flock keeps out every program that also locks (this one, and most terminal programs),
  // root included; TIOCEXCL keeps out every other opener unless it is root. A file that is
  // no terminal has no exclusive flag; its configuration is refused below.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)) {
    const int error = errno;
    close(fd);
    Fail(error);
    return false;
  }
  fd_ = fd;
  state_ = State::Open;
  haveSaved_ = tcgetattr(fd_, &saved_) == 0;

  // A refused configuration leaves the device open and held with its earlier settings.
  const auto settings = ParseMode(modeText);
  if (!settings || !Configure(fd_, *settings)) {
    problem_ = isatty(fd_) ? port_problem::Refused : OpenProblem(ENOTTY);
    return false;
  }
  RequestLowLatency(fd_);
  // The kernel raises DTR and RTS on open; the boot-loader entry wants both off to start.
  SetModemLine(fd_, TIOCM_DTR | TIOCM_RTS, false);
  return true;
}

void PosixSerialPort::Close() {
  if (fd_ >= 0) {
    // A terminal that was somebody's (/dev/tty, a console) gets its settings back, or it
    // would stay raw after we are gone. Output still queued goes out first.
    if (haveSaved_ && !gone_) tcsetattr(fd_, TCSADRAIN, &saved_);
    // The exclusive flag belongs to the terminal, not to the descriptor: on a pty it would
    // outlive this close and keep everyone else out.
    ioctl(fd_, TIOCNXCL);
    flock(fd_, LOCK_UN);
    close(fd_);
  }
  fd_ = -1;
  state_ = State::None;
  gone_ = false;
  haveSaved_ = false;
  problem_.clear();
}

void PosixSerialPort::SetTimeouts(std::uint32_t c) { c_ = c; }

void PosixSerialPort::SendByte(std::uint8_t b) {
  if (state_ != State::Open || gone_) return;
  const auto deadline = DeadlineAfter(WriteTimeoutBaseMs, c_);
  for (;;) {
    const ssize_t n = write(fd_, &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      MarkGone(errno);
      return;
    }
    switch (WaitFor(fd_, POLLOUT, deadline)) {
      case Wait::Ready:
        continue;
      case Wait::TimedOut:
        return;  // the byte is lost, as on a line that never took it
      case Wait::Gone:
        MarkGone(EIO);
        return;
    }
  }
}

int PosixSerialPort::ReadByte() {
  if (state_ != State::Open || gone_) return -1;
  const auto deadline = DeadlineAfter(ReadTimeoutBaseMs, c_);
  bool inputReported = false;
  for (;;) {
    std::uint8_t b = 0;
    const ssize_t n = read(fd_, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    // With VMIN = VTIME = 0 a terminal with nothing waiting reads 0 bytes, not EAGAIN. Only
    // after poll has reported input does 0 mean end of file.
    if ((n < 0 && errno != EAGAIN) || (n == 0 && inputReported)) {
      MarkGone(n < 0 ? errno : EIO);
      return -1;
    }
    switch (WaitFor(fd_, POLLIN, deadline)) {
      case Wait::Ready:
        inputReported = true;
        continue;
      case Wait::TimedOut:
        return -1;
      case Wait::Gone:
        MarkGone(EIO);
        return -1;
    }
  }
}

void PosixSerialPort::SetDtr(bool on) {
  lineTook_ = state_ == State::Open && SetModemLine(fd_, TIOCM_DTR, on);
}

void PosixSerialPort::SetRts(bool on) {
  lineTook_ = state_ == State::Open && SetModemLine(fd_, TIOCM_RTS, on);
}

void PosixSerialPort::SetTxd(bool on) {
  lineTook_ = state_ == State::Open && ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0;
}

void PosixSerialPort::MarkGone(int error) {
  if (!gone_) problem_ = port_problem::WentAway + " (" + SystemWords(error) + ")";
  gone_ = true;
}

bool PosixSerialPort::InputWaiting() {
  if (state_ != State::Open || gone_) return false;
  int waiting = 0;
  return ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace plenk
