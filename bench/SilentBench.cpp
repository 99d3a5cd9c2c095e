#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/Benchmarks.h"

namespace plenkbench {

// A device that stops answering, for each command: plenk-devsim dies at a chosen answer byte
// (after its entry answer, inside a page read, inside a page write) and the run's trace gives
// the time from the device's last byte to the leave command and to the port's close, the
// run's end. Goal: within a second at 9600 baud.
int SilentBench(const BenchSetup& setup) {
  const fs::path &bin = setup.bin, &dir = setup.dir, &hex = setup.hex;
  Bench bench(bin, dir);
  const fs::path trace = dir / "silent.trace", out = dir / "out.hex";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* silentFrom;  // 0 the entry's answer, then 65 per page read
    bool window = false;
  };
  const std::vector<Case> cases = {
      {"flash, silent after the entry", {"flash", hex.string(), "-p", "PORT"}, "1"},
      {"flash, mid-page read", {"flash", hex.string(), "-p", "PORT"}, "30"},
      {"flash, mid-page write", {"flash", hex.string(), "-p", "PORT"}, "100"},
      {"flash, mid read-back", {"flash", hex.string(), "-p", "PORT"}, "140"},
      {"verify, mid-page read", {"verify", hex.string(), "-p", "PORT"}, "95"},
      {"read, mid-page read", {"read", out.string(), "-p", "PORT"}, "100"},
      {"erase, mid-page write", {"erase", "-p", "PORT"}, "100"},
      {"dry run, mid-page read", {"flash", "--dry-run", hex.string(), "-p", "PORT"}, "30"},
      {"backup, mid-page read",
       {"flash", "--backup", out.string(), hex.string(), "-p", "PORT"},
       "50"},
      {"window flash, mid-page write",
       {"--com1", "PORT", "--demo-flash", hex.string()},
       "100",
       true},
      {"window verify, mid-page read",
       {"--com1", "PORT", "--demo-verify", hex.string()},
       "95",
       true},
  };
  std::printf("%-30s %8s %14s %14s %10s  %s\n", "command, where the device stops", "wall ms",
              "last byte→CB", "last byte→end", "time-outs", "result");
  double worst = 0;
  for (const Case& c : cases) {
    fs::remove(dir / "flash.bin");
    fs::remove(trace);
    fs::remove(out);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--trace", trace.string()});
    const RunResult r =
        bench.Run(c.what, args, c.window, {"--fill", "A5", "--silent-from", c.silentFrom});
    // Times in the trace: microseconds since the port opened.
    double lastRecv = -1, leave = -1, end = -1;
    int timeouts = 0;
    std::ifstream t(trace);
    for (std::string line; std::getline(t, line);) {
      std::istringstream words(line);
      long long us = 0;
      std::string event, arg;
      if (!(words >> us >> event)) continue;
      words >> arg;
      if (event == "recv") lastRecv = us / 1000.0;
      if (event == "send" && arg == "CB") leave = us / 1000.0;
      if (event == "close") end = us / 1000.0;
      if (event == "timeout") ++timeouts;
    }
    const double toEnd = lastRecv >= 0 && end >= 0 ? end - lastRecv : -1;
    worst = std::max(worst, toEnd);
    std::printf("%-30s %8.0f %14.0f %14.0f %10d  %s (exit %d)\n", c.what, r.wallMs,
                lastRecv >= 0 && leave >= 0 ? leave - lastRecv : -1.0, toEnd, timeouts,
                r.lastLine.c_str(), r.status);
  }
  std::printf("worst: %.0f ms from the device's last byte to the run's end (goal: 1000)\n", worst);
  return 0;
}

}  // namespace plenkbench
