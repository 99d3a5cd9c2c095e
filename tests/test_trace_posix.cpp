// Traces as a user makes them and as support replays them, process against process: a flash
// against plenk-devsim with each of its faults, traced, then replayed by plenk-devsim
// --replay on a pseudo-terminal and through --port replay:FILE; a changed program caught at
// its first differing byte; a trace cut short by Ctrl-C; what a trace leaves out.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "CliRig.h"
#include "SimRig.h"
#include "image/Sha256.h"
#include "sim/Replay.h"

namespace plenk::test {
namespace {

std::string ThreePages() { return HexLines(0, 160) + EndRecord() + "\r\n"; }

struct DevSimFault {
  const char* name;
  std::vector<std::string> options;
  int status;
};

void PrintTo(const DevSimFault& c, std::ostream* os) { *os << c.name; }

class TracedAgainstDevSim : public ::testing::TestWithParam<DevSimFault> {};

TEST_P(TracedAgainstDevSim, ReplaysToTheSameEnd) {
  const DevSimFault& c = GetParam();
  TempFile file(ThreePages());
  const std::string trace = file.Dir() + "/run.trace", report = file.Dir() + "/report";
  const std::string original = file.Dir() + "/a.bin", replayed = file.Dir() + "/b.bin";
  Outcome traced;
  {
    std::vector<std::string> options = {"--fill", "FF"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    DevSim sim(options, original);
    traced = RunUpdate("flash " + file.Path() + " --port " + sim.Path() + " --trace " + trace, file);
    usleep(100 * 1000);  // the leave is the last byte: let the device take it
  }
  EXPECT_EQ(traced.status, c.status) << traced.err;

  Outcome again;
  {
    DevSim sim({"--replay", trace, "--report", report}, replayed);
    again = RunUpdate("flash " + file.Path() + " --port " + sim.Path(), file);
    usleep(100 * 1000);
  }
  EXPECT_EQ(again.status, traced.status) << again.err;
  EXPECT_EQ(again.out, traced.out) << "the same log rows and result line";
  EXPECT_EQ(ReadAll(replayed), ReadAll(original)) << "the device's flash";
  EXPECT_NE(ReadAll(report).find("finished yes"), std::string::npos) << ReadAll(report);

  const Outcome built = RunUpdate("flash " + file.Path() + " --port replay:" + trace, file);
  EXPECT_EQ(built.status, traced.status) << built.err;
  EXPECT_EQ(built.out, traced.out);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TracedAgainstDevSim,
    ::testing::Values(DevSimFault{"Flip", {"--flip", "5"}, 0},
                      DevSimFault{"Drop", {"--drop", "1:20"}, 0},
                      // The command line reads a page again whose read missed a byte.
                      DevSimFault{"DropInTheFirstRead", {"--drop", "0:20"}, 0},
                      DevSimFault{"Silent", {"--silent-from", "0"}, 2},
                      DevSimFault{"Stuck", {"--stuck", "70"}, 1},
                      DevSimFault{"Extra", {"--extra", "64"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TraceReplay, AChangedProgramIsCaughtAtItsFirstDifferentByte) {
  TempFile file(ThreePages());
  const std::string trace = file.Dir() + "/run.trace", report = file.Dir() + "/report";
  {
    DevSim sim({}, file.Dir() + "/a.bin");
    ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " -p " + sim.Path() + " --trace " + trace, file)
                  .status,
              0);
  }
  // Address 5 differs: the 12th byte sent (CA 00 00 reads page 0, C9 00 00 starts its write).
  TempFile changed(HexLines(0, 5) + Record(5, {0x99}) + "\r\n" + HexLines(6, 154, 0x16) +
                   EndRecord() + "\r\n");
  const std::string expected = "the program departs from the trace at sent byte 12: 99, where "
                               "the trace sent 15";
  {
    DevSim sim({"--replay", trace, "--report", report}, file.Dir() + "/b.bin");
    const Outcome o = RunUpdate("flash -q " + changed.Path() + " -p " + sim.Path(), file);
    EXPECT_EQ(o.status, 1);
  }
  EXPECT_NE(ReadAll(report).find("departed " + expected), std::string::npos) << ReadAll(report);
  const Outcome o = RunUpdate("flash -q " + changed.Path() + " -p replay:" + trace, file);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(expected), std::string::npos) << o.err;
}

TEST(TraceReplay, CtrlCLeavesAWholeReadableTrace) {
  TempFile file(HexLines(0, 64 * 20) + EndRecord() + "\r\n");
  const std::string trace = file.Dir() + "/run.trace";
  DevSim sim({"--pace", "9600"}, file.Dir() + "/a.bin");
  Background run("flash " + file.Path() + " --port " + sim.Path() + " --trace " + trace, file,
                 "run");
  usleep(1500 * 1000);
  kill(run.Pid(), SIGINT);
  EXPECT_EQ(run.Wait().status, 130);
  std::string why;
  const auto read = ReadTraceFile(trace, &why);
  ASSERT_TRUE(read) << why;
  const auto& events = read->events;
  ASSERT_GT(events.size(), 3u);
  EXPECT_EQ(events.back().kind, TraceKind::Close);
  EXPECT_EQ(read->Text(events[events.size() - 2]),
            "mark result Flash Write Error (interrupted by signal 2)");
  EXPECT_EQ(read->Args(events[events.size() - 3]), "leave command sent");
  EXPECT_EQ(read->Text(events[events.size() - 4]), "send CB");
  // Whole lines only: the file ends with its last line's end.
  const std::string text = ReadAll(trace);
  EXPECT_EQ(text.back(), '\n');
}

TEST(TraceReplay, SafeToSendUnlessAskedForMore) {
  TempFile file(ThreePages(), "firmware-7.hex");
  const std::string bytes = ReadAll(file.Path());
  const std::string sha = Sha256Text(Sha256Of(bytes.data(), bytes.size()));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const char* user = getenv("USER");
  DevSim sim({}, file.Dir() + "/a.bin");

  const std::string plain = file.Dir() + "/plain.trace";
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " -p " + sim.Path() + " --trace " + plain, file)
                .status,
            0);
  const std::string text = ReadAll(plain);
  EXPECT_NE(text.find("\nfile firmware-7.hex sha256 " + sha + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nport serial\n"), std::string::npos);
  EXPECT_EQ(text.find(file.Dir()), std::string::npos) << "no folder";
  EXPECT_EQ(text.find(sim.Path()), std::string::npos) << "no device name";
  EXPECT_EQ(text.find("\nhost "), std::string::npos);
  if (std::string(host).size() >= 4) {
    EXPECT_EQ(text.find(host), std::string::npos);
  }
  if (user != nullptr && std::string(user).size() >= 4) {
    EXPECT_EQ(text.find(user), std::string::npos);
  }

  const std::string more = file.Dir() + "/more.trace";
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " -p " + sim.Path() + " --trace " + more +
                          " --trace-host",
                      file)
                .status,
            0);
  const std::string hosted = ReadAll(more);
  EXPECT_NE(hosted.find("\nhost " + std::string(host) + "\n"), std::string::npos) << hosted;
  EXPECT_NE(hosted.find("\nport " + sim.Path() + "\n"), std::string::npos);
}

TEST(TraceReplay, OneFilePerPort) {
  TempFile file(ThreePages());
  const std::string a = file.Dir() + "/a.bin", b = file.Dir() + "/b.bin";
  const Outcome o = RunUpdate("flash -q " + file.Path() + " -p sim:" + a + " -p sim:" + b +
                                  " --trace " + file.Dir() + "/{port}.trace",
                              file);
  EXPECT_EQ(o.status, 0) << o.err;
  for (const std::string& flash : {a, b}) {
    std::string name = "sim:" + flash;
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') ch = '_';
    name.erase(0, name.find_first_not_of('_'));
    std::string why;
    EXPECT_TRUE(ReadTraceFile(file.Dir() + "/" + name + ".trace", &why)) << name << ": " << why;
  }
  const Outcome refused = RunUpdate("flash -q " + file.Path() + " -p sim:" + a + " -p sim:" + b +
                                        " --trace " + file.Dir() + "/one.trace",
                                    file);
  EXPECT_EQ(refused.status, 64);
  EXPECT_NE(refused.err.find("with several ports, --trace needs {port} in its name or a folder"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace plenk::test
