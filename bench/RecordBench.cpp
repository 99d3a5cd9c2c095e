// What keeping a run's record costs, in an SQLite file and in a throwaway PostgreSQL server:
// the store opened and one record of a full flash (124 pages) kept, as the command line does
// after each port's run, the whole command with and without a record, and the spool.

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/Benchmarks.h"
#include "bench/PgServer.h"
#include "record/RunRecord.h"
#include "record/Spool.h"

namespace plenkbench {

namespace {

plenk::RunRecord FullFlashRecord() {
  plenk::RunRecord r;
  r.started = r.ended = "2026-12-16T12:00:00.000Z";
  r.host = "bench";
  r.user = "bench";
  r.version = PLENK_VERSION;
  r.command = "flash";
  r.options = "plenk-update flash application.hex -p /dev/ttyUSB0";
  r.port = r.portResolved = "/dev/ttyUSB0";
  r.usbId = "0403:6001";
  r.serial = "A50285BI";
  r.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  r.file = "application.hex";
  r.fileSize = 21000;
  r.sha256 = std::string(64, 'a');
  r.pagesTotal = r.pagesWritten = 124;
  r.result = "Flash Write OK  ";
  r.seconds = 49.9;
  for (unsigned p = 0; p < 124; ++p)
    r.pages.push_back({static_cast<std::uint16_t>(64 * p), 1, 'w'});
  return r;
}

// Median and 90th percentile of opening the store and keeping one record, n times.
std::pair<double, double> KeepMs(const std::string& target, int n) {
  const plenk::RunRecord record = FullFlashRecord();
  plenk::OpenRecordStore(target);  // the schema made once beforehand, as on a line
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Steady::now();
    plenk::OpenRecordStore(target)->Keep(record);
    ms.push_back(MsSince(t0));
  }
  std::sort(ms.begin(), ms.end());
  return {Median(ms), ms[ms.size() * 9 / 10]};
}

// The whole command with and without its record, interleaved; the median of the differences.
// The file is damaged, so the command ends right after its check: what is left is the program
// and the record, with no device time to blur it.
double CommandCostMs(const fs::path& bin, const fs::path& dir, const std::string& target, int n) {
  const std::string exe = (bin / "plenk-update").string();
  const fs::path hex = dir / "damaged.hex";
  std::ofstream(hex) << ":10000000000102030405060708090A0B0C0D0E0F77\n:00000001FF\n";
  std::vector<double> extra;
  for (int i = 0; i < n; ++i) {
    double took[2];
    for (int with = 0; with < 2; ++with) {
      const std::string cmd =
          exe + " flash -q " + hex.string() + " -p sim " +
          (with ? "--record-required --record '" + target + "'" : "--no-record") +
          " >/dev/null 2>&1";
      const auto t0 = Steady::now();
      if (std::system(cmd.c_str()) != 3 << 8) return -1;
      took[with] = MsSince(t0);
    }
    extra.push_back(took[1] - took[0]);
  }
  return Median(extra);
}

}  // namespace

int RecordBench(const BenchSetup& setup) {
  const fs::path &bin = setup.bin, &dir = setup.dir;
  constexpr int Keeps = 50, Commands = 30;
  const std::string sqlite = (dir / "runs.sqlite").string();
  PgServer pg;
  const bool havePg = pg.Start(dir);
  if (!havePg)
    std::fprintf(stderr, "no PostgreSQL server could be started: its rows are left out\n");
  std::printf(
      "The record of one run (a full flash: 124 pages), kept %d times; the command line\n"
      "opens the store for each record, as here. Then the whole command (a damaged file,\n"
      "refused and recorded) with and without the record, %d times each, interleaved.\n\n",
      Keeps, Commands);
  std::printf(
      "| store | open and keep, median | 90th percentile | the command's extra time, median |\n");
  std::printf("|---|---|---|---|\n");
  const auto row = [&](const char* name, const std::string& target) {
    const auto [median, p90] = KeepMs(target, Keeps);
    std::printf("| %s | %.2f ms | %.2f ms | %.1f ms |\n", name, median, p90,
                CommandCostMs(bin, dir, target, Commands));
  };
  row("SQLite (WAL, a local file)", sqlite);
  if (havePg) row("PostgreSQL (unix socket, same machine)", pg.url);

  // The spool: writing a record that the store did not take, and adding what waits once the
  // store is back (each checked against the store first, so none goes in twice).
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  std::printf(
      "\nThe spool (%d records of a full flash): write one, and add them all once the store is "
      "back.\n\n",
      Keeps);
  std::printf(
      "| store | spool one record, median | 90th percentile | add one spooled record, mean |\n");
  std::printf("|---|---|---|---|\n");
  const auto spoolRow = [&](const char* name, const std::string& target) {
    plenk::RunRecord record = FullFlashRecord();
    std::vector<double> ms;
    for (int i = 0; i < Keeps; ++i) {
      record.ended = "2026-12-16T12:00:" + std::to_string(10 + i) + ".000Z";
      const auto t0 = Steady::now();
      plenk::SpoolRecord(target, record);
      ms.push_back(MsSince(t0));
    }
    std::sort(ms.begin(), ms.end());
    auto store = plenk::OpenRecordStore(target);
    const auto t0 = Steady::now();
    const unsigned added =
        plenk::DrainSpool(target, *store, Steady::now() + std::chrono::minutes(5));
    const double drainMs = MsSince(t0);
    std::printf("| %s | %.2f ms | %.2f ms | %.2f ms (%u added) |\n", name, Median(ms),
                ms[ms.size() * 9 / 10], added > 0 ? drainMs / added : 0.0, added);
  };
  spoolRow("SQLite (WAL, a local file)", sqlite);
  if (havePg) spoolRow("PostgreSQL (unix socket, same machine)", pg.url);

  // history -n 0 over stores of growing size: its memory should not grow with them.
  std::printf("\nhistory -n 0 --json (and --stats) over an SQLite store of N runs: time and the\n"
              "process's peak memory.\n\n");
  std::printf("| runs | --json time | --json peak RSS | --stats time | --stats peak RSS |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const int runs : {1000, 100000}) {
    const std::string many = (dir / ("many-" + std::to_string(runs) + ".sqlite")).string();
    {
      auto store = plenk::OpenRecordStore(many);
      store->Keep(FullFlashRecord());
    }
    const std::string columns =
        "ended, host, user_name, version, command, options, port, port_resolved, usb_id, serial, "
        "by_id, file, file_size, sha256, pages_total, pages_written, pages_unchanged, "
        "pages_failed, retries, bytes_skipped, skipped_why, bytes_differing, result, exit_status, "
        "signal, problem";
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i <= " +
                            std::to_string(runs - 1) + ") INSERT INTO runs (started, seconds, " +
                            columns + ") SELECT printf('2026-12-01T%05d', i), i % 50 + 0.5, " +
                            columns + " FROM runs, n";
    if (std::system(("sqlite3 '" + many + "' \"" + sql + "\"").c_str()) != 0) {
      std::fprintf(stderr, "sqlite3 could not fill %s\n", many.c_str());
      return 1;
    }
    const auto measure = [&](const std::string& how) {
      const auto t0 = Steady::now();
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/bin/sh", "sh", "-c",
              (bin.string() + "/plenk-update history -n 0 " + how + " --record '" + many + "'").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      rusage use {};
      wait4(pid, &status, 0, &use);
      return std::make_pair(MsSince(t0), use.ru_maxrss / 1024.0);
    };
    const auto [jsonMs, jsonMb] = measure("--json");
    const auto [statsMs, statsMb] = measure("--stats");
    std::printf("| %d | %.0f ms | %.1f MB | %.0f ms | %.1f MB |\n", runs, jsonMs, jsonMb, statsMs,
                statsMb);
  }
  return 0;
}

}  // namespace plenkbench
