// plenk-bench: how close a full flash and verify come to what the line and the device allow.
//
// Each benchmark flashes the whole application area (124 pages in records of 16 bytes) into
// plenk-devsim paced at 9600 baud, through the real serial backend on a pseudo-terminal, and
// compares the run with the limit for the commands it sent. Without an option the default run;
// an option from bench/Benchmarks.def runs that benchmark alone.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/Benchmarks.h"

namespace {

using plenkbench::BenchSetup;
namespace fs = std::filesystem;

struct Benchmark {
  std::string option;  // "" for the default run
  const char* usage;
  int (*run)(const BenchSetup&);
};

const Benchmark Benchmarks[] = {
#define PLENK_BENCHMARK(function, flag, help) {flag, help, plenkbench::function},
#include "bench/Benchmarks.def"
#undef PLENK_BENCHMARK
};

void PrintUsage() {
  std::fputs(R"(Usage: plenk-bench [BUILD-DIR] [options]
  --no-window         skip the window's runs
  --runs N            flash with the command line N times and take the median (default 3)
  --devsim-spin MS    the device polls without sleeping for MS after a byte moved (default 0)
)",
             stderr);
  for (const Benchmark& b : Benchmarks) {
    if (b.option.empty()) continue;
    std::fprintf(stderr, "  %-19s ", b.option.c_str());
    for (const char* c = b.usage; *c != '\0'; ++c) {
      std::fputc(*c, stderr);
      if (*c == '\n') std::fprintf(stderr, "%22s", "");
    }
    std::fputc('\n', stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  BenchSetup setup;
  setup.bin = "build";
  // Where several benchmarks are asked for, the first in the list runs.
  const Benchmark* chosen = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto named =
        std::find_if(std::begin(Benchmarks), std::end(Benchmarks),
                     [&](const Benchmark& b) { return !b.option.empty() && b.option == a; });
    if (a == "--no-window") {
      setup.withWindow = false;
    } else if (a == "--runs" && i + 1 < argc) {
      setup.runs = std::max(1, std::atoi(argv[++i]));
      setup.runsGiven = true;
    } else if (a == "--devsim-spin" && i + 1 < argc) {
      setup.simExtra = {"--spin-after", argv[++i]};
    } else if (named != std::end(Benchmarks)) {
      if (chosen == nullptr || named < chosen) chosen = named;
    } else if (a.rfind("-", 0) != 0) {
      setup.bin = a;
    } else {
      PrintUsage();
      return 64;
    }
  }
  if (chosen == nullptr)
    chosen = std::find_if(std::begin(Benchmarks), std::end(Benchmarks),
                          [](const Benchmark& b) { return b.option.empty(); });

  setup.dir = fs::temp_directory_path() / ("plenk-bench-" + std::to_string(getpid()));
  fs::create_directories(setup.dir);
  setup.hex = setup.dir / "application.hex";
  plenkbench::WriteApplicationFile(setup.hex);
  setup.shuffledHex = setup.dir / "shuffled.hex";
  plenkbench::WriteApplicationFile(setup.shuffledHex, true);
  // The runs keep their records here, not in the home folder of whoever runs the benchmark.
  setenv("PLENK_RECORD", (setup.dir / "bench-runs.sqlite").c_str(), 1);
  const int status = chosen->run(setup);
  fs::remove_all(setup.dir);
  return status;
}
