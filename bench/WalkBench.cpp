// The command line's flash of the whole application area (124 pages, each set in full by the
// file), --runs times: against the line time of the commands it sent, of the fewest commands
// that prove it (per page one write and its read-back, no read before it) and of what the walk
// sent while it read every page once before writing it. Run against an older build folder, the
// same benchmark gives that build's figures beside the same limits.

#include <algorithm>
#include <cstdio>

#include "bench/Benchmarks.h"

namespace plenkbench {

int WalkBench(const BenchSetup& setup) {
  constexpr int Pages = 7936 / 64;
  const double fewestMs = EntryMs + Pages * (WriteMs + ReadMs) + LeaveMs;
  const double readFirstMs = EntryMs + Pages * (WriteMs + 2 * ReadMs) + LeaveMs;
  Bench bench(setup.bin, setup.dir);
  std::vector<double> walls;
  std::printf("flash of %d whole pages from %s, %d runs\n", Pages, setup.bin.c_str(), setup.runs);
  std::printf("%-6s %10s %10s %8s %10s %8s %14s %6s  %s\n", "run", "wall ms", "sent ms", "ratio",
              "fewest ms", "ratio", "others' core", "exit", "result");
  for (int i = 0; i < setup.runs; ++i) {
    // A fresh device each time: the flash writes every page whatever it held.
    std::error_code ignored;
    fs::remove(setup.dir / "flash.bin", ignored);
    const RunResult r =
        bench.Run("flash", {"flash", setup.hex.string(), "--port", "PORT"}, false, setup.simExtra);
    walls.push_back(r.wallMs);
    const double others =
        r.machineBusyMs < 0 ? -1
                            : std::max(0.0, 100 * (r.machineBusyMs - r.cpuMs - r.simCpuMs) / r.wallMs);
    std::printf("%-6d %10.0f %10.0f %8.4f %10.0f %8.4f %13.0f%% %6d  %s\n", i + 1, r.wallMs,
                r.limitMs, r.wallMs / r.limitMs, fewestMs, r.wallMs / fewestMs, others, r.status,
                r.lastLine.c_str());
  }
  const double median = Median(walls);
  std::printf("median %.0f ms: %.4f of the fewest commands' %.0f ms (entry, %d x a write and its "
              "read-back, leave); %.4f of the %.0f ms the walk's commands took when it read each "
              "page once before writing it\n",
              median, median / fewestMs, fewestMs, Pages, median / readFirstMs, readFirstMs);
  return 0;
}

}  // namespace plenkbench
