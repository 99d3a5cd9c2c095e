// Traces as a user makes them and as support replays them, process against process: a flash
// against plenk-devsim with each of its faults, traced, then replayed by plenk-devsim
// --replay on a pseudo-terminal and through --port replay:FILE; a changed program caught at
// its first differing byte; a trace cut short by Ctrl-C; what a trace leaves out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CliRig.h"
#include "SimRig.h"
#include "RSCOM/TracingPort.h"
#include "image/Sha256.h"
#include "sim/Replay.h"
#include "sim/VirtualClock.h"

namespace plenk::test {
namespace {

std::string ThreePages() { return HexLines(0, 160) + EndRecord() + "\r\n"; }

// Waits until the file is there (a paced device saves its flash after each page write).
bool WaitForFile(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

nlohmann::json LastJson(const std::string& out) { return nlohmann::json::parse(LastLine(out)); }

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
    // The trace has ended: plenk-devsim writes its report and ends without being stopped.
    EXPECT_TRUE(sim.EndsWithin(20)) << "the replay still waits after its trace ended";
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
                      // The command line reads a page again whose read missed a byte: page
                      // 0x80's first read (pages 0 and 0x40, set in full, are only read back).
                      DevSimFault{"DropInTheFirstRead", {"--drop", "2:20"}, 0},
                      DevSimFault{"Silent", {"--silent-from", "0"}, 2},
                      DevSimFault{"Stuck", {"--stuck", "70"}, 1},
                      // The stray byte is dropped before the read is asked again.
                      DevSimFault{"Extra", {"--extra", "64"}, 0}),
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
  // Address 5 differs: the 9th byte sent (C9 00 00 starts page 0's write; the file sets the
  // page in full, so it is not read first).
  TempFile changed(HexLines(0, 5) + Record(5, {0x99}) + "\r\n" + HexLines(6, 154, 0x16) +
                   EndRecord() + "\r\n");
  const std::string expected = "the program departs from the trace at sent byte 9: 99, where "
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

TEST(TraceReplay, CtrlCLeavesAWholeTraceThatReplaysAsStopped) {
  TempFile file(HexLines(0, 64 * 20) + EndRecord() + "\r\n");
  const std::string trace = file.Dir() + "/run.trace";
  DevSim sim({"--pace", "9600"}, file.Dir() + "/a.bin");
  Background run("flash " + file.Path() + " --port " + sim.Path() + " --trace " + trace, file,
                 "run");
  ASSERT_TRUE(WaitForFile(file.Dir() + "/a.bin")) << "the first page written";
  kill(run.Pid(), SIGINT);
  const Outcome live = run.Wait();
  EXPECT_EQ(live.status, 130);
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
  EXPECT_NE(text.find(" stop 2\n"), std::string::npos);

  // The replay asks for the same stop where the run saw it: the same log, the same end.
  const Outcome again = RunUpdate("flash " + file.Path() + " -p replay:" + trace, file);
  EXPECT_EQ(again.status, 130) << again.err;
  EXPECT_EQ(again.out, live.out);
  EXPECT_NE(again.err.find("interrupted by signal 2: the run ended between two commands"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(again.err.find("departs"), std::string::npos) << again.err;
}

// A device that goes away mid-run (its adapter unplugged: reads fail with EIO) replays as
// the same failure with the same words and status, as fast as the run ended: not as a
// device that fell silent, read by read.
TEST(TraceReplay, AVanishedDeviceReplaysAsGone) {
  TempFile file(HexLines(0, 64 * 20) + EndRecord() + "\r\n");
  const std::string trace = file.Dir() + "/run.trace";
  Outcome live;
  {
    DevSim sim({"--pace", "9600"}, file.Dir() + "/a.bin");
    Background run("flash --json " + file.Path() + " --port " + sim.Path() + " --trace " + trace,
                   file, "run");
    ASSERT_TRUE(WaitForFile(file.Dir() + "/a.bin"));
    kill(sim.Pid(), SIGKILL);
    live = run.Wait();
  }
  const std::string gone = "the device went away during the run (Input/output error)";
  EXPECT_EQ(live.status, 1) << live.err;
  EXPECT_NE(live.err.find(gone), std::string::npos) << live.err;
  EXPECT_NE(ReadAll(trace).find(" error " + gone + "\n"), std::string::npos);

  const Outcome again =
      RunUpdate("flash --json " + file.Path() + " -p replay:" + trace + " --trace " +
                    file.Dir() + "/again.trace",
                file);
  EXPECT_EQ(again.status, live.status) << again.err;
  EXPECT_NE(again.err.find(gone), std::string::npos) << again.err;
  const auto l = LastJson(live.out), a = LastJson(again.out);
  EXPECT_EQ(a["result"], l["result"]);
  EXPECT_EQ(a["pages_written"], l["pages_written"]);
  EXPECT_EQ(a["device_silent"], l["device_silent"]);
  // No read after the failure waited for anything: not 300 ms a read.
  std::string why;
  const auto replayed = ReadTraceFile(file.Dir() + "/again.trace", &why);
  ASSERT_TRUE(replayed) << why;
  long long failedAt = -1;
  for (const auto& e : replayed->events) {
    if (e.kind == TraceKind::Error) failedAt = e.us;
    if (failedAt >= 0 && e.kind == TraceKind::Timeout) {
      EXPECT_LT(e.us - failedAt, 100000) << "line " << e.line;
    }
  }
  EXPECT_GE(failedAt, 0);

  // plenk-devsim hangs its terminal up where the traced port failed: the same words again.
  DevSim desksim({"--replay", trace}, file.Dir() + "/b.bin");
  const Outcome desk = RunUpdate("flash -q " + file.Path() + " -p " + desksim.Path(), file);
  EXPECT_EQ(desk.status, live.status) << desk.err;
  EXPECT_NE(desk.err.find(gone), std::string::npos) << desk.err;
}

// A trace that is damaged, cut short, endless or far too long is refused with the reason
// before any device is touched or file written; never blamed on the program or the device.
TEST(TraceReplay, ADamagedTraceIsRefusedBeforeTheReplay) {
  TempFile file(ThreePages());
  const std::string good = file.Dir() + "/good.trace";
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " -p sim:" + file.Dir() + "/s.bin --trace " + good,
                      file)
                .status,
            0);
  const std::string text = ReadAll(good);
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(file.Dir() + "/" + name, std::ios::binary) << content;
    return file.Dir() + "/" + name;
  };
  std::string misspelt = text;
  misspelt.replace(misspelt.find(" send C9"), 8, " sned C9");
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {write("misspelt.trace", misspelt), "unknown event 'sned'"},
      {write("cut.trace", text.substr(0, text.size() / 2)), "it is cut short"},
      {write("header.trace", text.substr(0, text.find("\n#") + 1)),
       "it is cut short: it holds no event after its header"},
      {"/dev/zero", "it is not a Plenk trace"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunUpdate("flash " + file.Path() + " -p replay:" + c.path + " --trace " +
                                    file.Dir() + "/new.trace",
                                file);
    EXPECT_EQ(o.status, 3) << c.path << ": " << o.err;
    EXPECT_NE(o.err.find("cannot replay the trace " + c.path + ": "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.problem), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(file.Dir() + "/new.trace")) << "nothing written";
  }
  // plenk-devsim says only the problem, not its usage.
  const std::string cmd = std::string(DevsimExe) + " --replay " + file.Dir() + "/misspelt.trace 2>" +
                          file.Dir() + "/devsim.err";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 65);
  const std::string err = ReadAll(file.Dir() + "/devsim.err");
  EXPECT_NE(err.find("unknown event 'sned'"), std::string::npos) << err;
  EXPECT_EQ(err.find("Usage"), std::string::npos) << err;

  // Another command, or another file, is said at once; the replay then departs.
  TempFile other(HexLines(0, 160, 0x44) + EndRecord() + "\r\n");
  const Outcome verify = RunUpdate("verify " + file.Path() + " -p replay:" + good, file);
  EXPECT_NE(verify.err.find("the trace is of a run of 'flash', this is 'verify'"),
            std::string::npos)
      << verify.err;
  const Outcome changed = RunUpdate("flash " + other.Path() + " -p replay:" + good, file);
  EXPECT_NE(changed.err.find("the trace is of a run with another file"), std::string::npos)
      << changed.err;
  EXPECT_LT(changed.err.find("another file"), changed.err.find("departs")) << changed.err;
}

// Memory stays within a few times a trace's own size, the largest a trace may be included;
// a larger one is refused without a byte read, and a gigabyte (sparse here) takes no time.
TEST(TraceFile, MemoryStaysWithinAFewTimesTheTrace) {
  TempFile file("");
  {
    const std::string huge = file.Dir() + "/huge.trace";
    std::ofstream(huge) << "plenk-trace 1\n";
    std::filesystem::resize_file(huge, 1ull << 30);
    std::string why;
    EXPECT_FALSE(ReadTraceFile(huge, &why));
    EXPECT_EQ(why, "it is 1024 MiB long, far longer than any session's trace (at most 64 MiB); "
                   "it is refused unread");
    std::filesystem::remove(huge);
  }
  const std::string path = file.Dir() + "/large.trace";
  std::size_t size = 0;
  {
    // The shortest lines a trace can hold: the most events for its size.
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (int i = 0; i < 100000; ++i) block += "0 send CA\n";
    out << "plenk-trace 1\n0 open 9600,N,8,1 ok\n";
    for (int i = 0; i < 60; ++i) out << block;
    out << "0 close\n";
    out.flush();
    size = static_cast<std::size_t>(out.tellp());
  }
  ASSERT_GT(size, 50u << 20);
  ASSERT_LE(size, MaxTraceBytes);
  // The peak from here on, on Linux 4.0 and later.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKiB("VmRSS");
  std::string why;
  auto trace = ReadTraceFile(path, &why);
  ASSERT_TRUE(trace) << why;
  EXPECT_EQ(trace->events.size(), 6000002u);
  // And replayed: the steps of its one opening beside it.
  VirtualClock clock;
  ReplayPort port(std::move(*trace), clock);
  EXPECT_TRUE(port.OpenPort("COM1:9600,N,8,1"));
  port.SendByte(0xCA);
  EXPECT_EQ(port.Problem(), "");
  const long peak = StatusKiB("VmHWM");
  ASSERT_GT(before, 0);
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's red zones around every allocation are its own, not the reader's.
  constexpr double Times = 6.0;
#else
  constexpr double Times = 4.0;
#endif
  EXPECT_LT(static_cast<double>(peak - before) * 1024, Times * static_cast<double>(size))
      << "peak " << peak << " KiB, before " << before << " KiB, trace " << (size >> 10) << " KiB";
}

// A trace that cannot be written whole is said, on standard error and in --json; the run's
// result stays the device's. A file that takes nothing stops the command before any device.
TEST(TraceReplay, ALostTraceIsSaid) {
  TempFile file(ThreePages());
  const std::string flash = file.Dir() + "/s.bin";
  const Outcome full =
      RunUpdate("flash --json " + file.Path() + " -p sim:" + flash + " --trace /dev/full", file);
  EXPECT_EQ(full.status, 64);
  EXPECT_NE(full.err.find("the trace /dev/full is not a regular file"), std::string::npos)
      << full.err;
  EXPECT_FALSE(std::filesystem::exists(flash)) << "no device touched";

  // A size limit the device's flash file (8 KiB) stays within and a 20 pages' trace does not.
  TempFile pages(HexLines(0, 64 * 20) + EndRecord() + "\r\n");
  const std::string trace = file.Dir() + "/limited.trace";
  const std::string cmd = "ulimit -f 32; exec " + std::string(UpdateExe) + " flash --json " +
                          pages.Path() + " --no-record -p sim:" + flash + " --trace " + trace +
                          " >" + file.Dir() + "/out 2>" + file.Dir() + "/err";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "the device's result";
  const std::string err = ReadAll(file.Dir() + "/err");
  EXPECT_NE(err.find("the trace " + trace + " could not be written whole (File too large)"),
            std::string::npos)
      << err;
  const auto json = LastJson(ReadAll(file.Dir() + "/out"));
  EXPECT_EQ(json["result"], "Flash Write OK  ");
  EXPECT_EQ(json["trace"]["file"], trace);
  EXPECT_EQ(json["trace"]["kept"], false);
  EXPECT_EQ(json["trace"]["why"], "File too large");
  EXPECT_LE(ReadAll(trace).size(), 32u << 10);

  const Outcome kept =
      RunUpdate("flash --json " + file.Path() + " -p sim:" + flash + " --trace " + trace, file);
  EXPECT_EQ(LastJson(kept.out)["trace"], nlohmann::json({{"file", trace}, {"kept", true}}));
}

// Two commands never write one trace: the second is refused before its device is touched and
// the first one's trace stays whole. A pipe is refused at once, not waited on for a reader.
TEST(TraceReplay, TwoCommandsNeverShareATraceAndAPipeIsNoTrace) {
  TempFile file(HexLines(0, 64 * 20) + EndRecord() + "\r\n");
  const std::string trace = file.Dir() + "/same.trace";
  DevSim sim({"--pace", "9600"}, file.Dir() + "/a.bin");
  Background first("flash -q " + file.Path() + " --port " + sim.Path() + " --trace " + trace, file,
                   "first");
  ASSERT_TRUE(WaitForFile(file.Dir() + "/a.bin")) << "the first command is writing its trace";
  const Outcome second = RunUpdate("flash -q " + file.Path() + " -p sim:" + file.Dir() +
                                       "/b.bin --trace " + trace,
                                   file);
  EXPECT_EQ(second.status, 64);
  EXPECT_NE(second.err.find("cannot write the trace " + trace + ": another command is writing it"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(std::filesystem::exists(file.Dir() + "/b.bin")) << "its device untouched";
  EXPECT_EQ(first.Wait().status, 0);
  std::string why;
  EXPECT_TRUE(ReadTraceFile(trace, &why)) << why;

  const std::string pipe = file.Dir() + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const Outcome piped =
      RunUpdate("flash -q " + file.Path() + " -p sim:" + file.Dir() + "/b.bin --trace " + pipe, file);
  EXPECT_EQ(piped.status, 64);
  EXPECT_NE(piped.err.find("the trace " + pipe + " is not a regular file"), std::string::npos)
      << piped.err;
}

// What the header says: the command as run, what it reads or writes by name only.
TEST(TraceReplay, TheHeaderSaysWhatTheRunWas) {
  TempFile file(ThreePages());
  const std::string flash = "sim:" + file.Dir() + "/s.bin";
  ASSERT_EQ(RunUpdate("read -q " + file.Dir() + "/back.hex -p " + flash + " --trace " +
                          file.Dir() + "/read.trace",
                      file)
                .status,
            0);
  std::string why;
  auto read = ReadTraceFile(file.Dir() + "/read.trace", &why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->Header("command"), "read");
  EXPECT_EQ(read->Header("output"), "back.hex");
  EXPECT_EQ(read->Header("file"), "");
  EXPECT_EQ(ReadAll(file.Dir() + "/read.trace").find(file.Dir()), std::string::npos);

  ASSERT_EQ(RunUpdate("erase -q -p " + flash + " --trace " + file.Dir() + "/erase.trace", file)
                .status,
            0);
  auto erase = ReadTraceFile(file.Dir() + "/erase.trace", &why);
  ASSERT_TRUE(erase) << why;
  EXPECT_EQ(erase->Header("command"), "erase");
  EXPECT_EQ(erase->Header("file"), "");
  EXPECT_EQ(erase->Header("port"), "simulated");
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

TEST(TraceReplay, OneFilePerPortInAFolderMadeForThem) {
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
  // Ports whose names map to one file name still get a file each, in a folder made for them.
  const std::string c = file.Dir() + "/x.y", d = file.Dir() + "/x_y";
  const Outcome same = RunUpdate("flash -q " + file.Path() + " -p sim:" + c + " -p sim:" + d +
                                     " --trace " + file.Dir() + "/new/{port}.trace",
                                 file);
  EXPECT_EQ(same.status, 0) << same.err;
  std::string stem = "sim:" + d;
  for (char& ch : stem)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') ch = '_';
  stem.erase(0, stem.find_first_not_of('_'));
  for (const std::string& name : {stem + ".trace", stem + "-2.trace"}) {
    std::string why;
    const auto t = ReadTraceFile(file.Dir() + "/new/" + name, &why);
    EXPECT_TRUE(t) << name << ": " << why;
  }
  EXPECT_NE(same.err.find("its trace goes to " + file.Dir() + "/new/" + stem + "-2.trace"),
            std::string::npos)
      << same.err;
  // A command refused for one port's trace name leaves every other trace as it was.
  const std::string kept = file.Dir() + "/new/" + stem + ".trace";
  const std::string before = ReadAll(kept);
  const Outcome tooLong = RunUpdate("flash -q " + file.Path() + " -p sim:" + d + " -p sim:" +
                                        file.Dir() + "/" + std::string(300, 'L') + " --trace " +
                                        file.Dir() + "/new/{port}.trace",
                                    file);
  EXPECT_EQ(tooLong.status, 64) << tooLong.err;
  EXPECT_NE(tooLong.err.find("File name too long"), std::string::npos) << tooLong.err;
  EXPECT_EQ(ReadAll(kept), before);
  const Outcome empty = RunUpdate("flash -q " + file.Path() + " -p sim:" + a + " --trace ''", file);
  EXPECT_EQ(empty.status, 64) << empty.err;
  EXPECT_NE(empty.err.find("--trace needs a value"), std::string::npos) << empty.err;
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
