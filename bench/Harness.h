// What every benchmark shares: the application file it flashes, the limit the protocol sets for
// the commands a run sent, and a run of plenk-update against paced plenk-devsim processes with
// its wall time, peak memory and processor time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace plenkbench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// 9600 baud, 8N1: ten bit times a byte.
constexpr double ByteMs = 10000.0 / 9600.0;
// What each command costs at the least: its fixed pauses and its bytes on the line where
// nothing else overlaps them (the entry's answer comes during its last pause; a write's
// address travels during its first pause, its last answer during its last; each pair's two
// bytes and two answers take four byte times). The leave byte still has to leave the port.
constexpr double EntryMs = 710;
constexpr double ReadMs = 68 * ByteMs + 5;
constexpr double WriteMs = 50 + 32 * 4 * ByteMs + 25 + 25 + 5;
constexpr double LeaveMs = ByteMs;

// What the command line gave, and what every benchmark starts from.
struct BenchSetup {
  fs::path bin;          // the build folder: plenk-update, plenk-devsim
  fs::path dir;          // this run's scratch folder, removed at the end
  fs::path hex;          // the whole application area, records in address order
  fs::path shuffledHex;  // the same records shuffled
  bool withWindow = true;
  int runs = 3;  // --runs N
  bool runsGiven = false;
  std::vector<std::string> simExtra;  // options every paced plenk-devsim gets
};

// shuffled: the same records in an order that keeps coming back to pages already visited.
void WriteApplicationFile(const fs::path& path, bool shuffled = false);

// Busy time of all processors since boot, from /proc/stat; -1 where there is none.
double MachineBusyMs();
double CpuMs(const rusage& u);
double ThreadCpuMs();
double MsSince(Steady::time_point t0);
double Median(std::vector<double> v);

struct Spread {
  double median, p99, max;
};
Spread Of(std::vector<double> v);

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {});

// A plenk-devsim --report or a window's --demo-report: "KEY VALUE" a line.
std::map<std::string, double> ReadReport(const fs::path& path);

// The least time the commands in a devsim report can take, and how many times the program
// waits there for the device's first answer byte.
double LimitMs(const std::map<std::string, double>& counts, double* turnarounds);

// Median round trip of one byte through a pseudo-terminal to another process and back.
double PtyRoundTripMs();

struct RunResult {
  std::string what;
  double turnarounds = 0;  // times the program waits for the device's first answer byte
  double wallMs = 0;
  double runMs = 0;  // the run itself, where the program reports it (the window)
  double limitMs = 0;
  long peakKb = 0;
  double cpuMs = 0;           // the program's user and system time
  double simCpuMs = 0;        // the device's
  double machineBusyMs = -1;  // every processor's busy time meanwhile, all processes together
  int status = -1;
  std::string lastLine;
  double logMs = -1;
};

// Runs plenk-update from bin against paced plenk-devsim processes, its files in dir. "PORT" in
// the program's arguments stands for the device's port.
class Bench {
 public:
  Bench(fs::path bin, fs::path dir) : bin_(std::move(bin)), dir_(std::move(dir)) {}

  // window: the window's demo run (offscreen) instead of the command line. network: ser2net in
  // front of the device, with these options ("-" for none).
  RunResult Run(const std::string& what, const std::vector<std::string>& programArgs, bool window,
                const std::vector<std::string>& simExtra, const std::string& network = "");

  // One command serving `devices` paced devices at once ("PORTS" in the arguments stands for
  // "-p P1 -p P2 ..."). The limit is the slowest device's; processor time adds up all four
  // devices' in simCpuMs.
  RunResult RunMany(const std::string& what, const std::vector<std::string>& programArgs,
                    int devices, const std::vector<std::string>& simExtra);

 private:
  fs::path bin_, dir_;
};

}  // namespace plenkbench
