// The POSIX serial backend against real pseudo-terminals: the test holds the master side and
// plays the device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "RSCOM/PosixSerialPort.h"
#include "tests/SpinMarginDriver.h"

namespace plenk {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// Used where a test does not care about the line parameters. The device is picked by path, so the
// COM number need not match it: the mode cases further down open any pty as COM1 to COM4.
constexpr const char* StandardMode = "COM1:9600,N,8,1";

// The result is cut to whole milliseconds. That changes no comparison with a whole-millisecond
// bound: 300.9 ms becomes 300 and still fails a check for at least 301.
template <typename F>
milliseconds TimeOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// poll also reports POLLHUP and POLLERR unasked, so a positive result alone is not enough; the
// mask makes a bare hang-up count as not ready. A time-out or a poll cut short by a signal gives
// false as well.
bool WaitReady(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & events) != 0;
}

// A pseudo-terminal in the kernel's default (cooked) settings, so that only the backend's own
// configuration can make bytes pass unchanged. The slave descriptor from openpty stays open: it
// keeps the terminal alive between opens and lets the test look at the shared terminal state.
class Pty {
 public:
  Pty() {
    // ASSERT macros return from the function and cannot be used in a constructor, hence
    // ADD_FAILURE. After a failure both descriptors stay -1 and the path stays empty.
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    std::array<char, 128> name{};
    if (ttyname_r(slave_, name.data(), name.size()) == 0) path_ = name.data();
    // Non-blocking, so a Write that the terminal cannot take in full fails its assertion instead
    // of hanging the test.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& Path() const { return path_; }
  int Slave() const { return slave_; }

  // Hangs up the terminal as seen from the slave side. Setting -1 makes a second call harmless;
  // otherwise the destructor could close a descriptor number that has since been reused.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // The assertion leaves only this helper. The calling test records the failure and carries on.
  void Write(const Bytes& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Writes one byte and waits until the terminal holds it as input.
  void Deliver(std::uint8_t b) {
    // Needs a port that has already switched the terminal out of line mode: with ICANON set, a
    // lone byte without a line end does not make the slave readable and the wait below would run
    // out.
    Write({b});
    ASSERT_TRUE(WaitReady(slave_, POLLIN, milliseconds(2000)));
  }

  // Up to count bytes; stops early when nothing arrives for quiet.
  Bytes Read(std::size_t count, milliseconds quiet = milliseconds(1000)) {
    Bytes out;
    // The quiet period starts anew after each chunk, so the total time can exceed it. With a count
    // of SIZE_MAX this drains the master until nothing comes for that long.
    while (out.size() < count && WaitReady(master_, POLLIN, quiet)) {
      std::uint8_t buf[4096];
      // Takes no more than was asked for, leaving the rest for the next call: with 200 of 256
      // bytes in hand, at most 56 are read.
      const ssize_t n = read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // The exclusive flag belongs to the terminal and not to a descriptor, so a flag set through the
  // port's descriptor is visible through the test's own.
  bool Exclusive() const {
    int flag = -1;
    EXPECT_EQ(ioctl(slave_, TIOCGEXCL, &flag), 0);
    return flag != 0;
  }

  termios Settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }

  // Writes through the test's own slave descriptor until the master's side can take no more,
  // so the backend's next byte finds no room.
  void FillOutput() {
    // Without O_NONBLOCK the write that finds the terminal full would block for good. The flag
    // sits on this open of the slave and does not affect the port's separate open.
    fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
    const Bytes chunk(4096, 'A');
    // One refused write does not prove the terminal is full, since the kernel passes bytes on to
    // the master side in the background and room can reappear. Filling ends only once 300 ms go by
    // without room.
    do {
      while (write(slave_, chunk.data(), chunk.size()) > 0) {
      }
    } while (WaitReady(slave_, POLLOUT, milliseconds(300)));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Exchanges one byte each way; a port that is open and undisturbed passes both.
void ExpectWorking(PosixSerialPort& port, Pty& pty, std::uint8_t b) {
  // The port keeps this setting afterwards, so a test that needs another time-out must set it
  // again.
  port.SetTimeouts(1000);
  pty.Write({b});
  EXPECT_EQ(port.ReadByte(), b);
  // The complement differs from b in every bit (0x42 is answered with 0xBD), so an echoed b cannot
  // be mistaken for the reply.
  port.SendByte(static_cast<std::uint8_t>(~b));
  EXPECT_EQ(pty.Read(1), Bytes{static_cast<std::uint8_t>(~b)});
}

TEST(PosixSerialPort, EveryByteValuePassesUnchangedAndInOrder) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  // The start-up sequence; a pty has no modem lines and ignores break, which must not matter.
  port.SetRts(true);
  port.SetDtr(true);
  port.SetTxd(true);
  port.SetTxd(false);
  port.SetTimeouts(300);

  Bytes all;
  // The range includes bytes a cooked terminal acts on instead of passing, such as 0x03
  // (interrupt), 0x0D (turned into a newline) and 0x11 and 0x13 (flow control).
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
  pty.Write(all);
  for (int v = 0; v < 256; ++v) ASSERT_EQ(port.ReadByte(), v) << "byte " << v;
  EXPECT_EQ(port.ReadByte(), -1);
  // An echo of the received bytes would show up here ahead of what the port sends.
  const Bytes reversed(all.rbegin(), all.rend());
  for (std::uint8_t b : reversed) port.SendByte(b);
  EXPECT_EQ(pty.Read(256), reversed);
  EXPECT_EQ(pty.Read(1, milliseconds(50)), Bytes{});
}

TEST(PosixSerialPort, InputWaitingIsReturnedAtOnceAndSurvivesReopening) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  port.SetTimeouts(300);
  pty.Deliver(0x5A);
  // -2 is neither a byte nor the -1 of a time-out, so it cannot pass for a result of ReadByte.
  int got = -2;
  // 150 ms lies well below the 301 ms time-out, so a read that sits out its time before returning
  // the byte fails here.
  EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(150));
  EXPECT_EQ(got, 0x5A);

  // Opening again closes the port first and must not discard what is waiting.
  pty.Deliver(0xA5);
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  port.SetTimeouts(300);
  EXPECT_EQ(port.ReadByte(), 0xA5);
  EXPECT_EQ(port.ReadByte(), -1);
}

TEST(PosixSerialPort, ReadTimeOutIsNeverShorterThanOnePlusC) {
  struct Case {
    const char* name;
    std::uint32_t setBefore;  // 0: SetTimeouts not called
    bool reopen;
    std::uint32_t c;
  };
  // The last case would show a surviving setting: with c = 10 a read must take at least 11 ms and
  // less than 511, while a leftover 2000 would take 2001.
  const Case cases[] = {
      {"right after opening", 0, false, 10},
      {"c set to 300", 300, false, 300},
      {"opening again resets c to 10", 2000, true, 10},
  };
  Pty pty;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PosixSerialPort port;
    ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
    if (k.setBefore != 0) port.SetTimeouts(k.setBefore);
    if (k.reopen) {
      ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
    }
    // Repeated because the time-out has to hold for later reads too, not just the first one after
    // opening.
    for (int i = 0; i < 3; ++i) {
      int got = -2;
      const auto elapsed = TimeOf([&] { got = port.ReadByte(); });
      EXPECT_EQ(got, -1);
      EXPECT_GE(elapsed, milliseconds(1 + k.c));
      EXPECT_LT(elapsed, milliseconds(1 + k.c + 500));
    }
  }
}

// The wait for a byte sleeps until the spin margin before its time-out and polls the rest
// without sleeping. At either end of the margin's range a time-out never ends early, and a
// byte that comes during the wait is returned when it comes.
class ReadWaitAtMargin : public ::testing::TestWithParam<test::Margin> {
 protected:
  void SetUp() override { test::DriveSpinMargin(GetParam()); }
};

TEST_P(ReadWaitAtMargin, TimeOutNeverEndsBeforeOnePlusC) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  // With c = 0 the read must still last a full millisecond.
  for (std::uint32_t c : {0u, 1u, 2u, 5u, 10u, 33u, 300u}) {
    port.SetTimeouts(c);
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const int got = port.ReadByte();
      const auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(got, -1) << c;
      EXPECT_GE(elapsed, milliseconds(1 + c)) << c;
      EXPECT_LT(elapsed, milliseconds(1 + c + 500)) << c;
    }
  }
}

TEST_P(ReadWaitAtMargin, ByteThatComesDuringTheWaitIsReturnedWhenItComes) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  port.SetTimeouts(3000);
  for (const milliseconds after : {milliseconds(1), milliseconds(40)}) {
    std::thread device([&] {
      std::this_thread::sleep_for(after);
      pty.Write({0x3C});
    });
    int got = -2;
    const auto elapsed = TimeOf([&] { got = port.ReadByte(); });
    // The thread refers to this round's variables, so it must end before the round does.
    device.join();
    EXPECT_EQ(got, 0x3C) << after.count();
    // The device thread may begin its sleep shortly before the clock starts, so the read can look
    // a little shorter than the delay: 39.5 ms is cut to 39 and still passes for a delay of 40.
    EXPECT_GE(elapsed, after - milliseconds(1)) << after.count();
    EXPECT_LT(elapsed, after + milliseconds(1000)) << after.count();
  }
}

INSTANTIATE_TEST_SUITE_P(Margins, ReadWaitAtMargin,
                         ::testing::Values(test::Margin::Least, test::Margin::Most),
                         [](const auto& info) { return test::MarginName(info.param); });

TEST(PosixSerialPort, ReadTimeOutOutlastsSignals) {
  // The flags are zero, so SA_RESTART is off and the signal interrupts blocking calls. A handler
  // is needed at all because the default action of SIGUSR1 ends the process.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);

  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  port.SetTimeouts(300);
  const pthread_t reader = pthread_self();
  std::atomic<bool> reading{true};
  // A signal about every 20 ms interrupts a 301 ms wait some fifteen times. A wait that gave up
  // when interrupted, returning -1 early, would miss the lower bound.
  std::thread interrupter([&] {
    while (reading) {
      std::this_thread::sleep_for(milliseconds(20));
      pthread_kill(reader, SIGUSR1);
    }
  });
  int got = -2;
  const auto elapsed = TimeOf([&] { got = port.ReadByte(); });
  reading = false;
  // Join before the old handler is restored; a signal sent after that could meet the default
  // action and kill the test program.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(got, -1);
  EXPECT_GE(elapsed, milliseconds(301));
}

TEST(PosixSerialPort, ByteFindingNoRoomIsDroppedAfterTheWriteTimeOut) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  pty.FillOutput();
  port.SetTimeouts(50);
  const auto elapsed = TimeOf([&] { port.SendByte('Z'); });
  // The write time-out expected here is c + 10, so c = 50 gives 60 ms.
  EXPECT_GE(elapsed, milliseconds(60));
  EXPECT_LT(elapsed, milliseconds(60 + 500));

  const Bytes drained = pty.Read(SIZE_MAX, milliseconds(200));
  EXPECT_FALSE(drained.empty());
  // Only the filler may come out. A 'Z' here would mean the port had queued the byte and sent it
  // late.
  EXPECT_EQ(std::count(drained.begin(), drained.end(), 'A'),
            static_cast<std::ptrdiff_t>(drained.size()));
  ExpectWorking(port, pty, 0x42);
}

TEST(PosixSerialPort, ByteFindingNoRoomIsSentOnceRoomAppears) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  pty.FillOutput();
  port.SetTimeouts(5000);
  Bytes drained;
  std::thread reader([&] {
    // The delay lets SendByte meet a full terminal first. Its time-out of about 5 s is far above
    // the 2.5 s limit below, so passing means it noticed the new room.
    std::this_thread::sleep_for(milliseconds(100));
    drained = pty.Read(SIZE_MAX, milliseconds(500));
  });
  const auto elapsed = TimeOf([&] { port.SendByte('Z'); });
  reader.join();
  EXPECT_LT(elapsed, milliseconds(2500));
  ASSERT_FALSE(drained.empty());
  // The terminal keeps order, so the byte arrives behind the filler.
  EXPECT_EQ(drained.back(), 'Z');
}

TEST(PosixSerialPort, HeldDeviceRefusesEveryOtherOpenUntilReleased) {
  Pty pty;
  PosixSerialPort first;
  ASSERT_TRUE(first.OpenDevice(pty.Path(), StandardMode));
  EXPECT_TRUE(pty.Exclusive());

  PosixSerialPort second;
  EXPECT_FALSE(second.OpenDevice(pty.Path(), StandardMode));
  EXPECT_EQ(second.GetState(), PosixSerialPort::State::Failed);

  // Repeats the refusal from another process, so a record kept inside one process would not be
  // enough. The child reports by exit code, as its expectations would not reach the parent, and
  // _exit skips the destructors of the objects it inherited.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PosixSerialPort other;
    const bool opened = other.OpenDevice(pty.Path(), StandardMode);
    _exit(!opened && other.GetState() == PosixSerialPort::State::Failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened it";

  // The refused opens left the holder alone.
  EXPECT_TRUE(pty.Exclusive());
  ExpectWorking(first, pty, 0x11);

  first.Close();
  EXPECT_EQ(first.GetState(), PosixSerialPort::State::None);
  // The test's slave descriptor keeps the terminal alive, so closing the port's descriptor alone
  // would leave the flag set; Close has to clear it.
  EXPECT_FALSE(pty.Exclusive());
  EXPECT_TRUE(second.OpenDevice(pty.Path(), StandardMode));
  ExpectWorking(second, pty, 0x13);
}

TEST(PosixSerialPort, OpeningReleasesTheDeviceHeldBefore) {
  Pty a;
  Pty b;
  PosixSerialPort other;
  {
    PosixSerialPort port;
    ASSERT_TRUE(port.OpenDevice(a.Path(), StandardMode));
    ASSERT_TRUE(port.OpenDevice(b.Path(), StandardMode));
    EXPECT_FALSE(a.Exclusive());
    EXPECT_TRUE(other.OpenDevice(a.Path(), StandardMode));
    other.Close();

    // A failed open also lets go of what was open.
    EXPECT_FALSE(port.OpenDevice("/dev/plenk-no-such-device", StandardMode));
    EXPECT_FALSE(b.Exclusive());
    EXPECT_TRUE(other.OpenDevice(b.Path(), StandardMode));
    other.Close();

    ASSERT_TRUE(port.OpenDevice(a.Path(), StandardMode));
  }
  // The destructor closes.
  EXPECT_FALSE(a.Exclusive());
  EXPECT_TRUE(other.OpenDevice(a.Path(), StandardMode));
}

TEST(PosixSerialPort, DeviceThatCannotBeOpenedFailsQuietly) {
  // The second path exists but is a directory, which cannot be opened for writing even by root.
  const char* paths[] = {"/dev/plenk-no-such-device", "/"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    PosixSerialPort port;
    EXPECT_FALSE(port.OpenDevice(path, StandardMode));
    EXPECT_EQ(port.GetState(), PosixSerialPort::State::Failed);
    port.SetTimeouts(300);
    int got = -2;
    // The limit is below the 300 ms just set: a port that failed to open must answer at once and
    // not wait out its time.
    EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(100));
    EXPECT_EQ(got, -1);
    EXPECT_LT(TimeOf([&] { port.SendByte(0x55); }), milliseconds(100));
    port.SetDtr(true);
    port.SetRts(true);
    port.SetTxd(true);

    Pty pty;
    // The same object is used again, so an earlier failure must not stick.
    ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
    EXPECT_EQ(port.GetState(), PosixSerialPort::State::Open);
    ExpectWorking(port, pty, 0xFF);
  }
}

TEST(PosixSerialPort, PortWhoseOtherEndHasGoneNeverWaits) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  port.SetTimeouts(2000);
  pty.CloseMaster();
  // The second round checks that the hang-up is still noticed after one read and one send have met
  // it. Both limits are half the 2000 set above.
  for (int i = 0; i < 2; ++i) {
    int got = -2;
    EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(1000));
    EXPECT_EQ(got, -1);
    EXPECT_LT(TimeOf([&] { port.SendByte(0x55); }), milliseconds(1000));
  }
  // The state records the open, not the health of the line; a hang-up does not change it.
  EXPECT_EQ(port.GetState(), PosixSerialPort::State::Open);

  Pty fresh;
  ASSERT_TRUE(port.OpenDevice(fresh.Path(), StandardMode));
  ExpectWorking(port, fresh, 0x00);
}

TEST(PosixSerialPort, ReadInProgressEndsWhenTheOtherEndGoes) {
  Pty pty;
  PosixSerialPort port;
  ASSERT_TRUE(port.OpenDevice(pty.Path(), StandardMode));
  port.SetTimeouts(5000);
  std::thread hangUp([&] {
    // Gives ReadByte time to be waiting already when the master closes.
    std::this_thread::sleep_for(milliseconds(100));
    pty.CloseMaster();
  });
  int got = -2;
  const auto elapsed = TimeOf([&] { got = port.ReadByte(); });
  hangUp.join();
  EXPECT_EQ(got, -1);
  EXPECT_LT(elapsed, milliseconds(2500));
}

TEST(PosixSerialPort, FileThatIsNoTerminalStaysOpenAndHeldWithConfigurationRefused) {
  // An array and not a pointer to a literal, because mkstemp writes the final name into it.
  char path[] = "/tmp/plenk-not-a-tty-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);

  PosixSerialPort port;
  // The return value and the state say different things: false means the line was not configured,
  // while Open means the device is held all the same.
  EXPECT_FALSE(port.OpenDevice(path, StandardMode));
  EXPECT_EQ(port.GetState(), PosixSerialPort::State::Open);
  PosixSerialPort other;
  EXPECT_FALSE(other.OpenDevice(path, StandardMode));
  // A plain file has no terminal exclusive flag, so this refusal must come from another kind of
  // hold. The open after Close, which reaches Open, shows that the hold was the cause.
  EXPECT_EQ(other.GetState(), PosixSerialPort::State::Failed);

  port.Close();
  EXPECT_FALSE(other.OpenDevice(path, StandardMode));
  EXPECT_EQ(other.GetState(), PosixSerialPort::State::Open);
  other.Close();
  unlink(path);
}

// Busy settings the backend must undo: line editing, echo, XON/XOFF, hardware handshake.
termios BusySettings(const termios& base) {
  termios t = base;
  t.c_iflag |= ICRNL | IXON | IXOFF | IXANY | ISTRIP;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_cflag |= CRTSCTS;
  t.c_cflag &= ~CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  // 38400 appears in none of the mode texts the tests use, so a speed left alone can be told from
  // one that was set.
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

TEST(PosixSerialPort, ModeTextSetsRawLineWithoutFlowControl) {
  struct Case {
    const char* mode;
    speed_t speed;
    bool twoStopBits;
  };
  // A pty keeps speed and stop bits but always reports 8 data bits and no parity.
  const Case cases[] = {
      {"COM1:9600,N,8,1", B9600, false},
      {"COM2:115200,N,8,2", B115200, true},
      {"COM3:19200,e,7,1", B19200, false},
      {"COM4:1200,O,8,2", B1200, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    Pty pty;
    const termios busy = BusySettings(pty.Settings());
    ASSERT_EQ(tcsetattr(pty.Slave(), TCSANOW, &busy), 0);
    // Confirms that the terminal accepted the busy settings; otherwise finding the flag clear
    // after the open would prove nothing.
    ASSERT_NE(pty.Settings().c_cflag & CRTSCTS, 0u);

    PosixSerialPort port;
    ASSERT_TRUE(port.OpenDevice(pty.Path(), k.mode));
    const termios t = pty.Settings();
    EXPECT_EQ(cfgetispeed(&t), k.speed);
    EXPECT_EQ(cfgetospeed(&t), k.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, k.twoStopBits);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // With VMIN and VTIME both 0, read returns at once with whatever is there, so the waiting has
    // to be done outside read.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(PosixSerialPort, UnreadableModeTextLeavesPortOpenHeldAndUnchanged) {
  // The entries cover missing and extra fields, a speed that is no number, is negative or has no
  // termios constant (9601), and values out of range for parity, data bits and stop bits.
  const char* modes[] = {
      "COM1",
      "COM1:",
      "COM1:9600,N,8",
      "COM1:9600,N,8,1,1",
      "COM1:abc,N,8,1",
      "COM1:9601,N,8,1",
      "COM1:9600,X,8,1",
      "COM1:9600,N,9,1",
      "COM1:9600,N,4,1",
      "COM1:9600,N,8,3",
      "COM1:-9600,N,8,1",
      "COM1:9600,NN,8,1",
  };
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    Pty pty;
    const termios busy = BusySettings(pty.Settings());
    ASSERT_EQ(tcsetattr(pty.Slave(), TCSANOW, &busy), 0);

    PosixSerialPort port;
    EXPECT_FALSE(port.OpenDevice(pty.Path(), mode));
    EXPECT_EQ(port.GetState(), PosixSerialPort::State::Open);
    EXPECT_TRUE(pty.Exclusive());
    PosixSerialPort other;
    EXPECT_FALSE(other.OpenDevice(pty.Path(), StandardMode));

    const termios t = pty.Settings();
    // The text must be checked whole before anything is applied: "COM1:9600,N,8,3" has a valid
    // speed, yet the line has to stay at 38400.
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  }
}

// The port list gives the advice the open gives, for a device its group may open and for one
// only its owner may: one function says both.
TEST(PosixSerialPort, TheListsAccessAdviceIsTheOpensOwn) {
  // Root is needed for the child to give up its groups and become another user.
  ASSERT_EQ(geteuid(), 0u) << "the test opens as another user";
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const mode_t mode : {0660, 0600}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(name, mode), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      // The order matters: once setuid has dropped root, the groups can no longer be changed.
      // Supplementary groups left in place could grant access through the 0660 mode and leave no
      // refusal to describe.
      if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
        _exit(3);
      PosixSerialPort port;
      port.OpenDevice(name, StandardMode);
      const std::string both = AccessProblem(name) + "\n" + port.Problem();
      (void)!write(pipeFds[1], both.data(), both.size());
      _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop would never see end of file.
    close(pipeFds[1]);
    std::string both;
    char buffer[512];
    // Reads to end of file before waitpid, so the child cannot be stuck on a full pipe while the
    // parent waits for it.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) both.append(buffer, n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The first newline is the separator, so the comparison relies on the list's advice being a
    // single line.
    const std::string listed = both.substr(0, both.find('\n'));
    const std::string opened = both.substr(both.find('\n') + 1);
    EXPECT_EQ(listed, opened);
    // Equality alone would also hold for two empty texts; this makes sure the advice fits the
    // mode.
    EXPECT_NE(listed.find(mode == 0600 ? "only its owner" : "group (sudo usermod -aG"),
              std::string::npos)
        << listed;
  }
  close(slave);
  close(master);
}

}  // namespace
}  // namespace plenk
