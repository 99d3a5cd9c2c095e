// What taking a unit's number costs per unit: a port opens the pool's store and takes the
// next number in one transaction, as flash --serial does just before a device is written.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/Benchmarks.h"
#include "bench/PgServer.h"
#include "record/Serials.h"

namespace plenkbench {

namespace {

using Steady = std::chrono::steady_clock;

struct Row {
  double median = 0, p90 = 0, takeOnly = 0;
};

double Ms(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// n numbers taken from a new pool, each on a store opened for it; and n more on one store kept
// open, which is what the transaction alone costs.
Row Measure(const std::string& target, int n) {
  auto owner = plenk::SerialStore::Open(target, true);
  owner->CreatePool("bench", 1, 1000000, false, "2026-12-16T12:00:00.000Z");
  const plenk::UnitTaker by{"bench-3", "line", "/dev/ttyUSB0", "/dev/ttyUSB0", "0403:6001",
                            "A50285BI", "/dev/serial/by-id/usb-FTDI-A50285BI",
                            std::string(64, 'a'), "2026-12-16T12:00:00.000Z"};
  std::vector<double> each, kept;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Steady::now();
    plenk::SerialStore::Open(target, true)->Take("bench", by, "2026-12-16T12:00:01.000Z");
    each.push_back(Ms(t0));
  }
  for (int i = 0; i < n; ++i) {
    const auto t0 = Steady::now();
    owner->Take("bench", by, "2026-12-16T12:00:01.000Z");
    kept.push_back(Ms(t0));
  }
  Row r;
  std::sort(each.begin(), each.end());
  r.median = Median(each);
  r.p90 = each[each.size() * 9 / 10];
  r.takeOnly = Median(kept);
  return r;
}

int TakeCost(const std::string& sqlite, const std::string& postgres) {
  constexpr int Takes = 200;
  std::printf("A unit's number taken %d times from one pool, the store opened for each as a port\n"
              "does; then %d more on a store kept open (the transaction alone).\n\n",
              Takes, Takes);
  std::printf("| store | open and take, median | 90th percentile | the take alone, median |\n");
  std::printf("|---|---|---|---|\n");
  const auto row = [&](const char* name, const std::string& target) {
    try {
      const Row r = Measure(target, Takes);
      std::printf("| %s | %.2f ms | %.2f ms | %.2f ms |\n", name, r.median, r.p90, r.takeOnly);
    } catch (const std::exception& e) {
      std::printf("| %s | (%s) | | |\n", name, e.what());
    }
  };
  row("SQLite (WAL, a local file)", sqlite);
  if (!postgres.empty()) row("PostgreSQL (unix socket, same machine)", postgres);
  return 0;
}

}  // namespace

int SerialsBench(const BenchSetup& setup) {
  PgServer pg;
  if (!pg.Start(setup.dir))
    std::fprintf(stderr, "no PostgreSQL server could be started: its row is left out\n");
  return TakeCost((setup.dir / "serials.sqlite").string(), pg.url);
}

}  // namespace plenkbench
