// Traces and their replay on virtual time: what a trace holds, that a replayed run is the
// traced run again (every port event, the log, the result, the time, the flash) for every
// fault the simulated device can script, where a changed program departs, and the traces
// kept in tests/traces replayed as fixtures.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "PlenkUpdateU/MemoLog.h"
#include "TestPaths.h"
#include "shell/PortSetup.h"
#include "PlenkUpdateU/TransferLog.h"
#include "RSCOM/TracingPort.h"
#include "SimRig.h"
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
};

// A flash through a tracing port in front of any port on virtual time, with the run's
// steps as marks, as the command line does it.
RunSeen TracedFlash(SerialPort& port, VirtualClock& clock, const std::string& hexPath,
                    const std::string& tracePath) {
  TracingPort line(port);
  line.SetTimeSource([&clock] { return clock.NowMs(); });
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
  seen.result = RunFlash(boot, image, log, [&](auto&) { return hexPath; }, options);
  seen.ms = clock.NowMs() - t0;
  seen.log = text.Text();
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
  for (const auto& e : trace.events) events.push_back(e.what + " " + e.args);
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
  EXPECT_EQ(trace.events.front().what + " " + trace.events.front().args, "open 9600,N,8,1 ok");
  EXPECT_EQ(trace.events.back().what, "close");
  long long last = 0;
  for (const auto& e : trace.events) {
    EXPECT_GE(e.us, last) << "line " << e.line;
    last = e.us;
  }
  auto find = [&](const std::string& what, const std::string& args) {
    for (const auto& e : trace.events)
      if (e.what == what && e.args == args) return &e;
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
    if (e.what == "timeout") timeouts.push_back(&e);
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[0]->args, "301");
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
    if (e.what == "send" && ++sends == 12) {
      EXPECT_EQ(e.line, d.traceLine);
    }
  }
  EXPECT_EQ(replay.Problem(),
            "the program departs from the trace at sent byte 12: 99, where the trace sent 15 "
            "(line " + std::to_string(d.traceLine) + " of the trace)");
}

TEST(Replay, RefusesWhatIsNoTraceOfItsVersion) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"", "it is empty"},
      {"hello\n", "it is not a Plenk trace (no 'plenk-trace N' line)"},
      {"plenk-trace 2\n", "it is version 2; this program reads version 1"},
      {"plenk-trace 1\n        10 send 1G\n", "line 2: '1G' is not a byte"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::string why;
    EXPECT_FALSE(ReadTrace(in, &why)) << c.text;
    EXPECT_EQ(why, c.problem);
  }
  VirtualClock clock;
  ReplayPort port("/nonexistent/x.trace", clock);
  EXPECT_FALSE(port.OpenPort(Mode));
  EXPECT_EQ(port.Problem(), "cannot replay the trace /nonexistent/x.trace: it does not open");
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
      if (e.what == "mark" && e.args.rfind("result", 0) != 0) {
        std::string text = e.args;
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
