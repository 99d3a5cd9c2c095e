#pragma once
// A serial port that hangs off another machine: "rfc2217://HOST:PORT", a telnet connection to
// a serial server (ser2net) that sets the line with the COM-PORT-OPTION (RFC 2217). The same
// operations as the local backends; only this backend and the local ones are platform code
// (POSIX sockets; there is no Windows build of it).

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "RSCOM/Rfc2217Codec.h"

namespace plenk {

class Rfc2217Port {
 public:
  enum class State { None, Open, Failed };

  // How long an opening waits for the connection, and then for the server's agreement and
  // its replies to the line settings.
  static constexpr std::chrono::milliseconds ConnectTimeout{5000};
  static constexpr std::chrono::milliseconds OpenReplyTimeout{1000};
  // How long a change of DTR, RTS or break waits for its acknowledgement. A line that is not
  // acknowledged in time is one the device cannot set (a pseudo-terminal has no modem lines);
  // later changes of it are sent without waiting.
  static constexpr std::chrono::milliseconds AckTimeout{50};

  Rfc2217Port() = default;
  Rfc2217Port(const Rfc2217Port&) = delete;
  Rfc2217Port& operator=(const Rfc2217Port&) = delete;
  ~Rfc2217Port();

  // Closes whatever was open, connects to url and sets the line from the settings at the end
  // of the mode text ("…:9600,N,8,1"). True when the server accepted them; a refused
  // configuration leaves the connection open and held.
  bool OpenDevice(const std::string& url, const std::string& modeText);
  void Close();
  void SetTimeouts(std::uint32_t c);
  void SendByte(std::uint8_t b);
  int ReadByte();
  bool InputWaiting();
  void SetDtr(bool on);
  void SetRts(bool on);
  void SetTxd(bool on);
  // The last line change was acknowledged by the station.
  bool LineTook() const { return lineTook_; }

  State GetState() const { return state_; }
  // Why the last opening failed or the configuration was refused, or why the connection went
  // away; empty while neither happened.
  std::string Problem() const { return problem_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool Connect(const rfc2217::Endpoint& endpoint);
  bool Configure(const std::string& modeText);
  void SetLine(rfc2217::Setting line, std::uint8_t control);
  bool AwaitReplies(const std::array<unsigned, static_cast<int>(rfc2217::Setting::Count)>& before,
                    std::initializer_list<rfc2217::Setting> settings, Clock::time_point deadline);
  // Sends what the codec holds; waits for room until the deadline.
  void Flush(Clock::time_point deadline);
  // Takes in what the socket holds without waiting. True when anything came.
  bool Drain();
  // Drain, waiting until something comes or the deadline passes. True when anything came.
  bool Pump(Clock::time_point deadline);
  // Acknowledges what has come without TCP's usual delay.
  void AckAtOnce();
  void MarkGone(const std::string& why);
  std::string ServerWords() const;

  State state_ = State::None;
  int fd_ = -1;
  std::unique_ptr<rfc2217::Codec> codec_;
  std::uint32_t c_ = 10;
  bool gone_ = false;
  bool lineTook_ = false;
  std::array<bool, static_cast<int>(rfc2217::Setting::Count)> unanswered_{};
  std::string problem_;
};

}  // namespace plenk
