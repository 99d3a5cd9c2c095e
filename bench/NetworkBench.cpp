// The command line's flash directly on the pseudo-terminal and through ser2net on loopback
// (rfc2217://), once with ser2net's default options and once without its character delay, with
// what each turnaround costs on top, and the round trip of one byte through ser2net to an echo
// on a pseudo-terminal.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "RSCOM/Rfc2217Port.h"
#include "bench/Benchmarks.h"
#include "bench/Ser2net.h"

namespace plenkbench {

namespace {

// Median round trip of one byte from the network port through ser2net to an echo on a
// pseudo-terminal and back; options as for Ser2net.
double Ser2netRoundTripMs(const fs::path& dir, const std::string& options) {
  int master = -1, slave = -1;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 0;
  termios tio{};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  close(slave);
  const pid_t echo = fork();
  if (echo == 0) {
    std::uint8_t b;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 5000) < 0) _exit(0);
      if ((p.revents & POLLIN) != 0 && read(master, &b, 1) == 1) {
        if (write(master, &b, 1) != 1) _exit(0);
      } else if ((p.revents & POLLHUP) != 0) {
        usleep(1000);
      }
    }
  }
  std::vector<double> took;
  {
    Ser2net server(dir, name, options);
    plenk::Rfc2217Port port;
    if (server.Ready() && port.OpenDevice(server.Url(), "COM1:9600,N,8,1")) {
      port.SetTimeouts(1000);
      while (port.ReadByte() >= 0) {
      }
      for (int i = 0; i < 500; ++i) {
        const auto t0 = Steady::now();
        port.SendByte(0x55);
        if (port.ReadByte() != 0x55) break;
        took.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      }
    }
  }
  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
  close(master);
  if (took.empty()) return 0;
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

// The command line's flash on the pseudo-terminal and through ser2net, side by side.
int NetworkBench(const BenchSetup& setup) {
  const fs::path &bin = setup.bin, &dir = setup.dir, &hex = setup.hex;
  if (FindSer2net().empty()) {
    std::fprintf(stderr, "ser2net is not installed (scripts/deps.sh installs it)\n");
    return 1;
  }
  struct Setup {
    const char* what;
    const char* network;  // "" direct, "-" ser2net's defaults, else its options
  };
  const Setup setups[] = {
      {"flash, pty", ""},
      {"flash, ser2net", "-"},
      {"flash, ser2net nodelay", "chardelay: false"},
  };
  Bench bench(bin, dir);
  std::vector<RunResult> results;
  for (const Setup& setup : setups) {
    fs::remove(dir / "flash.bin");
    results.push_back(
        bench.Run(setup.what, {"flash", hex.string(), "--port", "PORT"}, false, {}, setup.network));
  }
  const double direct = results[0].wallMs;
  std::printf("%-24s %10s %10s %8s %12s %13s  %s\n", "run", "wall ms", "limit ms", "ratio",
              "turnarounds", "ms/turnaround", "result");
  for (const RunResult& r : results) {
    std::printf("%-24s %10.0f %10.0f %8.4f %12.0f %13.3f  %s (exit %d)\n", r.what.c_str(), r.wallMs,
                r.limitMs, r.wallMs / r.limitMs, r.turnarounds, (r.wallMs - direct) / r.turnarounds,
                r.lastLine.c_str(), r.status);
  }
  std::printf("(ms/turnaround: the wall time beyond the direct run's, per turnaround)\n");
  std::printf("\nOne byte through ser2net to an echo on a pty and back, median of 500:\n");
  std::printf("  ser2net defaults:          %.3f ms\n", Ser2netRoundTripMs(dir, ""));
  std::printf("  chardelay: false:          %.3f ms\n",
              Ser2netRoundTripMs(dir, "chardelay: false"));
  std::printf("  the pty alone:             %.3f ms\n", PtyRoundTripMs());
  return 0;
}

}  // namespace plenkbench
