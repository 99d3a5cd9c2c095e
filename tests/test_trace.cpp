// Traces and their replay on virtual time: what a trace holds, that a replayed run is the
// traced run again (every port event, the log, the result, the time, the flash) for every
// fault the simulated device can script, where a changed program departs, and the traces
// kept in tests/traces replayed as fixtures.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "PlenkUpdateU/MemoLog.h"
#include "TestPaths.h"
#include "shell/PortSetup.h"
#include "PlenkUpdateU/TransferLog.h"
#include "RSCOM/TracingPort.h"
#include "SimRig.h"
#include "cli/Tracing.h"
#include "image/Sha256.h"
#include "procedures/Procedures.h"
#include "sim/Replay.h"

namespace plenk::test {
namespace {

const std::string Mode = "COM1:9600,N,8,1";
constexpr unsigned FileBytes = 160;  // three pages, the last one partly

std::string ThreePages(std::uint8_t seed = 0x10) {
  return HexLines(0, FileBytes, seed) + EndRecord() + "\r\n";
}

struct RunSeen {
  RunResult result;
  std::string log;
  double ms;  // from the opening of the port to the end of the run
  RunReport report;
  std::string problem;  // the port's, after the run
};

// A flash through a tracing port in front of any port on virtual time, with the run's
// steps as marks, as the command line does it; stop, when given, is the run's and traced.
RunSeen TracedFlash(SerialPort& port, VirtualClock& clock, const std::string& hexPath,
                    const std::string& tracePath, StopRequest* stop = nullptr) {
  TracingPort line(port);
  line.SetTimeSource([&clock] { return clock.NowMs(); });
  line.WatchStop(stop);
  EXPECT_TRUE(line.StartTrace(tracePath, {{"command", "flash"}}, nullptr));
  const double t0 = clock.NowMs();
  OpenAndSetUp(line, clock, Mode);
  DeviceImage image;
  Bootloader boot(line, clock, image);
  boot.SetTrace([&line](double, const std::string& step) { line.Mark(step); });
  TextLog text;
  MemoLog log(text);
  RunSeen seen{};
  RunOptions options;
  options.report = &seen.report;
  options.stop = stop;
  seen.result = RunFlash(boot, image, log, [&](auto&) { return hexPath; }, options);
  seen.ms = clock.NowMs() - t0;
  seen.log = text.Text();
  seen.problem = line.Problem();
  line.Mark("result " + text.Lines().back());
  line.EndTrace();
  return seen;
}

Trace Load(const std::string& path) {
  std::string why;
  auto trace = ReadTraceFile(path, &why);
  EXPECT_TRUE(trace) << why;
  return trace ? *trace : Trace{};
}

// The events without their times: what a replay must give again.
std::vector<std::string> Events(const Trace& trace) {
  std::vector<std::string> events;
  for (const auto& e : trace.events) events.push_back(trace.Text(e));
  return events;
}

TEST(Trace, HoldsEveryPortEventInOrderWithItsTime) {
  TempFile file(ThreePages());
  const std::string path = file.Dir() + "/run.trace";
  VirtualClock clock;
  SimDevice device;
  device.SetByteMs(10000.0 / 9600);
  device.Faults().silentFromAnswer = 100;  // dies in page 0's write: reads time out
  SimPort port(device, clock);
  TracedFlash(port, clock, file.Path(), path);

  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "plenk-trace 1");
  const Trace trace = Load(path);
  EXPECT_EQ(trace.Header("command"), "flash");
  ASSERT_GT(trace.events.size(), 100u);
  EXPECT_EQ(trace.Text(trace.events.front()), "open 9600,N,8,1 ok");
  EXPECT_EQ(trace.Text(trace.events.back()), "close");
  long long last = 0;
  for (const auto& e : trace.events) {
    EXPECT_GE(e.us, last) << "line " << e.line;
    last = e.us;
  }
  auto find = [&](const std::string& what, const std::string& args) {
    for (const auto& e : trace.events)
      if (trace.Text(e) == what + " " + args) return &e;
    return static_cast<const TraceEvent*>(nullptr);
  };
  // The entry sequence on the lines, each change with whether it took.
  for (const auto& [what, args] : std::vector<std::pair<std::string, std::string>>{
           {"rts", "0 ok"}, {"rts", "1 ok"}, {"dtr", "1 ok"}, {"break", "1 ok"}, {"break", "0 ok"}})
    EXPECT_TRUE(find(what, args)) << what << " " << args;
  EXPECT_TRUE(find("timeouts", "300"));
  // The entry answer comes when the read after the 710 ms of the entry sequence takes it.
  const TraceEvent* answer = find("recv", "69");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->us, 710000);
  EXPECT_TRUE(find("mark", "entry sequence played; answer 69 (boot loader)"));
  EXPECT_TRUE(find("mark", "page 0000 read"));
  EXPECT_TRUE(find("mark", "page 0000 written (attempt 1)") == nullptr)
      << "the boot loader's own step text has no attempt; the command line adds it";
  EXPECT_TRUE(find("mark", "page 0000 written"));
  EXPECT_TRUE(find("mark", "leave command sent"));
  EXPECT_TRUE(find("mark", "result Flash Write Error"));
  // A read that got nothing says so, with its time-out, and takes that long: one in the write
  // where the answers stopped, one for the read-back's first byte, then the run ends.
  std::vector<const TraceEvent*> timeouts;
  for (const auto& e : trace.events)
    if (e.kind == TraceKind::Timeout) timeouts.push_back(&e);
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_EQ(trace.Args(*timeouts[0]), "301");
  EXPECT_GE(static_cast<double>(timeouts[1]->us - timeouts[0]->us), 301000 - 1);
  EXPECT_TRUE(find("mark", "page 0000 write: its answers stopped"));
}

struct RoundTrip {
  const char* name;
  std::function<void(SimFaults&)> fault;
  RunResult result;
  // The trace can only know the flash the device showed: false where its reads lie.
  bool flashShown = true;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class Replayed : public ::testing::TestWithParam<RoundTrip> {};

// The traced run against the faulty device and its replay are the same run.
TEST_P(Replayed, IsTheTracedRunAgain) {
  const RoundTrip& c = GetParam();
  TempFile file(ThreePages());
  const std::string traced = file.Dir() + "/traced.trace", again = file.Dir() + "/again.trace";

  VirtualClock clock;
  SimDevice device;
  device.Flash().fill(0xFF);
  device.SetByteMs(10000.0 / 9600);
  c.fault(device.Faults());
  SimPort simPort(device, clock);
  const RunSeen first = TracedFlash(simPort, clock, file.Path(), traced);
  EXPECT_EQ(first.result, c.result) << first.log;

  VirtualClock clock2;
  ReplayPort replay(Load(traced), clock2);
  const RunSeen second = TracedFlash(replay, clock2, file.Path(), again);
  EXPECT_EQ(second.result, first.result);
  EXPECT_EQ(second.log, first.log);
  EXPECT_EQ(second.report.retries, first.report.retries);
  EXPECT_EQ(second.report.deviceSilent, first.report.deviceSilent);
  EXPECT_NEAR(second.ms, first.ms, 2.0) << "the traced delays, time-outs and silences";
  EXPECT_EQ(Events(Load(again)), Events(Load(traced)));
  ASSERT_TRUE(replay.Device());
  EXPECT_TRUE(replay.Device()->Finished());
  EXPECT_EQ(replay.Problem(), "");
  // The flash as the trace shows it is the device's, on the pages the run saw whole.
  const auto shown = replay.Device()->Flash();
  if (!c.flashShown) return;
  for (unsigned a = 0; a < 3 * 64; ++a) {
    if (shown[a] != 0xFF || device.Flash()[a] == 0xFF) {
      EXPECT_EQ(shown[a], device.Flash()[a]) << "address " << a;
    }
  }
  if (c.result == RunResult::Ok) {
    EXPECT_EQ(shown, device.Flash());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Replayed,
    ::testing::Values(
        RoundTrip{"Clean", [](SimFaults&) {}, RunResult::Ok},
        RoundTrip{"FlipOnce", [](SimFaults& f) { f.flipReadBack = SimFaults::Flip{3, 1}; },
                  RunResult::Ok},
        RoundTrip{"FlipAlways", [](SimFaults& f) { f.flipReadBack = SimFaults::Flip{3, -1}; },
                  RunResult::Failed, false},
        RoundTrip{"DropInFirstRead", [](SimFaults& f) { f.drops.push_back({0, 10}); },
                  RunResult::Failed},
        RoundTrip{"DropInReadBack", [](SimFaults& f) { f.drops.push_back({1, 64}); },
                  RunResult::Ok},
        RoundTrip{"SilentFromTheStart", [](SimFaults& f) { f.silentFromAnswer = 0; },
                  RunResult::BootError},
        RoundTrip{"SilentInAWrite", [](SimFaults& f) { f.silentFromAnswer = 300; },
                  RunResult::Failed},
        RoundTrip{"Stuck", [](SimFaults& f) { f.stuckCells.push_back(70); }, RunResult::Failed},
        RoundTrip{"ExtraInARead", [](SimFaults& f) { f.extraAfterAnswer.push_back(64); },
                  RunResult::Failed},
        // The late byte is dropped before the next attempt, which then goes in step.
        RoundTrip{"ExtraInAWrite", [](SimFaults& f) { f.extraAfterAnswer.push_back(100); },
                  RunResult::Ok},
        RoundTrip{"Corrupt", [](SimFaults& f) { f.corruptions.push_back({0, 5}); },
                  RunResult::Ok}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replay, TellsTheFirstByteAChangedProgramSends) {
  TempFile file(ThreePages());
  const std::string traced = file.Dir() + "/traced.trace";
  VirtualClock clock;
  SimDevice device;
  device.Flash().fill(0xFF);
  SimPort simPort(device, clock);
  ASSERT_EQ(TracedFlash(simPort, clock, file.Path(), traced).result, RunResult::Ok);

  // One byte of the file differs: address 5, the 12th byte sent (page 0's read is CA 00 00,
  // its write C9 00 00 and then the data).
  TempFile other(HexLines(0, 5) + Record(5, {0x99}) + "\r\n" +
                 HexLines(6, FileBytes - 6, 0x16) + EndRecord() + "\r\n");
  VirtualClock clock2;
  ReplayPort replay(Load(traced), clock2);
  const RunSeen seen = TracedFlash(replay, clock2, other.Path(), other.Dir() + "/x.trace");
  EXPECT_EQ(seen.result, RunResult::Failed) << "the replayed device falls silent at the departure";
  ASSERT_TRUE(replay.Device() && replay.Device()->Departed());
  const Departure& d = *replay.Device()->Departed();
  EXPECT_EQ(d.position, 12u);
  EXPECT_EQ(d.sent, 0x99);
  EXPECT_EQ(d.expected, 0x15);
  const Trace trace = Load(traced);
  unsigned sends = 0;
  for (const auto& e : trace.events) {
    if (e.kind == TraceKind::Send && ++sends == 12) {
      EXPECT_EQ(e.line, d.traceLine);
    }
  }
  EXPECT_EQ(replay.Problem(),
            "the program departs from the trace at sent byte 12: 99, where the trace sent 15 "
            "(line " + std::to_string(d.traceLine) + " of the trace)");
}

// A port in front of another that does what a test scripts: an opening that takes its time
// (a network station's connection) or fails, a device that goes away at a read or a write
// (every read and write after it fails at once, as on an unplugged adapter), and a stop asked
// for just before a byte is sent (a Ctrl-C).
struct Script {
  double openMs = 0;
  std::string openProblem = {};  // not empty: the opening fails with this
  int goneAtRead = -1;      // counted from 0 over the port's life
  int goneAtSend = -1;
  int stopAtSend = -1;
  StopRequest* stop = nullptr;
};

const std::string GoneWords = "the device went away during the run (Input/output error)";

class ScriptedPort : public SerialPort {
 public:
  ScriptedPort(SerialPort& inner, VirtualClock& clock, Script script)
      : inner_(inner), clock_(clock), script_(std::move(script)) {}
  bool OpenPort(const std::string& mode) override {
    clock_.PassUntil(clock_.NowMs() + script_.openMs);
    if (!script_.openProblem.empty()) return false;
    return inner_.OpenPort(mode);
  }
  void SetTimeouts(std::uint32_t c) override { inner_.SetTimeouts(c); }
  void SendByte(std::uint8_t b) override {
    if (sends_ == script_.stopAtSend && script_.stop != nullptr) script_.stop->Request(2);
    if (sends_++ == script_.goneAtSend) gone_ = true;
    if (!gone_) inner_.SendByte(b);
  }
  int ReadByte() override {
    if (reads_++ == script_.goneAtRead) gone_ = true;
    const double before = clock_.NowMs();
    const int b = gone_ ? -1 : inner_.ReadByte();
    if (b < 0) {
      ++failedReads;
      waitedMs += clock_.NowMs() - before;
    }
    return b;
  }
  bool InputWaiting() override { return !gone_ && inner_.InputWaiting(); }
  void SetDtr(bool on) override { inner_.SetDtr(on); }
  void SetRts(bool on) override { inner_.SetRts(on); }
  void SetTxd(bool on) override { inner_.SetTxd(on); }
  std::string Problem() const override {
    if (!script_.openProblem.empty()) return script_.openProblem;
    return gone_ ? GoneWords : inner_.Problem();
  }

  unsigned failedReads = 0;  // reads that got nothing
  double waitedMs = 0;       // and the time they took

 private:
  SerialPort& inner_;
  VirtualClock& clock_;
  Script script_;
  int reads_ = 0, sends_ = 0;
  bool gone_ = false;
};

// The planted fault this catches: the trace's clock started before the port's opening, so
// that every time was shifted by however long the opening took.
TEST(Trace, TimesCountFromThePortsOpening) {
  TempFile file(ThreePages());
  VirtualClock clock;
  SimDevice device;
  SimPort simPort(device, clock);
  ScriptedPort slow(simPort, clock, Script{.openMs = 1500});
  TracedFlash(slow, clock, file.Path(), file.Dir() + "/run.trace");
  const Trace trace = Load(file.Dir() + "/run.trace");
  ASSERT_FALSE(trace.events.empty());
  EXPECT_EQ(trace.Text(trace.events.front()), "open 9600,N,8,1 ok");
  EXPECT_EQ(trace.events.front().us, 0);
  for (const auto& e : trace.events) {
    if (e.kind == TraceKind::Recv) {
      EXPECT_EQ(e.us, 710000) << "the entry answer, after the 710 ms of the entry sequence";
      break;
    }
  }
}

// The planted fault this catches: the replayed port waiting out every time-out again after
// the program departed from the trace. Past the departure it answers nothing at once.
TEST(Replay, AChangedProgramsRunEndsAtItsDeparture) {
  TempFile file(ThreePages());
  const std::string traced = file.Dir() + "/traced.trace";
  VirtualClock clock;
  SimDevice device;
  SimPort simPort(device, clock);
  ASSERT_EQ(TracedFlash(simPort, clock, file.Path(), traced).result, RunResult::Ok);

  TempFile other(HexLines(0, 5) + Record(5, {0x99}) + "\r\n" +
                 HexLines(6, FileBytes - 6, 0x16) + EndRecord() + "\r\n");
  VirtualClock clock2;
  ReplayPort replay(Load(traced), clock2);
  ScriptedPort reads(replay, clock2, Script{});
  const RunSeen seen = TracedFlash(reads, clock2, other.Path(), other.Dir() + "/x.trace");
  EXPECT_EQ(seen.result, RunResult::Failed);
  ASSERT_TRUE(replay.Device()->Departed());
  EXPECT_GT(reads.failedReads, 0u);
  EXPECT_EQ(reads.waitedMs, 0.0) << "over " << reads.failedReads << " reads that got nothing";
}

struct PortFailure {
  const char* name;
  Script script;
  RunResult result;
  const char* problem;
};

void PrintTo(const PortFailure& c, std::ostream* os) { *os << c.name; }

class PortFails : public ::testing::TestWithParam<PortFailure> {};

// A port that failed in the traced run fails in the replay at the same point, with the
// system's words and as fast as it did: not as a device that fell silent, read by read.
TEST_P(PortFails, ReplaysAsTheSameFailure) {
  const PortFailure& c = GetParam();
  TempFile file(ThreePages());
  const std::string traced = file.Dir() + "/traced.trace", again = file.Dir() + "/again.trace";
  VirtualClock clock;
  SimDevice device;
  device.Flash().fill(0xFF);
  device.SetByteMs(10000.0 / 9600);
  SimPort simPort(device, clock);
  ScriptedPort port(simPort, clock, c.script);
  const RunSeen first = TracedFlash(port, clock, file.Path(), traced);
  EXPECT_EQ(first.result, c.result) << first.log;
  EXPECT_EQ(first.problem, c.problem);
  const Trace trace = Load(traced);
  std::vector<std::string> errors;
  for (const auto& e : trace.events)
    if (e.kind == TraceKind::Error) errors.push_back(trace.Args(e));
  EXPECT_EQ(errors, std::vector<std::string>{c.problem}) << "once, when it happened";

  VirtualClock clock2;
  ReplayPort replay(trace, clock2);
  const RunSeen second = TracedFlash(replay, clock2, file.Path(), again);
  EXPECT_EQ(second.result, first.result);
  EXPECT_EQ(second.log, first.log);
  EXPECT_EQ(second.problem, c.problem);
  EXPECT_EQ(second.report.deviceSilent, first.report.deviceSilent);
  EXPECT_NEAR(second.ms, first.ms, 2.0);
  EXPECT_EQ(Events(Load(again)), Events(trace));
  EXPECT_TRUE(replay.Device()->Finished());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortFails,
    ::testing::Values(
        PortFailure{"GoneInARead", Script{.goneAtRead = 40}, RunResult::Failed, GoneWords.c_str()},
        PortFailure{"GoneInAWrite", Script{.goneAtSend = 30}, RunResult::Failed, GoneWords.c_str()},
        PortFailure{"GoneAtTheEntry", Script{.goneAtRead = 0}, RunResult::BootError, GoneWords.c_str()},
        PortFailure{"Busy", Script{.openProblem = "busy: another program has it open"}, RunResult::BootError,
                    "busy: another program has it open"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run stopped by a Ctrl-C replays as stopped at the same command boundary: the same log,
// result and signal, every traced byte met.
TEST(Replay, AsksForTheTracedStopAgain) {
  TempFile file(ThreePages());
  const std::string traced = file.Dir() + "/traced.trace", again = file.Dir() + "/again.trace";
  VirtualClock clock;
  SimDevice device;
  device.Flash().fill(0xFF);
  device.SetByteMs(10000.0 / 9600);
  SimPort simPort(device, clock);
  StopRequest stop;
  // In page 1's write: the run ends after it, with the leave command.
  ScriptedPort port(simPort, clock, Script{.stopAtSend = 80, .stop = &stop});
  const RunSeen first = TracedFlash(port, clock, file.Path(), traced, &stop);
  ASSERT_EQ(first.result, RunResult::Interrupted) << first.log;
  EXPECT_EQ(first.report.stopSignal, 2);
  const Trace trace = Load(traced);
  EXPECT_EQ(std::count_if(trace.events.begin(), trace.events.end(),
                          [&](const TraceEvent& e) { return trace.Text(e) == "stop 2"; }),
            1);

  VirtualClock clock2;
  StopRequest stop2;
  ReplayPort replay(trace, clock2);
  replay.SetStop(&stop2);
  const RunSeen second = TracedFlash(replay, clock2, file.Path(), again, &stop2);
  EXPECT_EQ(second.result, RunResult::Interrupted);
  EXPECT_EQ(second.report.stopSignal, 2);
  EXPECT_EQ(second.log, first.log);
  EXPECT_NEAR(second.ms, first.ms, 2.0);
  EXPECT_EQ(Events(Load(again)), Events(trace));
  EXPECT_TRUE(replay.Device()->Finished()) << replay.Problem();
}

// A stop asked for during a replay (a Ctrl-C at the desk) ends the run with its leave command,
// which is no departure of the program from the trace.
TEST(Replay, AStopAtTheDeskIsNoDeparture) {
  TempFile file(ThreePages());
  const std::string traced = file.Dir() + "/traced.trace";
  VirtualClock clock;
  SimDevice device;
  SimPort simPort(device, clock);
  ASSERT_EQ(TracedFlash(simPort, clock, file.Path(), traced).result, RunResult::Ok);

  VirtualClock clock2;
  StopRequest stop;
  ReplayPort replay(Load(traced), clock2);
  replay.SetStop(&stop);
  ScriptedPort port(replay, clock2, Script{.stopAtSend = 80, .stop = &stop});
  const RunSeen seen = TracedFlash(port, clock2, file.Path(), file.Dir() + "/x.trace", &stop);
  EXPECT_EQ(seen.result, RunResult::Interrupted);
  EXPECT_FALSE(replay.Device()->Departed());
  EXPECT_EQ(replay.Problem(), "");
}

// Whatever the tracing port writes, the reader takes: values with control bytes escaped and
// cut long before a line's limit.
TEST(TraceFile, EveryTraceWrittenIsRead) {
  TempFile file("");
  const std::string path = file.Dir() + "/names.trace";
  VirtualClock clock;
  SimDevice device;
  SimPort simPort(device, clock);
  TracingPort line(simPort);
  line.SetTimeSource([&clock] { return clock.NowMs(); });
  const std::string hostile = std::string(5000, '\x01') + "\033]2;PWNED\a\n" + std::string(30000, 'x');
  ASSERT_TRUE(line.StartTrace(path, {{"command", "flash"}, {"port", hostile}}, nullptr));
  line.OpenPort(Mode);
  line.Mark(hostile);
  line.EndTrace();
  std::string why;
  const auto trace = ReadTraceFile(path, &why);
  ASSERT_TRUE(trace) << why;
  EXPECT_EQ(trace->Header("port").substr(0, 8), "\\x01\\x01");
  EXPECT_LT(trace->Header("port").size(), MaxTraceLine);
}

// A trace that is not whole and well-formed is refused with its line before anything is
// replayed: never taken for a program or a device that departs.
TEST(TraceFile, RefusesADamagedTraceWithItsLine) {
  const std::string head = "plenk-trace 1\nprogram plenk-update 1.0\ncommand flash\n# note\n";
  const std::string open = "         0 open 9600,N,8,1 ok\n";
  const std::string body = open + "        10 send CA\n        20 recv 69\n";
  const std::string close = "        30 close\n";
  const struct {
    const char* name;
    std::string text;
    std::string problem;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"no trace", "hello\n", "it is not a Plenk trace (no 'plenk-trace N' line)"},
      {"a later version", "plenk-trace 2\n", "it is version 2; this program reads version 1"},
      {"header only", head, "it is cut short: it holds no event after its header"},
      {"no close", head + body, "it is cut short: it ends at line 7 without the port's close"},
      {"cut mid-line", head + body + "        30 clo",
       "it is cut short in line 8 (no line end)"},
      {"cut after 40 bytes", (head + body + close).substr(0, 40),
       "it is cut short in line 3 (no line end)"},
      {"unknown header", head + "colour blue\n" + body + close, "line 5: unknown header 'colour'"},
      {"a header among the events", head + body + "command verify\n" + close,
       "line 8: a header line after the events"},
      {"a header twice", head + "command verify\n" + body + close,
       "line 5: a second 'command' line"},
      {"unknown event", head + open + "        10 sned C9\n" + close,
       "line 6: unknown event 'sned'"},
      {"not a byte", head + open + "        10 send 1G\n" + close,
       "line 6: 'send 1G' is not a well-formed send event"},
      {"no byte", head + open + "        10 recv\n" + close,
       "line 6: 'recv' is not a well-formed recv event"},
      {"a close with words", head + open + "        10 close now\n",
       "line 6: 'close now' is not a well-formed close event"},
      {"an open neither ok nor failed", head + "         0 open 9600,N,8,1 maybe\n" + close,
       "line 5: 'open 9600,N,8,1 maybe' is not a well-formed open event"},
      {"a line change without its outcome", head + open + "        10 rts 1\n" + close,
       "line 6: 'rts 1' is not a well-formed rts event"},
      {"a time-out in words", head + open + "        10 timeout long\n" + close,
       "line 6: 'timeout long' is not a well-formed timeout event"},
      {"a stop without its signal", head + open + "        10 stop\n" + close,
       "line 6: 'stop' is not a well-formed stop event"},
      {"negative time", head + open + "-5000 recv 69\n" + close,
       "line 6: a time cannot be negative"},
      {"time going back", head + body + "        15 send CA\n" + close,
       "line 8: its time 15 is before the one of the event before"},
      {"time out of range", head + open + "9999999999999999999 recv 69\n" + close,
       "line 6: its time is out of range"},
      {"no space after the time", head + open + "        10send CA\n" + close,
       "line 6: an event needs a time, one space and its name"},
      {"an event before the open", head + "        10 send CA\n" + body + close,
       "line 5: an event before the port was opened"},
      {"an event after the close", head + body + close + "        40 send CB\n",
       "line 9: an event after the port was closed"},
      {"an open without a close", head + body + open + close,
       "line 8: the port opened again without its close"},
      {"an empty line", head + open + "\n" + close, "line 6: it is empty"},
      {"a control byte", head + open + "        10 mark \033]2;PWNED\a\n" + close,
       "line 6: it holds a control byte (\\x1B)"},
      {"random bytes after the header", head + std::string("\x93\x01\xfe\x7f\x10zz\n", 8) + close,
       "line 5: it holds a control byte (\\x01)"},
      {"a long bad value, cut", head + open + "        10 " + std::string(5000, 'x') + "\n",
       "line 6: unknown event 'xxxxxxxxxxxxxxxxxxxx…'"},
      {"a line longer than any trace's", head + std::string(20000, 'y') + "\n",
       "line 5 is longer than 16 KiB; no trace's line is"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::string why;
    EXPECT_FALSE(ReadTrace(in, &why)) << c.name;
    EXPECT_EQ(why, c.problem) << c.name;
  }
  // The whole one is read, each event with its line.
  std::istringstream whole(head + body + "        25 error the device went away\n" +
                           "        26 stop 2\n" + close);
  std::string why;
  const auto trace = ReadTrace(whole, &why);
  ASSERT_TRUE(trace) << why;
  EXPECT_EQ(trace->Header("command"), "flash");
  ASSERT_EQ(trace->events.size(), 6u);
  EXPECT_EQ(trace->Text(trace->events[1]), "send CA");
  EXPECT_EQ(trace->events[1].line, 6u);
  EXPECT_EQ(trace->Text(trace->events[3]), "error the device went away");

  VirtualClock clock;
  ReplayPort port("/nonexistent/x.trace", clock);
  EXPECT_FALSE(port.OpenPort(Mode));
  EXPECT_EQ(port.Problem(), "cannot replay the trace /nonexistent/x.trace: it does not open (No such file or directory)");
}

TEST(TraceFile, PrintsWhatATraceSaysSafely) {
  const struct {
    std::string text;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"plain words", 60, "plain words"},
      {"\033]2;PWNED\a\033[2J", 60, "\\x1B]2;PWNED\\x07\\x1B[2J"},
      {std::string("a\0b", 3), 60, "a\\x00b"},
      {"Grüße, 日本", 60, "Grüße, 日本"},
      {"\xff\xfe no UTF-8 \xc3", 60, "\\xFF\\xFE no UTF-8 \\xC3"},
      {"\xc2\x9b" "31m", 60, "\\xC2\\x9B31m"},  // a C1 control (CSI) in UTF-8
      {std::string(10 << 20, 'v'), 8, "vvvvvvvv…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.text, c.max), c.shown);
}

// Lines of a valid trace's events, forever: what an endless or enormous trace brings.
class EndlessTrace : public std::streambuf {
 public:
  std::size_t Given() const { return given_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (given_ == 0) {
      text_ = "plenk-trace 1\n         0 open 9600,N,8,1 ok\n";
    } else {
      text_.clear();
      while (text_.size() < 4096) text_ += "        10 send CA\n";
    }
    given_ += text_.size();
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string text_;
  std::size_t given_ = 0;
};

// Memory is bounded whatever the trace: an endless one is refused at the size no session's
// trace reaches, and a stop ends its reading at once.
TEST(TraceFile, AnEndlessTraceIsRefusedAndAStopEndsItsReading) {
  {
    EndlessTrace endless;
    std::istream in(&endless);
    std::string why;
    EXPECT_FALSE(ReadTrace(in, &why, {}, 1 << 20));
    EXPECT_EQ(why, "it is longer than 1 MiB, far longer than any session's trace; it is refused "
                   "unread");
    EXPECT_LT(endless.Given(), (1u << 20) + (128u << 10));
  }
  {
    EndlessTrace endless;
    std::istream in(&endless);
    std::string why;
    EXPECT_FALSE(ReadTrace(in, &why, [&] { return endless.Given() > (256u << 10); }));
    EXPECT_EQ(why, TraceReadInterrupted);
    EXPECT_LT(endless.Given(), (256u << 10) + (128u << 10));
  }
}

// Two ports never share a trace, whatever their names map to.
TEST(TraceNames, EveryPortGetsItsOwnFile) {
  std::set<std::string> taken;
  EXPECT_EQ(TracePath("col/{port}.trace", "/dev/ttyUSB0", taken), "col/dev_ttyUSB0.trace");
  EXPECT_EQ(TracePath("col/{port}.trace", "dev_ttyUSB0", taken), "col/dev_ttyUSB0-2.trace");
  EXPECT_EQ(TracePath("col/{port}.trace", "dev:ttyUSB0", taken), "col/dev_ttyUSB0-3.trace");
  EXPECT_EQ(TracePath("col/./{port}.trace", "COM1", taken), "col/./COM1.trace");
  EXPECT_EQ(TracePath("col/{port}.trace", "COM1", taken), "col/COM1-2.trace");
  EXPECT_EQ(TracePath("traces/", "COM2", taken), "traces/COM2.trace");
  EXPECT_EQ(TracePath("traces/", "COM2", taken), "traces/COM2-2.trace");
}

// What a mark or an error line copies from outside keeps no name: each stands as its kind,
// only where it stands whole.
TEST(TraceNames, MarksAndErrorsKeepNamesOut) {
  const TracingPort::Names names = {{"/dev/pts/2", "port"}, {"bench-7", "host"},
                                    {"/dev/pts", "port"},   {"1000", "user"},
                                    {"x", "user"},          {"/home/anna", "home"},
                                    {"/home/anna/units", "port"}};
  const struct {
    const char* text;
    const char* kept;
  } cases[] = {
      {"unit 5 (given 2026-01-02 to /dev/pts/2 on bench-7, its flash OK)",
       "unit 5 (given 2026-01-02 to <port> on <host>, its flash OK)"},
      {"to /dev/pts/20 on bench-77", "to <port>/20 on bench-77"},
      {"page 1000 read by x", "page 1000 read by x"},
      {"cannot make its lock file /home/anna/units/a.bin.lock", "cannot make its lock file <port>/a.bin.lock"},
      {"the pool p in /home/anna/runs.sqlite", "the pool p in <home>/runs.sqlite"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutNames(c.text, names), c.kept) << c.text;

  // Through the port: a mark, a mark's own names, and the port's error.
  TempFile trace("");
  SimDevice device;
  VirtualClock clock;
  SimPort sim(device, clock);
  TracingPort line(sim);
  line.KeepOut("bench-7", "host");
  ASSERT_TRUE(line.StartTrace(trace.Path(), {{"command", "flash"}}, nullptr));
  line.Mark("held on bench-7 at /dev/ttyUSB3", {{"/dev/ttyUSB3", "port"}});
  line.EndTrace();
  std::ifstream in(trace.Path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("mark held on <host> at <port>"), std::string::npos) << text;
}

// Traces recorded by plenk-update against plenk-devsim with a fault, kept as fixtures.
struct Fixture {
  const char* trace;
  RunResult result;
  unsigned retries;
  bool deviceSilent;
  const char* lastRow;  // the log's last line
};

void PrintTo(const Fixture& c, std::ostream* os) { *os << c.trace; }

class Fixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(Fixtures, ReplayAsRecorded) {
  const Fixture& c = GetParam();
  const std::string dir = std::string(SourceDir) + "/tests/traces/";
  const Trace trace = Load(dir + c.trace);
  const std::string hex = dir + "two_pages.hex";
  std::ifstream in(hex, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(trace.Header("file"),
            "two_pages.hex sha256 " + Sha256Text(Sha256Of(bytes.data(), bytes.size())));

  VirtualClock clock;
  ReplayPort replay(trace, clock);
  TempFile dirFile("");
  const RunSeen seen = TracedFlash(replay, clock, hex, dirFile.Dir() + "/again.trace");
  EXPECT_EQ(seen.result, c.result) << seen.log;
  EXPECT_EQ(seen.report.retries, c.retries);
  EXPECT_EQ(seen.report.deviceSilent, c.deviceSilent);
  EXPECT_EQ(seen.log.substr(seen.log.rfind("\r\n", seen.log.size() - 3) + 2), c.lastRow);
  ASSERT_TRUE(replay.Device());
  EXPECT_TRUE(replay.Device()->Finished()) << replay.Problem();
  // The run's own marks, as the command line wrote them, come again.
  auto marks = [](const Trace& t) {
    std::vector<std::string> m;
    for (const auto& e : t.events)
      if (e.kind == TraceKind::Mark && t.Args(e).rfind("result", 0) != 0) {
        std::string text = t.Args(e);
        const auto attempt = text.find(" (attempt");
        m.push_back(text.substr(0, attempt));
      }
    return m;
  };
  EXPECT_EQ(marks(Load(dirFile.Dir() + "/again.trace")), marks(trace));
}

INSTANTIATE_TEST_SUITE_P(
    Traces, Fixtures,
    ::testing::Values(Fixture{"read_back_flip.trace", RunResult::Ok, 1, false, "Flash Write OK  "},
                      Fixture{"lost_byte.trace", RunResult::Failed, 0, false, "Flash Write Error"},
                      Fixture{"silent_device.trace", RunResult::Failed, 0, true,
                              "Flash Write Error"}),
    [](const auto& info) {
      std::string name = info.param.trace;
      name = name.substr(0, name.find('.'));
      name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
      return name;
    });

}  // namespace
}  // namespace plenk::test
