// The default run: the whole application area flashed with the command line (--runs times, for a
// median), verified, read back, flashed from a shuffled file and again with --skip-unchanged,
// into four devices from one command, and flashed and verified with the window (offscreen);
// each against the limit for the commands it sent. Then how late this machine's sleeps wake,
// the clock's pause overshoot and the read time-out's accuracy.

#include <pty.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "RSCOM/PosixSerialPort.h"
#include "RSCOM/PreciseWait.h"
#include "RSCOM/SteadyClock.h"
#include "bench/Benchmarks.h"

namespace plenkbench {

namespace {

// How late a sleep until a moment on the monotonic clock wakes, with the timer slack low:
// what the waits must spin through to end on time.
Spread SleepOvershootMs(std::chrono::microseconds sleep, int count) {
  prctl(PR_SET_TIMERSLACK, 1UL);
  std::vector<double> late;
  for (int i = 0; i < count; ++i) {
    const auto due = Steady::now() + sleep;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    const timespec until{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    late.push_back(MsSince(due));
  }
  return Of(late);
}

// skipOnly: only the command line's flashes and the flash again with --skip-unchanged, then the
// waits.
int FlashRuns(const BenchSetup& setup, bool skipOnly) {
  const fs::path &bin = setup.bin, &dir = setup.dir, &hex = setup.hex,
                 &shuffledHex = setup.shuffledHex;
  const int flashRuns = setup.runs;
  const bool withWindow = setup.withWindow;
  const std::vector<std::string>& simExtra = setup.simExtra;
  std::vector<RunResult> results;
  Bench bench(bin, dir);
  std::vector<double> flashRatios;
  for (int i = 0; i < flashRuns; ++i) {
    results.push_back(bench.Run("command line, flash", {"flash", hex.string(), "--port", "PORT"},
                                false, simExtra));
    flashRatios.push_back(results.back().wallMs / results.back().limitMs);
  }
  RunResult readRun{};
  if (!skipOnly) {
    results.push_back(bench.Run("command line, verify", {"verify", hex.string(), "--port", "PORT"},
                                false, simExtra));
    // The device's application area back into a file: each page read twice.
    results.push_back(bench.Run("command line, read",
                                {"read", (dir / "read.hex").string(), "--port", "PORT"}, false,
                                simExtra));
    readRun = results.back();
    // The same records, shuffled: each page is still written once.
    fs::remove(dir / "flash.bin");
    results.push_back(bench.Run("flash, shuffled file",
                                {"flash", shuffledHex.string(), "--port", "PORT"}, false,
                                simExtra));
  }
  // The device holds the file now: a second flash that skips what is already there.
  results.push_back(bench.Run("flash again, skipping",
                              {"flash", hex.string(), "--port", "PORT", "--skip-unchanged"}, false,
                              simExtra));
  const double skipShare = results.back().wallMs / Median([&] {
                             std::vector<double> walls;
                             for (int i = 0; i < flashRuns; ++i) walls.push_back(results[i].wallMs);
                             return walls;
                           }());
  // Four devices at once from one command.
  if (!skipOnly) {
    results.push_back(
        bench.RunMany("4 devices at once", {"flash", "-q", hex.string(), "PORTS"}, 4, simExtra));
  }
  if (withWindow && !skipOnly) {
    fs::remove(dir / "flash.bin");
    results.push_back(bench.Run("window, flash", {"--com1", "PORT", "--demo-flash", hex.string()},
                                true, simExtra));
    results.push_back(bench.Run("window, verify", {"--com1", "PORT", "--demo-verify", hex.string()},
                                true, simExtra));
  }

  // What one turnaround through a pseudo-terminal costs between two processes, beyond the
  // line: the program's byte to the device and the device's answer back.
  const double roundTripMs = PtyRoundTripMs();

  std::printf("%-22s %10s %10s %10s %8s %9s %8s %6s %8s %6s  %s\n", "run", "wall ms", "run ms",
              "limit ms", "ratio", "peak MB", "cpu s", "core", "dev cpu", "core", "result");
  for (const auto& r : results) {
    const double measured = r.runMs > 0 ? r.runMs : r.wallMs;
    // Processor time against the process's whole life, start-up included.
    std::printf(
        "%-22s %10.0f %10.0f %10.0f %8.4f %9.1f %8.2f %5.1f%% %8.2f %5.1f%%  %s (exit %d)\n",
        r.what.c_str(), r.wallMs, measured, r.limitMs, measured / r.limitMs, r.peakKb / 1024.0,
        r.cpuMs / 1000, 100 * r.cpuMs / r.wallMs, r.simCpuMs / 1000, 100 * r.simCpuMs / r.wallMs,
        r.lastLine.c_str(), r.status);
    const double floorMs = r.limitMs + r.turnarounds * roundTripMs;
    std::printf(
        "%-22s with the pty's round trip per turnaround (%.0f x %.3f ms): %.0f ms, ratio %.4f\n",
        "", r.turnarounds, roundTripMs, floorMs, measured / floorMs);
    if (r.logMs >= 0)
      std::printf("%-22s log operations %.1f ms = %.3f%% of the run\n", "", r.logMs,
                  100.0 * r.logMs / measured);
    // A run on a machine that is busy with other work ends later; this says how busy.
    if (r.machineBusyMs >= 0)
      std::printf("%-22s other processes meanwhile: %.0f%% of a core\n", "",
                  std::max(0.0, 100 * (r.machineBusyMs - r.cpuMs - r.simCpuMs) / r.wallMs));
  }
  std::printf("command line, flash: median ratio of %d runs %.4f\n", flashRuns,
              Median(flashRatios));
  std::printf("flash again with --skip-unchanged: %.3f of a full flash's time\n", skipShare);
  // The limit of a read of the application area: the entry, 124 pages read twice, the leave.
  const double readLimitMs = EntryMs + 124 * 2 * ReadMs + LeaveMs;
  if (!skipOnly)
    std::printf(
        "command line, read: %.0f ms, %.4f of the limit of 124 pages x two reads (%.0f ms)\n",
        readRun.wallMs, readRun.wallMs / readLimitMs, readLimitMs);
  std::printf(
      "4 devices at once: ratio to one device's limit (the row's ratio), processor of the "
      "program and of all four devices in the row\n");

  // How late sleeps wake here; the waits spin through SpinMargin before each deadline.
  std::printf("\nSleep overshoot, timer slack 1 ns (clock_nanosleep to an absolute time):\n");
  for (const auto sleep : {std::chrono::microseconds(1000), std::chrono::microseconds(5000)}) {
    const Spread late = SleepOvershootMs(sleep, 5000000 / static_cast<int>(sleep.count()) + 500);
    std::printf("  %5.1f ms sleeps: median %.4f ms, 99th percentile %.4f ms, max %.4f ms\n",
                sleep.count() / 1000.0, late.median, late.p99, late.max);
  }

  // The clock's pause: how far past 10 ms it returns, and how much processor it keeps.
  plenk::SteadyClock clock;
  clock.StartClock();
  std::vector<double> overshoot;
  const double cpu0 = ThreadCpuMs();
  const auto wall0 = Steady::now();
  for (int i = 0; i < 300; ++i) {
    const auto t0 = Steady::now();
    clock.WaitMs(10);
    overshoot.push_back(MsSince(t0) - 10);
  }
  const double waitShare = (ThreadCpuMs() - cpu0) / MsSince(wall0);
  const Spread o = Of(overshoot);
  std::printf(
      "WaitMs(10) overshoot over 300 waits: median %.4f ms, max %.4f ms; processor %.1f%% of "
      "the pauses; spin margin now %.3f ms\n",
      o.median, o.max, 100 * waitShare,
      std::chrono::duration<double, std::milli>(plenk::SpinMargin()).count());

  // The read time-out on a silent pseudo-terminal.
  int master = -1, slave = -1;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
    close(slave);
    plenk::PosixSerialPort port;
    port.OpenDevice(name, "COM1:9600,N,8,1");
    for (const unsigned c : {10u, 300u}) {
      port.SetTimeouts(c);
      std::vector<double> took;
      const double readCpu0 = ThreadCpuMs();
      const auto readWall0 = Steady::now();
      for (int i = 0; i < (c == 10 ? 100 : 10); ++i) {
        const auto t0 = Steady::now();
        port.ReadByte();
        took.push_back(MsSince(t0));
      }
      const double readShare = (ThreadCpuMs() - readCpu0) / MsSince(readWall0);
      const Spread s = Of(took);
      std::printf(
          "ReadByte time-out, c = %u (due %u ms): median %.3f ms, max %.3f ms; processor "
          "%.1f%%\n",
          c, 1 + c, s.median, s.max, 100 * readShare);
    }
    port.Close();
    close(master);
  }
  return 0;
}

}  // namespace

int FlashBench(const BenchSetup& setup) { return FlashRuns(setup, false); }

int SkipOnlyBench(const BenchSetup& setup) { return FlashRuns(setup, true); }

}  // namespace plenkbench
