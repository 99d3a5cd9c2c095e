/*
 * Runs the station command as a separate process, puts simulated boards on and off with signals,
 * and takes its timings from the text the programs write. One plain flash through Bench comes
 * first and gives the wall time the boards are measured against. The helpers poll the redirected
 * output files, so a moment can be noted slightly late. The device has to start before station,
 * because its output names the port that station opens.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Benchmarks.h"

namespace plenkbench {

namespace {

// Reads the whole file afresh at each call, since another process may still be adding to it. A
// file that can't be opened gives an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The moment the nth text appears in the file (looked at every 2 ms), or -1 after seconds.
Steady::time_point WhenAppears(const fs::path& path, const std::string& text, unsigned nth,
                               double seconds) {
  const auto until = Steady::now() + std::chrono::duration<double>(seconds);
  while (Steady::now() < until) {
    const std::string all = Slurp(path);
    // The count starts from the top at each look, so nth is a position in the whole output: the
    // third board's answer is the third match.
    unsigned seen = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
      if (++seen >= nth) return Steady::now();
    usleep(2000);
  }
  // The clock's epoch marks that the time ran out.
  return Steady::time_point{};
}

// The process's user and system time so far, in ms, from /proc.
double ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program's name stands in brackets and may itself hold spaces or brackets, so fields are
  // counted from the last closing one. Two characters on, field 3 begins; 14 and 15 are the user
  // and system time.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both are in clock ticks: at 100 ticks a second, 7 ticks give 70 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits without a limit, so the signal has to be one that ends the child.
void End(pid_t pid, int signal) {
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

// station against a paced plenk-devsim bench: a board's flash from its first answer to its
// PASS against a plain flash of it, the time to notice a board put on and one taken off, and
// the processor time while no board is there.
int StationBench(const BenchSetup& setup) {
  const fs::path &bin = setup.bin, &dir = setup.dir, &hex = setup.hex;
  Bench bench(bin, dir);
  // Neither this run nor station keeps a record, so that cost stays out of the ratio.
  const RunResult plain =
      bench.Run("command line, flash", {"flash", hex.string(), "--port", "PORT", "--no-record"},
                false, setup.simExtra);
  std::printf("plain flash: %.0f ms (exit %d)\n", plain.wallMs, plain.status);

  const fs::path events = dir / "bench.events", simOut = dir / "bench.out";
  std::vector<std::string> simArgs = {(bin / "plenk-devsim").string(), "--pace", "9600",
                                      "--bench", "--events", events.string()};
  simArgs.insert(simArgs.end(), setup.simExtra.begin(), setup.simExtra.end());
  const pid_t sim = Spawn(simArgs, simOut.string(), (dir / "bench.err").string());
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    port = Slurp(simOut);
    // Text without a newline may be half a port name, so it is dropped and read again 10 ms later.
    if (port.find('\n') == std::string::npos) port.clear(), usleep(10000);
  }
  port = port.substr(0, port.find('\n'));
  const fs::path out = dir / "station.out", err = dir / "station.err";
  const pid_t station = Spawn({(bin / "plenk-update").string(), "station", hex.string(), "-p",
                               port, "--no-record"},
                              out.string(), err.string());
  // No board: what waiting costs.
  WhenAppears(err, "waiting for a board", 1, 10);
  // Only the difference over the 20 seconds counts, which leaves out the processor time of
  // station's start-up.
  const double cpu0 = ProcessCpuMs(station);
  const auto idle0 = Steady::now();
  usleep(20 * 1000 * 1000);
  const double idleCpu = ProcessCpuMs(station) - cpu0;
  const double idleMs = MsSince(idle0);
  std::printf("waiting for a board: %.0f ms of processor in %.0f ms (%.2f %% of a core)\n",
              idleCpu, idleMs, 100 * idleCpu / idleMs);

  std::vector<double> noticeOn, noticeOff, ratios;
  const int boards = setup.runsGiven ? setup.runs : 3;
  for (int k = 1; k <= boards; ++k) {
    const auto put = Steady::now();
    kill(sim, SIGUSR1);
    const auto answered = WhenAppears(err, "answers", static_cast<unsigned>(k), 30);
    const auto passed = WhenAppears(out, "PASS", static_cast<unsigned>(k), 120);
    // A board that fails ends the loop, but those before it still go into the medians.
    if (answered == Steady::time_point{} || passed == Steady::time_point{}) {
      std::printf("board %d: no PASS\n%s\n", k, Slurp(err).c_str());
      break;
    }
    noticeOn.push_back(std::chrono::duration<double, std::milli>(answered - put).count());
    const double runMs = std::chrono::duration<double, std::milli>(passed - answered).count();
    // The plain time covers its whole process, start-up included, while runMs begins at the first
    // answer: 49000 ms against 50000 gives 0.98.
    ratios.push_back(runMs / plain.wallMs);
    // Let it be looked at once more while it stays, then take it off.
    usleep(1500 * 1000);
    const auto off = Steady::now();
    kill(sim, SIGUSR2);
    const auto gone = WhenAppears(err, "is gone", static_cast<unsigned>(k), 30);
    noticeOff.push_back(std::chrono::duration<double, std::milli>(gone - off).count());
    std::printf("board %d: noticed after %.0f ms, first answer to PASS %.0f ms (%.4f of the "
                "plain flash), gone noticed after %.0f ms\n",
                k, noticeOn.back(), runMs, ratios.back(), noticeOff.back());
  }
  // Station ends first, while the device's terminal is still there.
  End(station, SIGTERM);
  End(sim, SIGTERM);
  // The medians below need at least one sample.
  if (ratios.empty()) return 1;
  const Spread on = Of(noticeOn), offs = Of(noticeOff);
  std::printf("median: first answer to PASS %.4f of a plain flash; a board put on noticed "
              "after %.0f ms (at most %.0f), taken off after %.0f ms (at most %.0f)\n",
              Median(ratios), on.median, on.max, offs.median, offs.max);
  return 0;
}

}  // namespace plenkbench
