#pragma once
// A device that answers as a traced one did: byte for byte, each answer byte as long after
// the program's last byte (or the opening of the port) as in the trace, silent where the
// trace was silent. It also tells where the program under test departs from the trace: the
// first byte it sends that the trace did not send. plenk-devsim --replay serves it on a
// pseudo-terminal, ReplayPort behind the built-in port ("replay:FILE").

#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "RSCOM/SerialPort.h"
#include "sim/SimTime.h"

namespace plenk {

struct TraceEvent {
  long long us = 0;   // since the port opened
  std::string what;   // open, send, recv, timeout, mark, ...
  std::string args;   // the rest of the line
  unsigned line = 0;  // in the file, from 1
};

struct Trace {
  std::vector<std::pair<std::string, std::string>> header;
  std::vector<TraceEvent> events;
  // The header's value for key, empty when there is none.
  std::string Header(const std::string& key) const;
};

// Empty, with the reason in problem, when the text is not a trace this program reads.
std::optional<Trace> ReadTrace(std::istream& in, std::string* problem);
std::optional<Trace> ReadTraceFile(const std::string& path, std::string* problem);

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

  // The program opened the port: the next opening in the trace is served from here on.
  void Opened(double nowMs);
  // A byte from the program.
  void Receive(std::uint8_t b, double nowMs);
  bool HasOutput() const { return !output_.empty(); }
  double NextOutputAt() const { return output_.front().readyAt; }
  std::uint8_t TakeOutput();

  const std::optional<Departure>& Departed() const { return departure_; }
  // Every byte the trace sent came from the program, and every answer was served.
  bool Finished() const;
  std::uint64_t BytesMatched() const { return sent_; }
  // The device's flash as far as the trace shows it up to where the replay has come: each
  // page as it was last read whole or written (a write once the device answered its end),
  // 0xFF where the trace never showed it. A device whose reads lie shows its lie here.
  std::array<std::uint8_t, 8192> Flash() const;

 private:
  // An answer byte due delayMs after the step before it was met; or a byte the program
  // must send.
  struct Step {
    bool fromProgram;
    std::uint8_t byte;
    double delayMs;
    std::size_t event;  // index into the trace's events
    bool known;         // false: a byte found waiting but never read, its value unknown
  };
  struct Pending {
    double readyAt;
    std::uint8_t byte;
    std::size_t event;
    bool known;
  };
  void BuildSteps(std::size_t openEvent);
  void ServeUntilProgram(double anchorMs);

  Trace trace_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;  // the first step not yet met or scheduled
  std::size_t opens_ = 0;
  std::deque<Pending> output_;
  std::uint64_t sent_ = 0;
  std::size_t lastEvent_ = 0;  // the last event the replay has come to
  std::optional<Departure> departure_;
};

// The replayed device behind the serial-port interface, on the given time, as SimPort is for
// the simulated one. Reads wait as the real port's do.
class ReplayPort : public SerialPort {
 public:
  // The trace is read at the first OpenPort; a trace that cannot be read fails it.
  ReplayPort(std::string path, SimTime& time) : path_(std::move(path)), time_(time) {}
  ReplayPort(Trace trace, SimTime& time) : device_(std::in_place, std::move(trace)), time_(time) {}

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
  std::string path_;
  std::optional<ReplayDevice> device_;
  std::string problem_;
  SimTime& time_;
  bool open_ = false;
  std::uint32_t c_ = 10;
};

}  // namespace plenk
