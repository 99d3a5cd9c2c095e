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

struct addrinfo;

namespace plenk {

class Rfc2217Port {
 public:
  enum class State { None, Open, Failed };

  // How long a whole opening may take: the name look-up, the connection, the server's
  // agreement and its replies to the line settings. The replies get at most OpenReplyTimeout
  // of it. A stop request (ProcessStop) ends an opening at once.
  static constexpr std::chrono::milliseconds ConnectTimeout{5000};
  static constexpr std::chrono::milliseconds OpenReplyTimeout{1000};
  // What may wait to go out before the station counts as one that takes no data.
  static constexpr std::size_t MaxPendingBytes = 64 * 1024;

  // getaddrinfo's shape; a look-up runs on a thread of its own, so one that never answers
  // is left behind when the opening's time is up. Its result is freed with freeaddrinfo.
  using Resolver = int (*)(const char* host, const char* service, const addrinfo* hints,
                           addrinfo** result);
  // How long a change of DTR, RTS or break waits for its acknowledgement. A line that is not
  // acknowledged in time is one the device cannot set (a pseudo-terminal has no modem lines);
  // later changes of it are sent without waiting.
  static constexpr std::chrono::milliseconds AckTimeout{50};

  // resolve: the system's getaddrinfo when null; tests hand in one that never answers.
  explicit Rfc2217Port(Resolver resolve = nullptr);
  Rfc2217Port(const Rfc2217Port&) = delete;
  Rfc2217Port& operator=(const Rfc2217Port&) = delete;
  ~Rfc2217Port();

  // Closes whatever was open, connects to url and sets the line from the settings at the end
  // of the mode text ("…:9600,N,8,1"). True when the server accepted them; a refused
  // configuration leaves the connection open and held. A server that does not pass 8-bit
  // data (no binary mode both ways) is not kept.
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
  // away or was ended as a line fault (a flood, a broken telnet stream, a station that takes
  // no data within the write time-out); empty while none of these happened. After a line
  // fault every read fails at once and nothing is sent.
  std::string Problem() const { return problem_; }

 private:
  using Clock = std::chrono::steady_clock;

  enum class Wait { Ready, TimedOut, Gone, Interrupted };

  // Waits until fd is ready for events or the deadline has passed; while opening, a stop
  // request ends the wait as well.
  Wait WaitFor(int fd, short events, Clock::time_point deadline) const;
  // The addresses of the endpoint, or null with problem_ said.
  addrinfo* Resolve(const rfc2217::Endpoint& endpoint, Clock::time_point deadline);
  bool Connect(const rfc2217::Endpoint& endpoint, Clock::time_point deadline);
  bool Configure(const std::string& modeText);
  void SetLine(rfc2217::Setting line, std::uint8_t control);
  bool AwaitReplies(const std::array<unsigned, static_cast<int>(rfc2217::Setting::Count)>& before,
                    std::initializer_list<rfc2217::Setting> settings, Clock::time_point deadline);
  // Sends what the codec holds; waits for room until the deadline. True when all has gone.
  bool Flush(Clock::time_point deadline);
  // Flush within the write time-out; what cannot go by then ends the connection.
  void FlushOrFault();
  // Flush without waiting; more than MaxPendingBytes left over ends the connection. False
  // when it has ended.
  bool FlushAnswers();
  // Takes in what the socket holds without waiting. True when anything came.
  bool Drain();
  // Drain, waiting until something comes or the deadline passes. True when anything came.
  bool Pump(Clock::time_point deadline);
  // Acknowledges what has come without TCP's usual delay.
  void AckAtOnce();
  void MarkGone(const std::string& why);
  // Ends the connection for a fault of the line: nothing more is read or sent.
  void MarkFault(const std::string& why);
  // Takes over a fault the codec found in what came.
  void CheckCodec();
  std::string ServerWords() const;

  Resolver resolve_;
  State state_ = State::None;
  int fd_ = -1;
  bool opening_ = false;
  bool interrupted_ = false;
  bool faulted_ = false;
  Clock::time_point openDeadline_ = Clock::time_point::max();
  std::unique_ptr<rfc2217::Codec> codec_;
  std::uint32_t c_ = 10;
  bool gone_ = false;
  bool lineTook_ = false;
  bool heard_ = false;  // the station has sent anything at all since the connection opened
  std::array<bool, static_cast<int>(rfc2217::Setting::Count)> unanswered_{};
  std::string problem_;
};

}  // namespace plenk
