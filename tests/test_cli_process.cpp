// The command line as people use it, process against process: interrupted by signals, piped
// into a reader that goes away, started with closed descriptors, on the user's own terminal,
// in every form of its arguments, refused for every reason, on several devices at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CliRig.h"
#include "SimRig.h"

namespace plenk::test {
namespace {

constexpr std::uint8_t Fill = 0xA5;
const std::string Exe = UpdateExe;

// count pages of data from address 0, each byte a function of its address.
std::string Pages(unsigned count, std::uint8_t seed = 0x10) {
  return HexLines(0, 64 * count, seed) + EndRecord() + "\r\n";
}

std::uint8_t PageByte(unsigned address, std::uint8_t seed = 0x10) {
  return static_cast<std::uint8_t>(seed + address);
}

// How many of the first `count` pages hold the file, after checking that every page holds
// either the whole file's page or the whole fill: never half a page.
unsigned WholePagesWritten(const std::string& flash, unsigned count) {
  unsigned written = 0;
  for (unsigned p = 0; p < count; ++p) {
    unsigned fromFile = 0, filled = 0;
    for (unsigned a = p * 64; a < p * 64 + 64; ++a) {
      fromFile += std::uint8_t(flash[a]) == PageByte(a);
      filled += std::uint8_t(flash[a]) == Fill;
    }
    EXPECT_TRUE(fromFile == 64 || filled == 64) << "page " << p << " is half written";
    written += fromFile == 64;
  }
  return written;
}

bool HoldsPages(const std::string& flash, unsigned count) {
  if (flash.size() != 8192) return false;
  for (unsigned a = 0; a < 64 * count; ++a)
    if (std::uint8_t(flash[a]) != PageByte(a)) return false;
  for (unsigned a = 64 * count; a < 8192; ++a)
    if (std::uint8_t(flash[a]) != Fill) return false;
  return true;
}

std::string Sh(const std::string& path) { return "'" + path + "'"; }

Outcome RunShell(const std::string& script, const TempFile& dir) {
  const std::string out = dir.Dir() + "/sh.out", err = dir.Dir() + "/sh.err";
  const std::string cmd = "bash -c " + Sh(script) + " >" + out + " 2>" + err + " </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
}

// plenk-update with these arguments as they are (no shell to quote them for), its standard
// input a pipe the test writes (In()), in the background.
class Piped {
 public:
  Piped(const std::vector<std::string>& args, const TempFile& dir)
      : out_(dir.Dir() + "/piped.out"), err_(dir.Dir() + "/piped.err") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<std::string> all = {Exe};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[0]);
    in_ = fds[1];
  }
  ~Piped() {
    if (pid_ > 0) Wait();
  }
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;

  int In() const { return in_; }
  pid_t Pid() const { return pid_; }
  // Whether the program has taken everything written to its input within the given seconds:
  // then it is running and reading, not still starting (a signal before its handlers would
  // end it as the signal's default does).
  bool WaitTaken(double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int waiting = 0;
      if (ioctl(in_, FIONREAD, &waiting) != 0) return false;
      if (waiting == 0) return true;
      usleep(5 * 1000);
    }
    return false;
  }
  // Waits for the program first and only then closes its input: a program that waits for
  // more input is not let off by an end of file.
  Outcome Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(in_);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out_), ReadAll(err_)};
  }
  // Closes the input (end of file) and waits.
  Outcome Finish() {
    close(in_);
    in_ = -1;
    return Wait();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::string out_, err_;
};

// Each line of the text parsed as JSON by a strict parser (any fault throws).
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) objects.push_back(nlohmann::json::parse(line));
  return objects;
}

// Waits up to `seconds` for text to appear in a file another process writes.

// ---- Signals ----------------------------------------------------------------------------

struct SignalCase {
  const char* name;
  bool flash;
  std::vector<int> signals;  // sent one after the other, 30 ms apart
  int status;
};

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, EndsBetweenCommandsWithTheLeaveAndAnHonestStatus) {
  const SignalCase& c = GetParam();
  constexpr unsigned PageCount = 20;
  TempFile file(Pages(PageCount));
  const std::string flash = file.Dir() + "/flash.bin", report = file.Dir() + "/report";
  const std::string events = file.Dir() + "/events";
  auto sim = std::make_unique<DevSim>(
      std::vector<std::string>{"--fill", "A5", "--pace", "9600", "--report", report, "--events",
                               events},
      flash);
  if (!c.flash) {
    ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --port " + sim->Path(), file).status, 0);
    ASSERT_TRUE(AppearsIn(events, "\nleave 1\n", 60)) << ReadAll(events);
  }
  Background run(
      std::string(c.flash ? "flash " : "verify ") + file.Path() + " --port " + sim->Path(), file,
      "run");
  // Past the entry into the pages: the flash's first page written, the verify's second read
  // (the flash before it read each page back once; the file sets them in full, so it read none
  // before writing it).
  const std::string underway =
      c.flash ? "\nwrite 1\n" : "\nread " + std::to_string(PageCount + 2) + "\n";
  ASSERT_TRUE(AppearsIn(events, underway, 60)) << ReadAll(events);
  const auto sent = std::chrono::steady_clock::now();
  for (const int s : c.signals) {
    kill(run.Pid(), s);
    usleep(30 * 1000);
  }
  const Outcome o = run.Wait();
  const double windDown =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_LT(windDown, 2.0) << "the run ends at its next command boundary";
  EXPECT_NE(o.err.find("interrupted by signal " + std::to_string(c.signals.front())),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("the device got its leave command"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("stopping after the current command…"), std::string::npos)
      << "the stop is acknowledged as it comes: " << o.err;
  // The device saves its flash after each page write, before it says it served it.
  const unsigned leavesBefore = c.flash ? 0 : 1;
  ASSERT_TRUE(AppearsIn(events, "\nleave " + std::to_string(leavesBefore + 1) + "\n", 60))
      << ReadAll(events);
  if (c.flash) {
    // As many page writes as the run says it wrote (a clean device needs no retry).
    const auto said = o.err.find(" of " + std::to_string(PageCount) + " pages were written");
    ASSERT_NE(said, std::string::npos) << o.err;
    const auto number = o.err.rfind(' ', said - 1) + 1;
    const std::string writes = o.err.substr(number, said - number);
    ASSERT_TRUE(AppearsIn(events, "\nwrite " + writes + "\n", 60)) << ReadAll(events);
    const unsigned whole = WholePagesWritten(ReadAll(flash), PageCount);
    EXPECT_GT(whole, 0u);
    EXPECT_LT(whole, PageCount);
    EXPECT_NE(o.err.find(std::to_string(whole) + " of " + std::to_string(PageCount) +
                         " pages were written, so the device needs a new flash"),
              std::string::npos)
        << o.err;
  } else {
    EXPECT_NE(o.err.find("proves nothing"), std::string::npos) << o.err;
  }

  // Straight after: the device left its boot loader cleanly, so a new run works at once.
  const Outcome retry = RunUpdate("flash -q " + file.Path() + " --port " + sim->Path(), file);
  EXPECT_EQ(retry.status, 0) << retry.err;
  // The retry's leave is its last byte: the device takes it before it is stopped.
  ASSERT_TRUE(AppearsIn(events, "\nleave " + std::to_string(leavesBefore + 2) + "\n", 60))
      << ReadAll(events);
  sim.reset();
  EXPECT_TRUE(HoldsPages(ReadAll(flash), PageCount));
  const std::string served = ReadAll(report);
  const unsigned runs = c.flash ? 2 : 3;
  EXPECT_NE(served.find("leaves " + std::to_string(runs) + "\n"), std::string::npos)
      << served << "every run, the interrupted one too, ended with the leave command";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(
        SignalCase{"CtrlC", true, {SIGINT}, 130}, SignalCase{"Term", true, {SIGTERM}, 143},
        SignalCase{"Hangup", true, {SIGHUP}, 129},
        SignalCase{"CtrlCTwice", true, {SIGINT, SIGINT}, 130},
        SignalCase{"TermInAVerify", false, {SIGTERM}, 143},
        // Ctrl-\, one key beside Ctrl-C.
        SignalCase{"Quit", true, {SIGQUIT}, 131}, SignalCase{"User1", true, {SIGUSR1}, 138},
        SignalCase{"User2", true, {SIGUSR2}, 140}, SignalCase{"Alarm", true, {SIGALRM}, 142},
        SignalCase{"QuitThenCtrlC", true, {SIGQUIT, SIGINT}, 131},
        SignalCase{"FirstRealTime", true, {SIGRTMIN}, 128 + SIGRTMIN}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pipes and descriptors --------------------------------------------------------------

TEST(Process, AReaderThatGoesAwayNeverStopsTheRun) {
  constexpr unsigned PageCount = 8;
  TempFile file(Pages(PageCount));
  const std::string flash = file.Dir() + "/flash.bin";
  {
    DevSim sim({"--fill", "A5"}, flash);
    const Outcome o = RunShell(Exe + " flash " + file.Path() + " --port " + sim.Path() +
                                   " | head -2 >/dev/null; echo \"status ${PIPESTATUS[0]}\"",
                               file);
    EXPECT_EQ(o.out, "status 0\n") << o.err;
    EXPECT_NE(o.err.find("Flash Write OK  "), std::string::npos)
        << "the result still reaches the terminal: " << o.err;
  }
  EXPECT_TRUE(HoldsPages(ReadAll(flash), PageCount));
}

TEST(Process, ClosedStandardDescriptorsAreNeverThePortOrTheFile) {
  constexpr unsigned PageCount = 3;
  for (const char* closing : {">&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    TempFile file(Pages(PageCount));
    const std::string flash = file.Dir() + "/flash.bin", report = file.Dir() + "/report";
    {
      DevSim sim({"--fill", "A5", "--report", report}, flash);
      // -v: every step's text on standard error, which must never be the port.
      const Outcome o = RunShell("(exec " + Exe + " flash -v " + file.Path() + " --port " +
                                     sim.Path() + " " + closing + "); echo \"status $?\"",
                                 file);
      EXPECT_EQ(LastLine(o.out), "status 0") << o.out << o.err;
    }
    EXPECT_TRUE(HoldsPages(ReadAll(flash), PageCount)) << "no log text went to the device";
    EXPECT_NE(ReadAll(report).find("\nstray 0\n"), std::string::npos)
        << ReadAll(report) << "no byte but the commands reached the device";
  }
}

// Ctrl-C while a page command is on its way: the stop is acknowledged at once, before the
// run ends at its next command boundary with the leave command.
TEST(Process, CtrlCMidRunIsAcknowledgedBeforeTheRunEnds) {
  TempFile file(Pages(20));
  const std::string report = file.Dir() + "/report", events = file.Dir() + "/events";
  Outcome o;
  {
    DevSim sim({"--fill", "A5", "--pace", "9600", "--report", report, "--events", events},
               file.Dir() + "/flash.bin");
    Background run("flash " + file.Path() + " --port " + sim.Path(), file, "run");
    ASSERT_TRUE(AppearsIn(events, "write 1\n", 60)) << ReadAll(events);
    kill(run.Pid(), SIGINT);
    o = run.Wait();
  }
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_EQ(LastLine(o.out), "Flash Write Error");
  const auto ack = o.err.find("interrupted by signal 2: stopping after the current command…");
  ASSERT_NE(ack, std::string::npos) << o.err;
  EXPECT_LT(ack, o.err.find("Flash Write Error")) << "acknowledged while the run still went";
  EXPECT_NE(o.err.find("interrupted by signal 2: the run ended between two commands and the "
                       "device got its leave command"),
            std::string::npos)
      << o.err;
  EXPECT_NE(ReadAll(report).find("\nleaves 1\n"), std::string::npos) << ReadAll(report);
}

// A device that stops answering through a real terminal, in every command and at every kind
// of place (after its entry answer, inside a page read, inside a page write): the run says so
// soon, not after a time-out for every byte of a page (20 to 40 s), and the leave command is
// the last thing the device hears.
TEST(Process, ADeviceThatStopsAnsweringIsSaidSoonInEveryCommand) {
  TempFile file(Pages(3));
  struct Case {
    const char* name;
    std::string args;  // FILE, OUT and PORT stand for the file, an output and the device
    const char* silentFrom;  // its answer bytes: 0 the entry's, then 65 per page command
    int status = 1;
    const char* says = "the device stopped answering at page 0x";
    const char* also = "";
  };
  // Before its first page write the device holds what it held; after one it needs a new flash.
  const char* const asItWas = "no page was written, so the device holds what it held before";
  // PART covers page 0 in part: a flash reads it (twice alike) before writing it.
  const std::string part = file.Dir() + "/part.hex";
  std::ofstream(part) << HexLines(0, 16) << EndRecord() << "\r\n";
  const Case cases[] = {
      {"flash, after the entry", "flash PART -p PORT", "1", 1, "at page 0x0000", asItWas},
      {"flash, mid-page read", "flash PART -p PORT", "30", 1, "at page 0x0000", asItWas},
      {"flash, mid second read", "flash PART -p PORT", "95", 1, "at page 0x0000", asItWas},
      // FILE sets its pages in full: a write comes first, no read before it.
      {"flash, after the entry, a page set in full", "flash FILE -p PORT", "1", 1,
       "at page 0x0000", "0 of 3 pages were written, so the device needs a new flash"},
      {"flash, mid-page write", "flash FILE -p PORT", "30", 1, "at page 0x0000",
       "0 of 3 pages were written, so the device needs a new flash"},
      {"flash, mid read-back", "flash FILE -p PORT", "100", 1, "at page 0x0000",
       "0 of 3 pages were written, so the device needs a new flash"},
      {"verify, mid-page read", "verify --json FILE -p PORT", "95"},
      {"read, mid-page read", "read OUT -p PORT", "100"},
      {"erase, mid-page write", "erase -p PORT", "100"},
      {"dry run, mid-page read", "flash --dry-run FILE -p PORT", "30"},
      // Nothing was written: the backup's failure says so, with its own status.
      {"backup, mid-page read", "flash --backup OUT FILE -p PORT", "50", 73,
       "the device stopped answering at page 0x0000 while it was read; nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = file.Dir() + "/report";
    std::remove(report.c_str());
    std::remove((file.Dir() + "/out.hex").c_str());
    Outcome o;
    double seconds = 0;
    {
      DevSim sim({"--fill", "A5", "--pace", "9600", "--silent-from", c.silentFrom, "--report",
                  report},
                 file.Dir() + "/flash.bin");
      std::string args = c.args;
      auto put = [&args](const std::string& what, const std::string& with) {
        if (const auto at = args.find(what); at != std::string::npos)
          args.replace(at, what.size(), with);
      };
      put("FILE", file.Path());
      put("PART", part);
      put("OUT", file.Dir() + "/out.hex");
      put("PORT", sim.Path());
      const auto start = std::chrono::steady_clock::now();
      o = RunUpdate(args, file);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.also), std::string::npos) << o.err;
    if (c.status == 73) {
      EXPECT_EQ(o.err.find("needs a new flash"), std::string::npos) << o.err;
    }
    if (c.args.find("--json") != std::string::npos) {
      // The same words in --json as on standard error.
      EXPECT_NE(o.out.find("\"problem\":\"the device stopped answering at page 0x"),
                std::string::npos)
          << o.out;
    }
    // About 3 s at most on a quiet machine (the entry, a page or two, two time-outs); a
    // device waited for byte by byte would take 20 s.
    EXPECT_LT(seconds, 12) << "does not wait out a time-out per byte";
    EXPECT_NE(ReadAll(report).find("\nsilent yes\nlast received 203\n"), std::string::npos)
        << "the leave command (CB) came last\n" << ReadAll(report);
  }
}

// ---- Input that never ends, and stops while the file is read ------------------------------

// A generator piped in (yes ':00000001FF' | plenk-update flash -) is refused at the bound, and
// a stop while standard input is read ends the command at once and says so, whether the
// input keeps coming or stalls.
TEST(Process, AStopEndsTheReadingOfInputThatNeverEnds) {
  signal(SIGPIPE, SIG_IGN);  // the writer below outlives its reader
  for (const bool flowing : {true, false}) {
    SCOPED_TRACE(flowing ? "input that keeps coming" : "input that stalls");
    TempFile dir("");
    Piped run({"flash", "-", "-p", "sim"}, dir);
    std::atomic<bool> done{false};
    std::string block;
    for (int i = 0; i < 400; ++i) block += ":00000001FF\n";
    ASSERT_EQ(write(run.In(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    std::thread writer([&] {
      // About 1 MB/s: 64 MiB would take a minute, far longer than the test waits.
      while (flowing && !done) {
        usleep(5 * 1000);
        if (write(run.In(), block.data(), block.size()) < 0) break;
      }
    });
    EXPECT_TRUE(run.WaitTaken(60)) << "the program reads its input";
    kill(run.Pid(), SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    const Outcome o = run.Wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    done = true;
    writer.join();
    EXPECT_EQ(o.status, 143) << o.err;
    EXPECT_LT(seconds, 1.0) << "the stop is honoured while the file is read";
    EXPECT_NE(o.err.find("interrupted by signal 15 while standard input was read and checked; "
                         "no device was touched"),
              std::string::npos)
        << o.err;
  }

  TempFile dir("");
  const Outcome big = RunShell(
      "yes \":00000001FF\" | " + Exe + " flash - -p sim; echo \"status ${PIPESTATUS[1]}\"", dir);
  EXPECT_EQ(LastLine(big.out), "status 3") << big.err;
  EXPECT_NE(big.err.find("standard input is refused: the file is larger than 64 MiB, far more "
                         "than any HEX file for an 8 KiB device; nothing was written"),
            std::string::npos)
      << big.err;
}

// The user's own terminal as the port: raw while the program has it, as it was afterwards.
TEST(Process, TheTerminalsSettingsComeBack) {
  TempFile file(Pages(1));
  int master = -1;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent reads the settings first, then lets the program start.
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(126);
    close(go[0]);
    execl(Exe.c_str(), Exe.c_str(), "flash", "-q", file.Path().c_str(), "--port", "/dev/tty",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  close(go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::string output;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << output << " (nobody answers the entry there)";
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(master);
}

// ---- The forms of the command line ------------------------------------------------------

TEST(Forms, EveryFormFlashesAndVerifies) {
  constexpr unsigned PageCount = 2;
  TempFile file(Pages(PageCount));
  const std::string flash = file.Dir() + "/flash.bin";
  DevSim sim({"--fill", "A5"}, flash);
  const struct {
    const char* args;  // FILE and PORT stand for the file and the device
    const char* last;
  } forms[] = {
      {"flash FILE --port PORT", "Flash Write OK  "},
      {"flash -p PORT FILE", "Flash Write OK  "},
      {"flash --port=PORT FILE", "Flash Write OK  "},
      {"--port PORT flash FILE", "Flash Write OK  "},
      {"-p PORT verify FILE", "Verify OK"},
      {"verify - --port PORT <FILE", "Verify OK"},
      {"flash --port PORT - <FILE", "Flash Write OK  "},
      {"--com3 PORT flash FILE -p COM3", "Flash Write OK  "},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.args);
    std::string args = f.args;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"FILE", file.Path()}, {"PORT", sim.Path()}}) {
      for (auto at = args.find(key); at != std::string::npos; at = args.find(key))
        args.replace(at, key.size(), value);
    }
    const Outcome o = RunShell(Exe + " " + args, file);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(LastLine(o.out), f.last);
    EXPECT_EQ(o.out.rfind("0000  10 11 12", 0), 0u) << o.out;
  }
}

TEST(Forms, QuietVerboseAndJson) {
  constexpr unsigned PageCount = 2;
  TempFile file(Pages(PageCount));
  DevSim sim({"--fill", "A5"}, file.Dir() + "/flash.bin");
  const std::string target = file.Path() + " --port " + sim.Path();

  const Outcome quiet = RunUpdate("flash -q " + target, file);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "Flash Write OK  \n");

  const Outcome verbose = RunUpdate("flash -v " + target, file);
  EXPECT_EQ(verbose.status, 0);
  for (const char* step :
       {"answer 69 (boot loader)", "page 0000 read", "page 0000 written (attempt 1)",
        "page 0040 written (attempt 1)", "leave command sent"})
    EXPECT_NE(verbose.err.find(step), std::string::npos) << step << "\n" << verbose.err;
  const auto read = verbose.err.find(" ms  page 0000 read");
  ASSERT_NE(read, std::string::npos);
  EXPECT_EQ(verbose.err.substr(read - 2, 1), ".") << "each step with its time: " << verbose.err;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(verbose.err[read - 3])));

  const Outcome json = RunUpdate("verify --json " + target, file);
  EXPECT_EQ(json.status, 0);
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  // The value after "name": up to the next comma or brace (no value here holds either).
  const auto field = [&](const std::string& name) {
    const auto at = json.out.find("\"" + name + "\":");
    if (at == std::string::npos) return std::string("(missing)");
    const auto from = at + name.size() + 3;
    return json.out.substr(from, json.out.find_first_of(",}", from) - from);
  };
  EXPECT_EQ(field("result"), "\"Verify OK\"");
  EXPECT_EQ(field("exit"), "0");
  EXPECT_EQ(field("port"), "\"" + sim.Path() + "\"");
  EXPECT_EQ(field("file"), "\"" + file.Path() + "\"");
  EXPECT_EQ(field("pages_total"), "2");
  EXPECT_EQ(field("pages_written"), "0");
  EXPECT_EQ(field("pages_failed"), "0");
  EXPECT_EQ(field("retries"), "0");
  EXPECT_EQ(field("bytes_skipped"), "0");
  EXPECT_NE(field("seconds"), "(missing)");
  EXPECT_NE(json.err.find("Verify OK"), std::string::npos) << "the result, beside the JSON";
}

TEST(Forms, ASimulatedDeviceThatRemembers) {
  TempFile file(Pages(3));
  const std::string kept = file.Dir() + "/sim.bin";
  EXPECT_EQ(RunUpdate("flash -q " + file.Path() + " --port sim:" + kept, file).status, 0);
  EXPECT_EQ(RunUpdate("verify -q " + file.Path() + " --port sim:" + kept, file).status, 0);
  EXPECT_EQ(ReadAll(kept).size(), 8192u);
  // "sim" alone is a new device each time.
  EXPECT_EQ(RunUpdate("verify -q " + file.Path() + " --port sim", file).status, 1);
}

// A terminal sees one progress line, redrawn: pages, percentage, time elapsed and left.
TEST(Forms, ProgressOnATerminal) {
  constexpr unsigned PageCount = 4;
  TempFile file(Pages(PageCount));
  DevSim sim({"--fill", "A5"}, file.Dir() + "/flash.bin");
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(Exe.c_str(), Exe.c_str(), "flash", "-q", file.Path().c_str(), "--port",
          sim.Path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buffer[256];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  for (unsigned done = 1; done <= PageCount; ++done) {
    const std::string line = "\r" + std::to_string(done) + "/4 pages (" +
                             std::to_string(100 * done / PageCount) + "%)  0:0";
    EXPECT_NE(screen.find(line), std::string::npos) << line << " in " << screen;
  }
  EXPECT_NE(screen.find(" elapsed, 0:0"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" left"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\033[KFlash Write OK  "), std::string::npos)
      << "the progress line is taken away before the result: " << screen;
}

// ---- Refusals: every one with its status and its reason ---------------------------------

struct Refusal {
  const char* name;
  std::string args;  // FILE, DIR, PORT are filled in
  int status;
  std::string reason;
};

class Refusals : public ::testing::Test {
 protected:
  Outcome Run(std::string args, const std::string& prefix = "") {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"FILE", file.Path()}, {"DIR", file.Dir()}, {"PORT", sim.Path()}}) {
      for (auto at = args.find(key); at != std::string::npos; at = args.find(key))
        args.replace(at, key.size(), value);
    }
    return RunShell(prefix + Exe + " " + args, file);
  }
  TempFile file{Pages(1)};
  DevSim sim{{"--fill", "A5"}, file.Dir() + "/flash.bin"};
};

TEST_F(Refusals, EachWithItsStatusAndReason) {
  std::string damaged = Pages(2);
  damaged.replace(damaged.find("\r\n:") + 5, 1, "G");
  std::ofstream(file.Dir() + "/damaged.hex", std::ios::binary) << damaged;
  std::ofstream(file.Dir() + "/plain", std::ios::binary) << "not a terminal";
  const bool nodev = mknod((file.Dir() + "/nodev").c_str(), S_IFCHR | 0600, makedev(240, 7)) == 0;

  std::vector<Refusal> cases = {
      {"no such port", "flash FILE -p DIR/missing", 2,
       "cannot open DIR/missing: no such file (No such file or directory)"},
      {"a folder as port", "flash FILE -p DIR", 2, "cannot open DIR: is a directory"},
      {"a plain file as port", "flash FILE -p DIR/plain", 2,
       "cannot open DIR/plain: not a serial port"},
      {"no such file", "flash DIR/missing.hex -p PORT", 3,
       "cannot open 'DIR/missing.hex': no such file"},
      {"a folder as file", "verify DIR -p PORT", 3, "cannot open 'DIR': is a directory"},
      {"a damaged file", "flash DIR/damaged.hex -p PORT", 3,
       "DIR/damaged.hex, line 2: 'G' is not a hexadecimal digit; nothing was written"},
      {"an unknown option", "--frobnicate", 64, "plenk-update: "},
      {"an unknown option after a command", "flash FILE --frobnicate", 64, "--frobnicate"},
      {"an unknown word", "rewind FILE", 64, "rewind"},
      {"a port given twice", "flash FILE -p PORT --port PORT", 64, "is given twice"},
      {"run options without a command", "-q", 64, "belong to flash, verify, read or erase"},
      {"skip-unchanged in a verify", "verify FILE -p PORT --skip-unchanged", 64,
       "--skip-unchanged belongs to flash"},
  };
  if (nodev)
    cases.push_back({"a device without its driver", "flash FILE -p DIR/nodev", 2,
                     "cannot open DIR/nodev: no such device"});
  for (Refusal c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"DIR", file.Dir()}, {"PORT", sim.Path()}}) {
      for (auto at = c.reason.find(key); at != std::string::npos; at = c.reason.find(key))
        c.reason.replace(at, key.size(), value);
    }
    // Without a display: the window must not even be tried.
    const Outcome o = Run(c.args, "env -u DISPLAY -u WAYLAND_DISPLAY ");
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << c.reason << "\nin: " << o.err;
  }
  EXPECT_TRUE(nodev) << "mknod is needed for the driverless device";
}

TEST_F(Refusals, APortInUseIsBusy) {
  const int held = open(sim.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const Outcome o = Run("flash FILE -p PORT");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(sim.Path() + ": busy: another program has it open"), std::string::npos)
      << o.err;
  close(held);
}

// A user who may not open the device hears what to do about it.
TEST_F(Refusals, PermissionDeniedSaysWhatToDo) {
  // The hint names the device's own group (a terminal's is tty, a serial port's dialout or
  // uucp), or says that only its owner may open it.
  struct stat st {};
  ASSERT_EQ(stat(sim.Path().c_str(), &st), 0);
  const group* g = getgrgid(st.st_gid);
  ASSERT_NE(g, nullptr);
  const passwd* owner = getpwuid(st.st_uid);
  ASSERT_NE(owner, nullptr);
  const struct {
    mode_t mode;
    std::string says;
  } cases[] = {
      {0660, "permission denied: add your user to the " + std::string(g->gr_name) +
                 " group (sudo usermod -aG " + g->gr_name + " $USER) and log in again"},
      {0600, "permission denied: only its owner " + std::string(owner->pw_name) +
                 " may open it (mode 0600)"},
  };
  for (const auto& c : cases) {
    chmod(sim.Path().c_str(), c.mode);
    const Outcome o = RunUpdateAs("nobody", "flash " + file.Path() + " -p " + sim.Path(), file);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

// A run killed mid-page sends no leave command: the device stays in its boot loader with the
// page's answer half sent, and the next run's entry reaches it there, as a real device's reset
// pulse does.
TEST(DevSimDevice, ARunKilledMidPageLeavesADeviceTheNextRunReaches) {
  TempFile file(Pages(8));
  const std::string events = file.Dir() + "/events";
  DevSim sim({"--pace", "9600", "--events", events}, file.Dir() + "/flash.bin");
  {
    Background killed("flash " + file.Path() + " -p " + sim.Path(), file, "killed");
    // The page's read-back is under way: 64 answer bytes at 9600 baud.
    ASSERT_TRUE(AppearsIn(events, "write 2\n", 60)) << ReadAll(events);
    kill(killed.Pid(), SIGKILL);
    killed.Wait();
  }
  for (int run = 1; run <= 2; ++run) {
    const Outcome o = RunUpdate("flash -q " + file.Path() + " -p " + sim.Path(), file);
    EXPECT_EQ(o.status, 0) << "run " << run << ": " << o.err;
    EXPECT_EQ(LastLine(o.out), "Flash Write OK  ") << o.out;
  }
}

TEST(Forms, HelpPerCommandAndVersion) {
  TempFile dir("");
  for (const char* command : {"flash", "verify"}) {
    const Outcome help = RunUpdate(std::string(command) + " --help", dir);
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"FILE", "--port", "--quiet", "--verbose", "--json", "plenk-update --help"})
      EXPECT_NE(help.out.find(word), std::string::npos) << command << ": " << word;
  }
  // The exit statuses once, in the program's help.
  EXPECT_NE(RunUpdate("--help", dir).out.find("130"), std::string::npos);
  const Outcome version = RunUpdate("-V", dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("plenk-update ", 0), 0u);
}

// ---- Several devices at once ------------------------------------------------------------

TEST(SeveralPorts, EachRunsOnItsOwnAndTheWorstDecides) {
  constexpr unsigned PageCount = 3;
  TempFile file(Pages(PageCount));
  const std::string flashA = file.Dir() + "/a.bin", flashB = file.Dir() + "/b.bin";
  Outcome o;
  std::string a, b, silent;
  {
    DevSim simA({"--fill", "A5"}, flashA);
    DevSim simB({"--fill", "A5"}, flashB);
    DevSim mute({"--fill", "A5", "--silent-from", "1"}, file.Dir() + "/mute.bin");
    a = simA.Path();
    b = simB.Path();
    silent = mute.Path();
    o = RunUpdate(
        "flash " + file.Path() + " -p " + a + " -p " + b + " -p " + silent + " -p /nonexistent/tty",
        file);
  }
  EXPECT_EQ(o.status, 2) << "the worst: a port that did not open\n" << o.err;
  EXPECT_TRUE(HoldsPages(ReadAll(flashA), PageCount));
  EXPECT_TRUE(HoldsPages(ReadAll(flashB), PageCount));

  // Every row carries its port and is whole; the table follows.
  std::istringstream lines(o.out);
  std::map<std::string, unsigned> rows;
  std::string line;
  bool table = false;
  while (std::getline(lines, line)) {
    if (line.rfind("port ", 0) == 0) {
      table = true;
      continue;
    }
    if (table) continue;
    const auto bar = line.find(" | ");
    ASSERT_NE(bar, std::string::npos) << line;
    const std::string rest = line.substr(bar + 3);
    // A whole row (address and 16 bytes) or a result line: never two lines mixed.
    const bool row = rest.size() == 4 + 1 + 16 * 3 &&
                     rest.find_first_not_of("0123456789ABCDEF ") == std::string::npos;
    EXPECT_TRUE(row || rest == "Flash Write OK  " || rest == "Flash Write Error") << line;
    ++rows[line.substr(0, bar)];
  }
  EXPECT_TRUE(table);
  EXPECT_EQ(rows[a], 4u * PageCount + 1);
  EXPECT_EQ(rows[b], 4u * PageCount + 1);
  EXPECT_NE(o.err.find(silent + " | the device stopped answering"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("/nonexistent/tty | cannot open /nonexistent/tty"), std::string::npos)
      << o.err;
  // The table's line of a port, its columns split at blanks.
  const auto tableLine = [&o](const std::string& port) {
    std::istringstream in(o.out);
    std::vector<std::string> words;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(port + " ", 0) != 0 || l.find(" | ") != std::string::npos) continue;
      std::istringstream w(l);
      for (std::string word; w >> word;) words.push_back(word);
    }
    return words;
  };
  EXPECT_EQ(tableLine(a), (std::vector<std::string>{a, "Flash", "Write", "OK", "3", "0", "0", "0",
                                                    tableLine(a).at(8), "s", "exit", "0"}));
  EXPECT_EQ(tableLine(silent).back(), "1");
  EXPECT_EQ(tableLine(silent).at(2), "Write");
  EXPECT_EQ(tableLine(silent).at(3), "Error");
  EXPECT_EQ(tableLine("/nonexistent/tty").at(1), "port");
  EXPECT_EQ(tableLine("/nonexistent/tty").back(), "2");
}

}  // namespace
}  // namespace plenk::test

#ifdef PLENK_TEST_WINDOW
namespace plenk::test {
namespace {

// A logout sends the window's process SIGHUP or SIGTERM: it closes as on a click on its close
// box and says by its exit status what ended it. Every other signal that would end it does the
// same.
TEST(Process, TheWindowClosesOnTermAndHangup) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  for (const auto& [signal, status] :
       {std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}, std::pair{SIGQUIT, 131},
        std::pair{SIGUSR1, 138}, std::pair{SIGALRM, 142}}) {
    TempFile dir("");
    Background window("--com1 sim", dir, "window");
    usleep(1500 * 1000);
    kill(window.Pid(), signal);
    const Outcome o = window.Wait();
    EXPECT_EQ(o.status, status) << o.err;
  }
}

}  // namespace
}  // namespace plenk::test
#endif

namespace plenk::test {
namespace {

// Ctrl-C during a command that serves several devices winds every run down the same way.
TEST(SeveralPorts, CtrlCWindsDownEveryRun) {
  constexpr unsigned PageCount = 20;
  TempFile file(Pages(PageCount));
  const std::string flashA = file.Dir() + "/a.bin", flashB = file.Dir() + "/b.bin";
  const std::string reportA = file.Dir() + "/a.report", reportB = file.Dir() + "/b.report";
  Outcome o;
  {
    const std::string eventsA = file.Dir() + "/a.events", eventsB = file.Dir() + "/b.events";
    DevSim simA({"--fill", "A5", "--pace", "9600", "--report", reportA, "--events", eventsA},
                flashA);
    DevSim simB({"--fill", "A5", "--pace", "9600", "--report", reportB, "--events", eventsB},
                flashB);
    Background run("flash " + file.Path() + " -p " + simA.Path() + " -p " + simB.Path(), file,
                   "run");
    ASSERT_TRUE(AppearsIn(eventsA, "\nwrite 1\n", 60)) << ReadAll(eventsA);
    ASSERT_TRUE(AppearsIn(eventsB, "\nwrite 1\n", 60)) << ReadAll(eventsB);
    kill(run.Pid(), SIGINT);
    o = run.Wait();
    // The leave commands are the last bytes: the devices take them before they are stopped.
    EXPECT_TRUE(AppearsIn(eventsA, "\nleave 1\n", 60)) << ReadAll(eventsA);
    EXPECT_TRUE(AppearsIn(eventsB, "\nleave 1\n", 60)) << ReadAll(eventsB);
  }
  EXPECT_EQ(o.status, 130) << o.err;
  for (const auto& [flash, report] : {std::pair{flashA, reportA}, std::pair{flashB, reportB}}) {
    const unsigned whole = WholePagesWritten(ReadAll(flash), PageCount);
    EXPECT_LT(whole, PageCount);
    EXPECT_NE(ReadAll(report).find("leaves 1\n"), std::string::npos) << ReadAll(report);
  }
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n') >= 2, true) << o.err;
  EXPECT_NE(o.err.find(" | interrupted by signal 2"), std::string::npos) << o.err;
}

#ifdef PLENK_TEST_WINDOW
// ---- The window without a desktop -------------------------------------------------------

// A display server that takes the connection and hangs up at once: the check before Qt sees
// a server, and Qt's own attempt then fails.
class HangingUpServer {
 public:
  HangingUpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), size);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        close(c);
      }
    });
  }
  ~HangingUpServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // X display n listens on TCP port 6000 + n.
  std::string Display() const { return "127.0.0.1:" + std::to_string(port_ - 6000); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(WindowStart, WithoutADesktopASentenceAndAPlainStatus) {
  TempFile dir("");
  HangingUpServer hangsUp;
  ASSERT_GT(hangsUp.Display().size(), 10u);
  struct Case {
    const char* what;
    std::string env;
  };
  const Case cases[] = {
      {"no DISPLAY", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "},
      {"xcb named, no DISPLAY", "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "},
      {"a display nobody serves", "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:87 "},
      {"a Wayland socket that is not there",
       "env -u DISPLAY -u QT_QPA_PLATFORM WAYLAND_DISPLAY=" + dir.Dir() + "/wayland-9 "},
      {"a server that hangs up",
       "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=" + hangsUp.Display() + " "},
  };
  for (const Case& c : cases) {
    const Outcome o = RunShell(c.env + Exe + " --com1 sim", dir);
    EXPECT_GE(o.status, 1) << c.what;
    EXPECT_LT(o.status, 128) << c.what << ": " << o.err;
    EXPECT_NE(o.err.find("plenk-update --help shows the command line"), std::string::npos)
        << c.what << ": " << o.err;
    EXPECT_EQ(o.err.find("Reinstalling"), std::string::npos) << c.what << ": " << o.err;
  }
  const Outcome none = RunShell(cases[0].env + Exe, dir);
  EXPECT_EQ(none.status, 69);
  EXPECT_NE(none.err.find("the window needs a desktop session"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("DISPLAY is not set"), std::string::npos) << none.err;

  // Told to draw off screen, the window starts without any session.
  const std::string shot = dir.Dir() + "/window.png";
  const Outcome offscreen = RunShell("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen " +
                                         Exe + " --com1 sim --screenshot " + shot,
                                     dir);
  EXPECT_EQ(offscreen.status, 0) << offscreen.err;
  EXPECT_TRUE(std::filesystem::exists(shot));
}
#endif

}  // namespace
}  // namespace plenk::test

namespace plenk::test {
namespace {

// ---- JSON: always JSON, whatever the outcome ----------------------------------------------

// plenk-update with these arguments as they are, standard input closed.
Outcome RunArgs(const std::vector<std::string>& args, const TempFile& dir) {
  Piped run(args, dir);
  return run.Finish();
}

TEST(Json, EveryOutcomeParsesWithAStrictParser) {
  TempFile file(Pages(2));
  // A name with a quote, a tab and a byte that is no UTF-8.
  const std::string odd = file.Dir() + "/a\"b\tc\xff.hex";
  std::ofstream(odd, std::ios::binary) << Pages(2);
  std::string damaged = Pages(2);
  damaged.replace(damaged.find("\r\n:") + 5, 1, "G");
  std::ofstream(file.Dir() + "/damaged.hex", std::ios::binary) << damaged;
  DevSim sim({"--fill", "A5"}, file.Dir() + "/flash.bin");
  DevSim mute({"--fill", "A5", "--silent-from", "0"}, file.Dir() + "/mute.bin");
  const std::string missingPort = file.Dir() + "/no\tport\xfe";

  const nlohmann::json null;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<nlohmann::json> results;  // one per object, in order
    std::string problemHas;               // in the last object's problem
  };
  const Case cases[] = {
      {"a flash", {"flash", file.Path(), "-p", sim.Path()}, 0, {"Flash Write OK  "}, ""},
      {"an odd name", {"verify", odd, "-p", sim.Path()}, 0, {"Verify OK"}, ""},
      {"a device that differs", {"verify", odd, "-p", "sim"}, 1, {"Verify Error"}, ""},
      {"no boot loader",
       {"flash", file.Path(), "-p", mute.Path()},
       2,
       {"Boot Error"},
       "did not answer its entry; nothing was written"},
      {"a port that does not open",
       {"flash", odd, "-p", sim.Path(), "-p", missingPort},
       2,
       {"Flash Write OK  ", "port did not open"},
       "no such file"},
      {"no such file", {"flash", odd + ".missing", "-p", sim.Path()}, 3, {"Flash Write Error"},
       "no such file"},
      {"a damaged file",
       {"verify", file.Dir() + "/damaged.hex", "-p", sim.Path()},
       3,
       {"Verify Error"},
       "line 2: 'G' is not a hexadecimal digit"},
      {"a file where the log folder should be",
       {"flash", file.Path(), "-p", "sim", "--log-dir", odd},
       64,
       {null},
       "cannot make the log folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const Outcome o = RunArgs(args, file);
    EXPECT_EQ(o.status, c.status) << o.err;
    std::vector<nlohmann::json> objects;
    ASSERT_NO_THROW(objects = JsonLines(o.out)) << o.out;
    ASSERT_EQ(objects.size(), c.results.size()) << o.out;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const nlohmann::json& j = objects[i];
      EXPECT_EQ(j.at("result"), c.results[i]) << j.dump();
      EXPECT_EQ(j.at("command"), args[0]);
      // A file refused before any port was touched is still each port's run, on record; only
      // a command that made no sense reached no port.
      EXPECT_EQ(j.at("port").is_null(), c.status == 64) << j.dump();
      EXPECT_TRUE(j.at("record").is_object()) << j.dump();
      for (const char* key :
           {"exit", "pages_total", "pages_written", "pages_failed", "pages_unchanged", "retries",
            "bytes_skipped", "bytes_differing", "seconds"})
        EXPECT_TRUE(j.at(key).is_number()) << key;
      EXPECT_TRUE(j.at("device_silent").is_boolean());
      EXPECT_TRUE(j.at("interrupted").is_boolean());
      EXPECT_TRUE(j.at("problem").is_string());
    }
    EXPECT_EQ(objects.back().at("exit"), c.status);
    EXPECT_NE(objects.back().at("problem").get<std::string>().find(c.problemHas), std::string::npos)
        << objects.back().dump();
  }

  // The name comes back as it was but for the byte that is no UTF-8: U+FFFD in its place.
  const Outcome named = RunArgs({"verify", odd, "-p", sim.Path(), "--json"}, file);
  const auto object = JsonLines(named.out).at(0);
  EXPECT_EQ(object.at("file"), file.Dir() + "/a\"b\tc\xEF\xBF\xBD.hex");
}

TEST(Json, TooLargeAndInterruptedInputAreJsonToo) {
  TempFile dir("");
  const Outcome big = RunShell("yes \":00000001FF\" | " + Exe + " flash - -p sim --json", dir);
  std::vector<nlohmann::json> objects;
  ASSERT_NO_THROW(objects = JsonLines(big.out)) << big.out;
  ASSERT_EQ(objects.size(), 1u) << big.out;
  EXPECT_EQ(objects[0].at("result"), "Flash Write Error") << "as standard output and the record say";
  EXPECT_EQ(objects[0].at("exit"), 3);
  EXPECT_EQ(objects[0].at("file"), "-");
  EXPECT_NE(objects[0].at("problem").get<std::string>().find("larger than 64 MiB"),
            std::string::npos);

  Piped run({"verify", "-", "-p", "sim", "--json"}, dir);
  ASSERT_EQ(write(run.In(), ":00000001FF\n", 12), 12);
  ASSERT_TRUE(run.WaitTaken(60));
  kill(run.Pid(), SIGINT);
  const Outcome stopped = run.Wait();
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  ASSERT_NO_THROW(objects = JsonLines(stopped.out)) << stopped.out;
  ASSERT_EQ(objects.size(), 1u) << stopped.out;
  EXPECT_EQ(objects[0].at("result"), "interrupted");
  EXPECT_EQ(objects[0].at("exit"), 130);
  EXPECT_EQ(objects[0].at("interrupted"), true);
}

// ---- sim:FILE -----------------------------------------------------------------------------

// Two commands on one sim:FILE would both load the flash and the later save would undo the
// earlier: the second is refused as busy, as a real port in use is.
TEST(SimFile, ASecondCommandOnTheSameFileIsBusy) {
  constexpr unsigned PageCount = 12;
  TempFile file(Pages(PageCount));
  const std::string kept = file.Dir() + "/sim.bin";
  Background first("flash -v " + file.Path() + " -p sim:" + kept, file, "first");
  // Its first step on standard error: the flash is loaded and held.
  ASSERT_TRUE(AppearsIn(file.Dir() + "/first.err", " ms  ", 10.0));
  const Outcome second = RunUpdate("flash -q " + file.Path() + " -p sim:" + kept, file);
  EXPECT_EQ(second.status, 2) << second.err;
  EXPECT_NE(second.err.find("cannot open sim:" + kept + ": busy: another program has it open"),
            std::string::npos)
      << second.err;
  const Outcome o = first.Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  // Free again afterwards, and holding the first command's flash.
  EXPECT_EQ(RunUpdate("verify -q " + file.Path() + " -p sim:" + kept, file).status, 0);
}

// A flash the simulated device could not keep is lost: the run failed, and says so.
TEST(SimFile, ASaveThatFailsIsTheRunsFailure) {
  TempFile file(Pages(2));
  const std::string kept = file.Dir() + "/sim.bin";
  // The flash (8 KiB) is more than a 4 KiB file size limit lets the save write.
  for (const char* command : {"flash", "verify"}) {
    SCOPED_TRACE(command);
    const std::string cmd = "trap '' XFSZ; ulimit -f 4; exec " + std::string(UpdateExe) + " " +
                            command + " " + file.Path() + " --no-record -p sim:" + kept + " >" +
                            file.Dir() + "/out 2>" + file.Dir() + "/err";
    const int raw = std::system(cmd.c_str());
    const std::string out = ReadAll(file.Dir() + "/out"), err = ReadAll(file.Dir() + "/err");
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << err;
    EXPECT_EQ(LastLine(out),
              std::string(command) == "flash" ? "Flash Write Error" : "Verify Error");
    EXPECT_NE(err.find("cannot save the simulated device's flash to " + kept), std::string::npos)
        << err;
  }
}

// The save's file beside the flash has no name another user could plant a link at: a link
// waiting at the old fixed name is neither followed nor removed.
TEST(SimFile, TheSaveFollowsNoPlantedLink) {
  TempFile file(Pages(2));
  const std::string kept = file.Dir() + "/sim.bin";
  const std::string victim = file.Dir() + "/victim.txt";
  std::ofstream(victim) << "somebody else's";
  std::filesystem::create_symlink(victim, kept + ".tmp");
  EXPECT_EQ(RunUpdate("flash -q " + file.Path() + " --no-record -p sim:" + kept, file).status, 0);
  EXPECT_EQ(ReadAll(victim), "somebody else's");
  EXPECT_TRUE(std::filesystem::is_symlink(kept + ".tmp"));
  EXPECT_EQ(std::filesystem::file_size(kept), 8192u);
  EXPECT_EQ(RunUpdate("verify -q " + file.Path() + " --no-record -p sim:" + kept, file).status, 0);
}

// A sim:FILE is a device's flash of exactly 8 KiB: a longer file would be cut to it by the
// save, even of a verify. Missing, it is made; of another size, the device does not open.
TEST(SimFile, OnlyAFileOfTheDevicesSizeIsAFlash) {
  TempFile file(Pages(2));
  const std::string kept = file.Dir() + "/sim.bin";
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{100}, std::size_t{8193}, std::size_t{20000}}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, '\x33');
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << bytes;
    for (const char* command : {"verify", "flash"}) {
      const Outcome o =
          RunUpdate(std::string(command) + " " + file.Path() + " --no-record -p sim:" + kept, file);
      EXPECT_EQ(o.status, 2) << o.err;
      EXPECT_NE(o.err.find("the simulated device's flash " + kept + " is not 8192 bytes long"),
                std::string::npos)
          << o.err;
      EXPECT_EQ(ReadAll(kept), bytes) << command;
    }
  }
  std::filesystem::remove(kept);
  EXPECT_EQ(RunUpdate("verify -q " + file.Path() + " --no-record -p sim:" + kept, file).status, 1);
  EXPECT_EQ(ReadAll(kept), std::string(8192, '\xFF')) << "made, blank, on first use";
}

// A command that changed nothing on the device leaves its file alone: not rewritten, not even
// replaced by the same bytes (another program may be watching it, or holding it open).
TEST(SimFile, ACommandThatWroteNothingLeavesTheFileAsItWas) {
  TempFile file(Pages(2));
  const std::string kept = file.Dir() + "/sim.bin";
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --no-record -p sim:" + kept, file).status, 0);
  const std::string flashed = ReadAll(kept);
  // An old time, so that a rewrite within the same clock tick shows too.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(kept, old);
  struct stat before {};
  ASSERT_EQ(stat(kept.c_str(), &before), 0);
  for (const std::string& words :
       {"verify " + file.Path(), "flash -n " + file.Path(), "flash --skip-unchanged " + file.Path(),
        "read " + file.Dir() + "/out.hex", "read --all " + file.Dir() + "/all.bin",
        "verify " + file.Dir() + "/all.bin"}) {
    SCOPED_TRACE(words);
    const Outcome o = RunUpdate(words + " -q --no-record -p sim:" + kept, file);
    EXPECT_EQ(o.status, 0) << o.err;
    struct stat after {};
    ASSERT_EQ(stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(std::filesystem::last_write_time(kept), old) << "rewritten";
    EXPECT_EQ(ReadAll(kept), flashed);
  }
  // A flash that changes the device does save.
  std::ofstream(file.Dir() + "/other.hex") << Pages(2, 0x50);
  ASSERT_EQ(
      RunUpdate("flash -q " + file.Dir() + "/other.hex --no-record -p sim:" + kept, file).status,
      0);
  EXPECT_NE(std::filesystem::last_write_time(kept), old);
  EXPECT_NE(ReadAll(kept), flashed);
}

// The run records' store saved over as a flash would lose every record, also when this
// command keeps none: refused by name (the store given, PLENK_RECORD's, SQLite's files beside
// it) and by content (a store under any other name).
TEST(SimFile, TheRunRecordsStoreIsNoFlash) {
  TempFile file(Pages(2));
  const std::string dir = file.Dir();
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --record " + dir + "/runs.sqlite -p sim", file)
                .status,
            0);
  const std::string store = ReadAll(dir + "/runs.sqlite");
  ASSERT_EQ(store.substr(0, 15), "SQLite format 3");
  std::filesystem::copy_file(dir + "/runs.sqlite", dir + "/old-runs.db");
  const std::string byDefault = dir + "/state/plenk-update/runs.sqlite";  // XDG_STATE_HOME below
  const struct {
    std::string args, says;
  } cases[] = {
      {"verify " + file.Path() + " --no-record -p sim:" + dir + "/runs.sqlite",
       "the simulated device's flash " + dir + "/runs.sqlite is an SQLite database"},
      {"read " + dir + "/x.hex --no-record -p sim:" + dir + "/old-runs.db",
       "the simulated device's flash " + dir + "/old-runs.db is an SQLite database"},
      {"flash -n " + file.Path() + " --record " + dir + "/runs.sqlite -p sim:" + dir +
           "/runs.sqlite",
       "the simulated device's flash " + dir + "/runs.sqlite is the run records' store"},
      {"verify " + file.Path() + " --record " + dir + "/runs.sqlite -p sim:" + dir +
           "/runs.sqlite-wal",
       "is the run records' store " + dir + "/runs.sqlite-wal"},
      {"verify " + file.Path() + " --no-record -p sim:" + dir + "/env.sqlite-shm",
       "is the run records' store " + dir +
           "/env.sqlite-shm that PLENK_RECORD names; nothing was touched"},
      {"verify " + file.Path() + " -p sim:" + dir + "/env.sqlite-journal",
       "is the run records' store " + dir + "/env.sqlite-journal, which this command uses"},
      // Named as what it is: this command keeps its record in PLENK_RECORD's store.
      {"verify " + file.Path() + " -p sim:" + byDefault,
       "the simulated device's flash " + byDefault + " is the run records' store " + byDefault +
           " (the default one); nothing was touched"},
  };
  const char* oldState = std::getenv("XDG_STATE_HOME");
  const bool hadState = oldState != nullptr;
  const std::string keptState = hadState ? oldState : "";
  setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  setenv("PLENK_RECORD", (dir + "/env.sqlite").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunUpdate(c.args, file);
    EXPECT_EQ(o.status, 64) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(dir + "/runs.sqlite"), store);
    EXPECT_FALSE(std::filesystem::exists(dir + "/runs.sqlite-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/env.sqlite-shm"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/env.sqlite-journal"));
  }
  unsetenv("PLENK_RECORD");
  if (hadState)
    setenv("XDG_STATE_HOME", keptState.c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(RunUpdate("history --record " + dir + "/runs.sqlite", file).status, 0);
}

// ---- The file is the one checked ----------------------------------------------------------

// A named file rewritten on disk after the command checked it (emptied, damaged, other data)
// changes nothing on the device: the run writes the copy it checked.
TEST(Process, ANamedFileChangedAfterTheCheckChangesNothing) {
  constexpr unsigned PageCount = 3;
  std::string damaged = Pages(PageCount);
  damaged.replace(damaged.find("\r\n:") + 5, 1, "G");
  for (const std::string& replacement : {std::string(), damaged, Pages(PageCount, 0x40)}) {
    TempFile file(Pages(PageCount));
    const std::string flash = file.Dir() + "/flash.bin";
    Outcome o;
    {
      DevSim sim({"--fill", "A5", "--pace", "9600"}, flash);
      Background run("flash -v " + file.Path() + " --port " + sim.Path(), file, "run");
      // Its first step: the port is open, so the file was checked.
      ASSERT_TRUE(AppearsIn(file.Dir() + "/run.err", " ms  ", 10.0));
      std::ofstream(file.Path(), std::ios::binary | std::ios::trunc) << replacement;
      o = run.Wait();
      usleep(300 * 1000);  // the leave is the last byte: let the device take it
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(HoldsPages(ReadAll(flash), PageCount));
  }
}

}  // namespace
}  // namespace plenk::test
