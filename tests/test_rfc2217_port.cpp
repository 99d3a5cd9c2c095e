// The network port backend against a station played by the test: a socket on the loopback
// address that speaks just enough telnet and RFC 2217, and answers or stays silent as each
// test needs.

#ifndef _WIN32

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RSCOM/ComPort.h"
#include "RSCOM/Rfc2217Port.h"

namespace plenk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WILL = 251, SB = 250, SE = 240,
                       COMPORT = 44;
constexpr const char* StandardMode = "COM1:9600,N,8,1";

template <typename F>
milliseconds TimeOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

struct Policy {
  bool agree = true;             // answers the COM-PORT-OPTION with DO
  bool answerSettings = true;    // replies to baud rate, data size, parity, stop size, flow
  std::uint32_t baudReply = 0;   // the baud rate it claims to have set; 0: the one asked for
  bool answerBreak = true;       // replies to break on and off
  bool answerModemLines = true;  // replies to DTR and RTS (a pseudo-terminal's server does not)
};

// One connection's server side, on a thread of its own.
class FakeStation {
 public:
  explicit FakeStation(Policy policy) : policy_(policy) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeStation() {
    stop_ = true;
    thread_.join();
    Hangup();
    close(listener_);
  }

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // Data bytes to the client, escaped.
  void SendData(const Bytes& data) {
    Bytes wire;
    for (std::uint8_t b : data) {
      wire.push_back(b);
      if (b == IAC) wire.push_back(IAC);
    }
    SendRaw(wire);
  }
  void SendRaw(const Bytes& wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ >= 0) send(conn_, wire.data(), wire.size(), MSG_NOSIGNAL);
  }
  void Hangup() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  bool Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conn_ >= 0;
  }

  Bytes Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // The bodies of the COM-PORT-OPTION subnegotiations received, command byte first.
  std::vector<Bytes> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  bool WaitForData(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      if (Data().size() >= count) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

 private:
  void Serve() {
    while (!stop_) {
      std::unique_lock<std::mutex> lock(mutex_);
      const int fd = conn_ >= 0 ? conn_ : listener_;
      lock.unlock();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      lock.lock();
      if (fd == listener_ && conn_ < 0) {
        conn_ = accept(listener_, nullptr, nullptr);
        lock.unlock();
        if (policy_.agree) SendRaw({IAC, DO, COMPORT});
        continue;
      }
      if (fd != conn_) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = recv(conn_, buffer, sizeof buffer, MSG_DONTWAIT);
      lock.unlock();
      if (n <= 0) {
        if (n == 0) Hangup();
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) Parse(buffer[i]);
    }
  }

  void Parse(std::uint8_t b) {
    switch (state_) {
      case State::Data:
        if (b == IAC) {
          state_ = State::Iac;
        } else {
          std::lock_guard<std::mutex> lock(mutex_);
          data_.push_back(b);
        }
        break;
      case State::Iac:
        if (b == IAC) {
          std::lock_guard<std::mutex> lock(mutex_);
          data_.push_back(b);
          state_ = State::Data;
        } else if (b == SB) {
          sb_.clear();
          state_ = State::Sb;
        } else if (b >= WILL && b <= DONT) {
          verb_ = b;
          state_ = State::Option;
        } else {
          state_ = State::Data;
        }
        break;
      case State::Option:
        if (verb_ == WILL && b == COMPORT && !policy_.agree) SendRaw({IAC, DONT, COMPORT});
        state_ = State::Data;
        break;
      case State::Sb:
        if (b == IAC) {
          state_ = State::SbIac;
        } else {
          sb_.push_back(b);
        }
        break;
      case State::SbIac:
        if (b == IAC) {
          sb_.push_back(b);
          state_ = State::Sb;
        } else {
          if (b == SE && sb_.size() >= 2 && sb_[0] == COMPORT)
            Command(Bytes(sb_.begin() + 1, sb_.end()));
          state_ = State::Data;
        }
        break;
    }
  }

  void Command(const Bytes& body) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(body);
    }
    const std::uint8_t command = body[0];
    const std::uint8_t value = body.size() > 1 ? body[1] : 0;
    bool answer = false;
    Bytes reply(body);
    reply[0] = static_cast<std::uint8_t>(command + 100);
    if (command >= 1 && command <= 4) {
      answer = policy_.answerSettings;
      if (command == 1 && policy_.baudReply != 0) {
        for (int i = 0; i < 4; ++i)
          reply[1 + i] = static_cast<std::uint8_t>(policy_.baudReply >> (24 - 8 * i));
      }
    } else if (command == 5) {
      if (value <= 3)
        answer = policy_.answerSettings;
      else if (value <= 6)
        answer = policy_.answerBreak;
      else
        answer = policy_.answerModemLines;
    }
    if (!answer) return;
    Bytes wire = {IAC, SB, COMPORT};
    for (std::uint8_t r : reply) {
      wire.push_back(r);
      if (r == IAC) wire.push_back(IAC);
    }
    wire.insert(wire.end(), {IAC, SE});
    SendRaw(wire);
  }

  enum class State { Data, Iac, Option, Sb, SbIac };

  Policy policy_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  int conn_ = -1;
  Bytes data_;
  std::vector<Bytes> commands_;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  Bytes sb_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Sent(FakeStation& station, const Bytes& command) {
  for (const Bytes& c : station.Commands())
    if (c == command) return true;
  return false;
}

TEST(Rfc2217Port, OpensSetsTheLineAndPassesEveryByteValueBothWays) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode)) << port.Problem();
  EXPECT_EQ(port.GetState(), Rfc2217Port::State::Open);
  EXPECT_EQ(port.Problem(), "");
  // The line as the mode text says, no flow control, and both modem lines off to start.
  for (const Bytes& c : {Bytes{1, 0x00, 0x00, 0x25, 0x80}, Bytes{2, 8}, Bytes{3, 1}, Bytes{4, 1},
                         Bytes{5, 1}, Bytes{5, 9}, Bytes{5, 12}})
    EXPECT_TRUE(Sent(station, c)) << "command " << int(c[0]) << "," << int(c[1]);

  Bytes all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
  for (std::uint8_t b : all) port.SendByte(b);
  ASSERT_TRUE(station.WaitForData(256));
  EXPECT_EQ(station.Data(), all);

  port.SetTimeouts(1000);
  station.SendData(all);
  for (int v = 0; v < 256; ++v) ASSERT_EQ(port.ReadByte(), v) << "byte " << v;
  port.SetTimeouts(10);
  EXPECT_EQ(port.ReadByte(), -1);

  port.SetDtr(true);
  port.SetRts(true);
  port.SetTxd(true);
  port.SetTxd(false);
  for (const Bytes& c : {Bytes{5, 8}, Bytes{5, 11}, Bytes{5, 5}, Bytes{5, 6}})
    EXPECT_TRUE(Sent(station, c)) << "control " << int(c[1]);
}

TEST(Rfc2217Port, ALineThatIsNeverAcknowledgedCostsOneWaitAndNoHang) {
  Policy quiet;
  quiet.answerModemLines = false;
  FakeStation station(quiet);
  Rfc2217Port port;
  bool opened = false;
  // DTR and RTS off at the opening each wait out one acknowledgement time-out.
  const auto open = TimeOf([&] { opened = port.OpenDevice(station.Url(), StandardMode); });
  ASSERT_TRUE(opened) << port.Problem();
  EXPECT_GE(open, 2 * Rfc2217Port::AckTimeout);
  EXPECT_LT(open, milliseconds(1000));
  // From then on those lines are changed without waiting; the command still goes out.
  const auto dtr = TimeOf([&] { port.SetDtr(true); });
  EXPECT_LT(dtr, Rfc2217Port::AckTimeout);
  // The break is acknowledged, so its change is waited for, briefly.
  const auto brk = TimeOf([&] { port.SetTxd(true); });
  EXPECT_LT(brk, Rfc2217Port::AckTimeout);
  for (int i = 0; i < 100 && !(Sent(station, {5, 8}) && Sent(station, {5, 5})); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(Sent(station, {5, 8}));
  EXPECT_TRUE(Sent(station, {5, 5}));
  // Nothing of the waiting took a data byte.
  station.SendData({0x69});
  port.SetTimeouts(1000);
  EXPECT_EQ(port.ReadByte(), 0x69);
}

TEST(Rfc2217Port, ReadDeadlineAndWaitingInput) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  struct Case {
    std::uint32_t c;  // 0: as after opening
    milliseconds due;
  };
  for (const Case& k : {Case{0, milliseconds(11)}, Case{300, milliseconds(301)}}) {
    SCOPED_TRACE(k.due.count());
    if (k.c != 0) port.SetTimeouts(k.c);
    int got = -2;
    const auto took = TimeOf([&] { got = port.ReadByte(); });
    EXPECT_EQ(got, -1);
    EXPECT_GE(took, k.due);
    EXPECT_LT(took, k.due + milliseconds(250));
  }

  EXPECT_FALSE(port.InputWaiting());
  station.SendData({0xFF, 0x5A});
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    std::this_thread::sleep_for(milliseconds(2));
    waiting = port.InputWaiting();
  }
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(port.InputWaiting()) << "looking consumes nothing";
  int got = -2;
  EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(100));
  EXPECT_EQ(got, 0xFF);
  EXPECT_EQ(port.ReadByte(), 0x5A);
  EXPECT_FALSE(port.InputWaiting());
}

TEST(Rfc2217Port, ALostConnectionIsAPortThatHasGone) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  port.SetTimeouts(2000);
  station.SendData({0x41, 0x42});
  std::this_thread::sleep_for(milliseconds(50));
  station.Hangup();
  // What came before the loss is still the device's.
  EXPECT_EQ(port.ReadByte(), 0x41);
  EXPECT_EQ(port.ReadByte(), 0x42);
  for (int i = 0; i < 3; ++i) {
    int got = -2;
    EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(500)) << "not 2 s";
    EXPECT_EQ(got, -1);
  }
  EXPECT_NE(port.Problem().find("the connection to the station was lost"), std::string::npos)
      << port.Problem();
  // Sending into a lost connection neither blocks nor raises SIGPIPE.
  for (int i = 0; i < 100; ++i) port.SendByte(0xC9);
  port.SetDtr(true);
  EXPECT_FALSE(port.InputWaiting());
  EXPECT_EQ(port.GetState(), Rfc2217Port::State::Open);
}

TEST(Rfc2217Port, ARefusedConfigurationKeepsTheConnection) {
  struct Case {
    const char* name;
    Policy policy;
    const char* mode;
    const char* says;
  };
  Policy otherBaud;
  otherBaud.baudReply = 4800;
  Policy silent;
  silent.answerSettings = false;
  Policy noRfc2217;
  noRfc2217.agree = false;
  const Case cases[] = {
      {"a baud rate set otherwise", otherBaud, StandardMode, "refused its settings"},
      {"settings never confirmed", silent, StandardMode, "refused its settings"},
      {"no RFC 2217", noRfc2217, StandardMode, "does not set the line"},
      {"settings that do not parse", {}, "COM1:9600,N,9,1", "refused its settings"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeStation station(k.policy);
    Rfc2217Port port;
    EXPECT_FALSE(port.OpenDevice(station.Url(), k.mode));
    EXPECT_EQ(port.GetState(), Rfc2217Port::State::Open);
    EXPECT_NE(port.Problem().find(k.says), std::string::npos) << port.Problem();
    EXPECT_TRUE(station.Connected());
    port.SendByte(0x33);
    EXPECT_TRUE(station.WaitForData(1)) << "the port stays usable";
  }
}

TEST(Rfc2217Port, OpeningAgainOrFailingReleasesTheConnection) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  EXPECT_FALSE(port.OpenDevice("rfc2217://127.0.0.1", StandardMode));
  EXPECT_EQ(port.GetState(), Rfc2217Port::State::Failed);
  EXPECT_NE(port.Problem().find("not a network port"), std::string::npos);
  for (int i = 0; i < 200 && station.Connected(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_FALSE(station.Connected()) << "the earlier connection was closed";
  int got = -2;
  EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(5));
  EXPECT_EQ(got, -1);
}

TEST(Rfc2217Port, EveryWayOfNamingANetworkPortReachesIt) {
  FakeStation station({});
  struct Case {
    const char* name;
    int mapped;  // the COMn whose device is the URL, or 0
    std::string mode;
  };
  const Case cases[] = {
      {"a port button mapped to the URL", 2, "COM2:9600,N,8,1"},
      {"the URL in the mode text", 0, station.Url() + ":9600,N,8,1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PortMap map;
    if (k.mapped != 0) map.SetDevice(k.mapped, station.Url());
    ComPort port(map, nullptr);
    ASSERT_TRUE(port.OpenPort(k.mode)) << port.Problem();
    EXPECT_TRUE(port.UsingNetwork());
    EXPECT_FALSE(port.UsingSim());
    port.SetTimeouts(1000);
    station.SendData({0xFF});
    EXPECT_EQ(port.ReadByte(), 0xFF);
    // Opening another port lets the connection go.
    EXPECT_FALSE(port.OpenPort("rfc2217://127.0.0.1:1:9600,N,8,1"));
    EXPECT_NE(port.Problem().find("connection refused"), std::string::npos) << port.Problem();
    for (int i = 0; i < 200 && station.Connected(); ++i)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_FALSE(station.Connected());
  }
}

}  // namespace
}  // namespace plenk

#endif  // _WIN32
