/*
 * Flashes the simulated device in pairs, without and then with a trace, and compares the medians
 * of wall time over limit. Bench starts a device for each run and works out the limit from the
 * commands that device counted.
 */
#include <algorithm>
#include <cstdio>

#include "bench/Benchmarks.h"

namespace plenkbench {

// The flash with and without --trace, one after the other (--runs pairs): what writing the
// trace costs against the limit.
int TraceBench(const BenchSetup& setup) {
  const fs::path &bin = setup.bin, &dir = setup.dir, &hex = setup.hex;
  const int runs = setup.runsGiven ? setup.runs : 1;
  Bench bench(bin, dir);
  const fs::path trace = dir / "run.trace";
  std::vector<double> plain, traced;
  std::printf("%-26s %10s %10s %8s %8s %6s  %s\n", "run", "wall ms", "limit ms", "ratio", "cpu s",
              "others", "result");
  for (int i = 0; i < runs; ++i) {
    for (const bool withTrace : {false, true}) {
      std::vector<std::string> args = {"flash", hex.string(), "--port", "PORT"};
      if (withTrace) args.insert(args.end(), {"--trace", trace.string()});
      const RunResult r = bench.Run(
          withTrace ? "command line, flash, traced" : "command line, flash", args, false, {});
      // Dividing by the run's own limit keeps runs comparable even if they sent different
      // commands.
      const double ratio = r.wallMs / r.limitMs;
      (withTrace ? traced : plain).push_back(ratio);
      // With 1500 ms of busy time, 300 of it the program's and 200 the device's, a 50000 ms run
      // shows 2% for others; -1 means no figure.
      std::printf("%-26s %10.0f %10.0f %8.4f %8.2f %5.0f%%  %s (exit %d)\n", r.what.c_str(),
                  r.wallMs, r.limitMs, ratio, r.cpuMs / 1000,
                  r.machineBusyMs >= 0
                      ? std::max(0.0, 100 * (r.machineBusyMs - r.cpuMs - r.simCpuMs) / r.wallMs)
                      : -1.0,
                  r.lastLine.c_str(), r.status);
    }
  }
  // With an error code, file_size doesn't throw when the trace is absent, and the size prints as
  // 0.
  std::error_code ec;
  const auto size = fs::file_size(trace, ec);
  std::printf(
      "median ratio without --trace %.4f, with %.4f: difference %+.4f (%+.2f %% of the "
      "ratio); the trace %.0f kB\n",
      Median(plain), Median(traced), Median(traced) - Median(plain),
      100 * (Median(traced) - Median(plain)) / Median(plain), ec ? 0.0 : size / 1000.0);
  return 0;
}

}  // namespace plenkbench
