#pragma once
// A trace of everything that crosses a port: a decorator over the serial-port interface that
// writes each event with its time since the port opened, so that a failed exchange can travel
// to support and be replayed there (plenk-devsim --replay, --port replay:FILE).
//
// The format is line-oriented text, version 1:
//   plenk-trace 1                      always the first line
//   KEY VALUE                          header lines: program, command, file, port, host
//   # ...                              comments
//   MICROSECONDS EVENT [ARGUMENTS]     one event per line, in order
// The events: open SETTINGS ok|failed, close, timeouts C, send XX, recv XX (a byte a read
// got, at the time the read returned), timeout MS (a read that got nothing within MS),
// waiting yes|no (whether a byte was waiting unread), rts|dtr|break 1|0 ok|failed,
// error TEXT (the port failed: an open, a read or a write, in the system's words), stop N
// (a stop was asked for, by signal N; -1 without one) and mark TEXT (the run's own steps:
// entry, page reads and writes, leave, result). A value's control bytes are written as \xNN,
// so that no line holds one.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "RSCOM/SerialPort.h"
#include "RSCOM/StopRequest.h"

namespace plenk {

inline constexpr const char* TraceMagic = "plenk-trace";
inline constexpr int TraceVersion = 1;

class TracingPort : public SerialPort {
 public:
  // Milliseconds on any clock that nobody resets; the steady clock unless tests say otherwise.
  using TimeSource = std::function<double()>;

  explicit TracingPort(SerialPort& inner) : inner_(inner) {}
  ~TracingPort() override { EndTrace(); }
  TracingPort(const TracingPort&) = delete;
  TracingPort& operator=(const TracingPort&) = delete;

  // From now on every event goes into the file at path, after the first line and the header
  // lines given as (key, value), which are written at once. False, with the reason in
  // problem, when they cannot be written (a full disk, a missing folder).
  bool StartTrace(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& header,
                  std::string* problem);
  bool Tracing() const { return file_ != nullptr; }
  void SetTimeSource(TimeSource now) { now_ = std::move(now); }
  // A request to stop goes into the trace as the event before the first one after it.
  void WatchStop(const StopRequest* stop) { stop_ = stop; }
  // Why the trace could not be written whole (the system's words); empty while it is whole.
  // Once a write failed nothing more is kept, and the file is not a whole trace.
  const std::string& Lost() const { return lost_; }
  // A name that no mark or error line is to hold (a device, a machine, a user, a folder): the
  // messages those lines copy come from everywhere, so each is written there as <kind>. Names
  // shorter than two characters or all digits are taken as no name (they would eat numbers).
  using Names = std::vector<std::pair<std::string, std::string>>;  // (name, kind)
  void KeepOut(const std::string& name, const std::string& kind);
  // A step of the run, in the trace between the port's events; named: names this text holds
  // beside the ones kept out.
  void Mark(const std::string& text, const Names& named = {});
  // Writes the close of a port still open, everything buffered, and ends the file.
  void EndTrace();
  // Writes out what is buffered so far.
  void Flush();

  bool OpenPort(const std::string& modeText) override;
  void SetTimeouts(std::uint32_t c) override;
  void SendByte(std::uint8_t b) override;
  int ReadByte() override;
  bool InputWaiting() override;
  void SetDtr(bool on) override;
  void SetRts(bool on) override;
  void SetTxd(bool on) override;
  std::string Problem() const override { return inner_.Problem(); }
  bool LineTook() const override { return inner_.LineTook(); }

 private:
  double NowMs() const;
  void Event(const char* what, const std::string& arguments = {});
  void Event(const char* what, const char* arguments);
  void Write(const char* what, const char* arguments);
  void StopEvent();
  void Line(const char* name, bool on);
  // An error event when the port has a problem it did not have at the last look.
  void NoteProblem();
  void Lose(int error);

  SerialPort& inner_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  TimeSource now_;
  const StopRequest* stop_ = nullptr;
  bool stopTraced_ = false;
  std::string problem_;  // the port's problem as last traced
  Names keptOut_;
  std::string lost_;
  double openedAt_ = 0;
  bool open_ = false;
  std::uint32_t c_ = 10;
};

// text on one trace line: control bytes as \xNN.
std::string TraceValue(const std::string& text);

// text with each name written as <kind>, the longest names first, and only where the name
// stands whole (not inside a longer word or number).
std::string WithoutNames(std::string text, TracingPort::Names names);

// "9600,N,8,1" of "COM1:9600,N,8,1" (or of a network name's mode text): the line settings,
// without the name of the port.
std::string LineSettings(const std::string& modeText);

}  // namespace plenk
