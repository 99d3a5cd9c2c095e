#pragma once
// A station played by the test: a socket on the loopback address that speaks just enough telnet
// and RFC 2217, and answers, stays silent or misbehaves (floods, stops reading, breaks telnet)
// as each test needs.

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

namespace plenk::test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                       SE = 240, BINARY = 0, SGA = 3, COMPORT = 44;

struct Policy {
  bool agree = true;             // answers the COM-PORT-OPTION with DO
  bool answerSettings = true;    // replies to baud rate, data size, parity, stop size, flow
  std::uint32_t baudReply = 0;   // the baud rate it claims to have set; 0: the one asked for
  bool answerBreak = true;       // replies to break on and off
  bool answerModemLines = true;  // replies to DTR and RTS (a pseudo-terminal's server does not)
  enum class Binary { Agree, Refuse, Silent } binary = Binary::Agree;
  // Once the first data byte has come, this many bytes of 0x55 are sent as fast as the
  // connection takes them, or until it is closed.
  std::size_t floodAfterData = 0;
  // A data byte sent when the break is released, as a boot loader answers its entry; -1: none.
  int answerEntry = -1;
  // Once the first data byte has come, the station keeps talking without a data byte: a
  // telnet NOP and a modem-state notice every few milliseconds, until the connection closes
  // (a station whose device has fallen silent while its server chatters).
  bool stormAfterData = false;
  // The connection's receive buffer in bytes (0: the system's), small for a station that
  // is to fill up soon once it stops reading.
  int receiveBuffer = 0;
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
    if (policy_.receiveBuffer > 0)
      setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &policy_.receiveBuffer,
                 sizeof policy_.receiveBuffer);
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
    if (flood_.joinable()) flood_.join();
    close(listener_);
  }
  FakeStation(const FakeStation&) = delete;
  FakeStation& operator=(const FakeStation&) = delete;

  int Port() const { return port_; }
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
  // As SendRaw, but gives up when the client has taken nothing for a second; the bytes that
  // went.
  std::size_t SendRawUntilStuck(const Bytes& wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t sent = 0;
    while (conn_ >= 0 && sent < wire.size()) {
      pollfd p{conn_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0 || (p.revents & POLLOUT) == 0) break;
      const ssize_t n = send(conn_, wire.data() + sent, wire.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  void Hangup() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ >= 0) {
      shutdown(conn_, SHUT_RDWR);  // wakes a flood blocked in send
      close(conn_);
    }
    conn_ = -1;
  }
  bool Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conn_ >= 0;
  }
  // From now on nothing the client sends is taken off the connection.
  void StopReading() { reading_ = false; }

  Bytes Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // Every byte received, telnet and all.
  Bytes Wire() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wire_;
  }
  // The bodies of the COM-PORT-OPTION subnegotiations received, command byte first.
  std::vector<Bytes> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  bool WaitForData(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      if (Data().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The bytes of the flood that went, and whether it has ended (all sent, or the client
  // closed the connection).
  std::size_t Flooded() const { return flooded_; }
  bool FloodEnded() const { return floodEnded_; }

 private:
  void Serve() {
    while (!stop_) {
      std::unique_lock<std::mutex> lock(mutex_);
      const int fd = conn_ >= 0 ? conn_ : listener_;
      lock.unlock();
      if (fd == conn_ && !reading_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      lock.lock();
      if (fd == listener_ && conn_ < 0) {
        conn_ = accept(listener_, nullptr, nullptr);
        lock.unlock();
        Greet();
        continue;
      }
      if (fd != conn_) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = recv(conn_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) wire_.insert(wire_.end(), buffer, buffer + n);
      lock.unlock();
      if (n <= 0) {
        if (n == 0) Hangup();
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) Parse(buffer[i]);
    }
  }

  void Greet() {
    Bytes greeting;
    if (policy_.binary == Policy::Binary::Agree)
      greeting = {IAC, WILL, BINARY, IAC, DO, BINARY};
    else if (policy_.binary == Policy::Binary::Refuse)
      greeting = {IAC, WONT, BINARY, IAC, DONT, BINARY};
    if (policy_.agree) greeting.insert(greeting.end(), {IAC, DO, COMPORT});
    SendRaw(greeting);
  }

  void StartFlood() {
    if (flood_.joinable()) return;
    flood_ = std::thread([this] {
      int fd = -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_ >= 0) fd = dup(conn_);
      }
      const Bytes chunk(64 * 1024, 0x55);
      while (fd >= 0 && flooded_ < policy_.floodAfterData && !stop_) {
        const std::size_t want = std::min(chunk.size(), policy_.floodAfterData - flooded_);
        const ssize_t n = send(fd, chunk.data(), want, MSG_NOSIGNAL);
        if (n <= 0) break;
        flooded_ += static_cast<std::size_t>(n);
      }
      if (fd >= 0) close(fd);
      floodEnded_ = true;
    });
  }

  void Parse(std::uint8_t b) {
    switch (state_) {
      case State::Data:
        if (b == IAC) {
          state_ = State::Iac;
        } else {
          AddData(b);
        }
        break;
      case State::Iac:
        if (b == IAC) {
          AddData(b);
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

  void AddData(std::uint8_t b) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data_.push_back(b);
    }
    if (policy_.floodAfterData > 0) StartFlood();
    if (policy_.stormAfterData) StartStorm();
  }

  void StartStorm() {
    if (flood_.joinable()) return;
    flood_ = std::thread([this] {
      constexpr std::uint8_t NOP = 241;
      // NOTIFY-MODEMSTATE (107) with carrier detect and ring, as a server says a line changed.
      const Bytes noise = {IAC, NOP, IAC, SB, COMPORT, 107, 0xC0, IAC, SE};
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (conn_ < 0) break;
          if (send(conn_, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
            flooded_ += noise.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      floodEnded_ = true;
    });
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
    if (command == 5 && value == 6 && policy_.answerEntry >= 0)
      SendData({static_cast<std::uint8_t>(policy_.answerEntry)});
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
  Bytes wire_;
  std::vector<Bytes> commands_;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  Bytes sb_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::atomic<std::size_t> flooded_{0};
  std::atomic<bool> floodEnded_{false};
  std::thread flood_;
  std::thread thread_;
};

// A loopback port whose listener takes no connection: its backlog is full and never accepted,
// so the kernel drops further SYNs and a connect waits as on an address that never answers.
class BlackholePort {
 public:
  BlackholePort() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 0), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~BlackholePort() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  BlackholePort(const BlackholePort&) = delete;
  BlackholePort& operator=(const BlackholePort&) = delete;

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace plenk::test
