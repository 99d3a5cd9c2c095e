#pragma once
// A device that answers as a traced one did: byte for byte, each answer byte as long after
// the program's last byte (or the opening of the port) as in the trace, silent where the
// trace was silent, gone where the traced port failed, and a stop asked for where the traced
// run was asked to stop. It also tells where the program under test departs from the trace:
// the first byte it sends that the trace did not send. plenk-devsim --replay serves it on a
// pseudo-terminal, ReplayPort behind the built-in port ("replay:FILE").

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RSCOM/SerialPort.h"
#include "RSCOM/StopRequest.h"
#include "sim/SimTime.h"
#include "sim/TraceFile.h"

namespace plenk {

// The first byte the program sent that the trace did not send there.
struct Departure {
  std::uint64_t position = 0;  // of the byte among those the program sent, from 1
  int sent = 0;
  int expected = -1;      // what the trace sent there; -1: the trace sent nothing more
  unsigned traceLine = 0;  // of the trace's byte; 0 when there is none
  std::string Text() const;
};

class ReplayDevice {
 public:
  explicit ReplayDevice(Trace trace);

  // What the device does next, when its time has come.
  struct Output {
    enum class Kind { Byte, Gone, Stop } kind = Kind::Byte;
    std::uint8_t byte = 0;
    std::string why;  // Gone: the traced port's failure, as the system said it
    int signal = 0;   // Stop: the signal that asked (-1: none)
  };

  // The program opened the port: the next opening in the trace is served from here on.
  // False when the traced opening failed; why then says what the system said.
  bool Opened(double nowMs, std::string* why = nullptr);
  // A byte from the program. departs false: a byte the trace did not send there ends the
  // replay without being the program's departure (its leave after a stop asked at the desk).
  void Receive(std::uint8_t b, double nowMs, bool departs = true);
  bool Left() const { return left_; }
  bool HasOutput() const { return !output_.empty(); }
  double NextOutputAt() const { return output_.front().readyAt; }
  Output TakeOutput();
  Output::Kind Peek() const { return KindOf(output_.front().event); }

  const std::optional<Departure>& Departed() const { return departure_; }
  // Every byte the trace sent came from the program, and every answer was served.
  bool Finished() const;
  // Finished, and no opening of the port the trace holds is left to serve: the trace has ended.
  bool Ended() const;
  std::uint64_t BytesMatched() const { return sent_; }
  const Trace& Traced() const { return trace_; }
  // The device's flash as far as the trace shows it up to where the replay has come: each
  // page as it was last read whole or written (a write once the device answered its end),
  // 0xFF where the trace never showed it. A device whose reads lie shows its lie here.
  std::array<std::uint8_t, 8192> Flash() const;

 private:
  // A byte the program must send (a send event), or what the device does once the program's
  // byte before it was met: an answer byte (recv; waiting, for a byte found waiting but never
  // read, its value unknown), a failure of the port (error), a stop request (stop). Due as
  // long after that byte as timeEvent was after it in the trace. Eight bytes a step, so that
  // the largest trace's steps stay a fraction of it.
  struct Step {
    std::uint32_t event;      // index into the trace's events
    std::uint32_t timeEvent;  // whose time it is due at
  };
  struct Pending {
    double readyAt;
    std::uint32_t event;
  };
  bool FromProgram(const Step& s) const { return trace_.events[s.event].kind == TraceKind::Send; }
  Output::Kind KindOf(std::uint32_t event) const;
  void BuildSteps(std::size_t openEvent);
  void ServeUntilProgram(double anchorMs);

  Trace trace_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;  // the first step not yet met or scheduled
  std::size_t opens_ = 0;
  long long anchorUs_ = 0;  // the trace's time of the program's byte last met, or the open
  std::deque<Pending> output_;
  std::uint64_t sent_ = 0;
  std::size_t lastEvent_ = 0;  // the last event the replay has come to
  std::optional<Departure> departure_;
  bool left_ = false;
};

// The replayed device behind the serial-port interface, on the given time, as SimPort is for
// the simulated one. Reads wait as the real port's do.
class ReplayPort : public SerialPort {
 public:
  // The trace is read by Load or at the first OpenPort; a trace that cannot be read fails it.
  ReplayPort(std::string path, SimTime& time) : path_(std::move(path)), time_(time) {}
  ReplayPort(Trace trace, SimTime& time) : device_(std::in_place, std::move(trace)), time_(time) {}

  // The stop that the trace's stop requests raise, and that ends the reading of the trace.
  void SetStop(StopRequest* stop) { stop_ = stop; }
  // Reads the trace now, unless it was read. False, with Problem() saying why, when it is
  // not a whole trace or a stop ended its reading.
  bool Load();
  // The trace being replayed; null until it was read.
  const Trace* Loaded() const { return device_ ? &device_->Traced() : nullptr; }

  bool OpenPort(const std::string& modeText) override;
  void SetTimeouts(std::uint32_t c) override { c_ = c; }
  void SendByte(std::uint8_t b) override;
  int ReadByte() override;
  bool InputWaiting() override;
  void SetDtr(bool) override {}
  void SetRts(bool) override {}
  void SetTxd(bool) override {}
  // Why the trace did not load, or where the program departed from it.
  std::string Problem() const override;

  const ReplayDevice* Device() const { return device_ ? &*device_ : nullptr; }

 private:
  // Does what the trace holds beside bytes once its turn has come: a stop the traced run was
  // asked for, as soon as everything before it came to pass (the run looks for a stop only
  // between its commands, so it waits for no time); a port failure once its time has come.
  void ServeDue();

  std::string path_;
  std::optional<ReplayDevice> device_;
  std::string problem_;
  std::string gone_;  // the traced port's failure, once the replay has come to it
  SimTime& time_;
  StopRequest* stop_ = nullptr;
  bool stopServed_ = false;  // the stop asked for is the trace's
  bool open_ = false;
  std::uint32_t c_ = 10;
};

}  // namespace plenk
