/*
 * Runs the updater against simulated devices on pseudo-terminals and measures its time, processor
 * use and memory beside a limit worked out from the commands the devices counted. A run starts the
 * simulator first, polls its output for the terminal's name, puts that name into the program's
 * arguments, and reaps the program before it stops the simulator. The report is read only after
 * the simulator has been reaped, and LimitMs turns its counts into milliseconds. Bench::Run keeps
 * its files in one folder, flash.bin among them, so a run depends on what the one before it saved
 * there.
 */
#include "bench/Harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "bench/Ser2net.h"

namespace plenkbench {

namespace {

// digits is a minimum width, filled with zeros: Hex(16, 4) gives "0010". The buffer has room for
// seven digits and the terminator.
std::string Hex(unsigned value, int digits) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
  return buffer;
}
}  // namespace

// Writes 496 records of 16 bytes, addresses 0 to 7935. The seed is fixed, so every call produces
// the same bytes, and shuffling changes only the order of the records.
void WriteApplicationFile(const fs::path& path, bool shuffled) {
  std::ofstream f(path, std::ios::binary);
  std::uint32_t seed = 12345;
  std::vector<std::string> lines;
  for (unsigned address = 0; address < 7936; address += 16) {
    std::string line = ":10" + Hex(address, 4) + "00";
    // The checksum covers the length, both address bytes and the data; the record type 00 adds
    // nothing. Address 0x1230 starts it at 0x10 + 0x12 + 0x30 = 0x52.
    unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
    for (int i = 0; i < 16; ++i) {
      seed = seed * 1103515245 + 12345;
      const unsigned b = (seed >> 16) & 0xFF;
      line += Hex(b, 2);
      sum += b;
    }
    // The two's complement of the sum's low byte: 0x152 gives 0x100 - 0x52 = 0xAE. The outer mask
    // turns 0x100 into 00 when the low byte is 0.
    lines.push_back(line + Hex((0x100 - (sum & 0xFF)) & 0xFF, 2) + "\r\n");
  }
  if (shuffled) {
    std::uint32_t order = 777;
    for (std::size_t i = lines.size() - 1; i > 0; --i) {
      order = order * 1103515245 + 12345;
      // Record i trades places with one from 0 to i. The shift drops the generator's lowest bits,
      // which repeat after very few steps.
      std::swap(lines[i], lines[(order >> 8) % (i + 1)]);
    }
  }
  for (const auto& line : lines) f << line;
  // The end record is not in lines, so it stays last in the shuffled file too.
  f << ":00000001FF\r\n";
}

// Busy time of all cores together since boot, so only the difference of two calls means anything;
// -1 when it cannot be read. Idle and iowait are left out. At 100 ticks a second, 250 ticks are
// 250 / 0.1 = 2500 ms.
double MachineBusyMs() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  double user, nice, system, idle, iowait, irq, softirq, steal;
  if (!(f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) return -1;
  const double ticksPerMs = static_cast<double>(sysconf(_SC_CLK_TCK)) / 1000.0;
  return (user + nice + system + irq + softirq + steal) / ticksPerMs;
}

double CpuMs(const rusage& u) {
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// v must not be empty. With 300 values the 99th percentile is the sorted value at index 297.
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

double MsSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return CpuMs(u);
}

// v must not be empty. An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& kv : env) {
      // Split at the first '=', so a value may contain more of them.
      const auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit keeps the child from flushing stdio buffers copied from
    // the parent and from running its exit handlers.
    _exit(127);
  }
  return pid;
}

// A missing file gives an empty map, reading stops at the first pair that does not parse, and a
// repeated key keeps its last value.
std::map<std::string, double> ReadReport(const fs::path& path) {
  std::map<std::string, double> values;
  std::ifstream f(path);
  std::string key;
  double value;
  while (f >> key >> value) values[key] = value;
  return values;
}

// A count missing from the report is taken as 0. turnarounds must not be null; a write counts as
// 32 and a read as one, so 124 writes and 248 reads give 4216.
double LimitMs(const std::map<std::string, double>& counts, double* turnarounds) {
  auto count = [&](const char* k) { return counts.count(k) ? counts.at(k) : 0.0; };
  // The device answers the next entry in advance after each leave; the runs entered once
  // for each leave they sent.
  const double entries = count("leaves") > 0 ? count("leaves") : count("entries");
  *turnarounds = 32 * count("writes") + count("reads");
  return entries * EntryMs + count("reads") * ReadMs + count("writes") * WriteMs +
         count("leaves") * LeaveMs;
}

// The median of up to 2000 one-byte echoes from a forked child, or 0 when there is no terminal or
// no echo came back.
double PtyRoundTripMs() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
  termios tio{};
  tcgetattr(slave, &tio);
  // Without raw mode the terminal would hold the byte back until a line end and echo it itself.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  const pid_t echo = fork();
  if (echo == 0) {
    std::uint8_t b;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // A second of silence or an error ends the child, even if no signal reaches it.
      if (poll(&p, 1, 1000) != 1 || read(master, &b, 1) != 1 || write(master, &b, 1) != 1) _exit(0);
    }
  }
  std::vector<double> took;
  for (int i = 0; i < 2000; ++i) {
    std::uint8_t b = 0x55;
    const auto t0 = Steady::now();
    if (write(slave, &b, 1) != 1) break;
    pollfd p{slave, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1 || read(slave, &b, 1) != 1) break;
    took.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  close(slave);
  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
  close(master);
  if (took.empty()) return 0;
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

RunResult Bench::Run(const std::string& what, const std::vector<std::string>& programArgs,
                     bool window, const std::vector<std::string>& simExtra,
                     const std::string& network) {
  const fs::path report = dir_ / "report.txt";
  // Otherwise a report from the run before could be taken for this one's.
  fs::remove(report);
  const fs::path devOut = dir_ / "devsim.out";
  std::vector<std::string> simArgs = {
      (bin_ / "plenk-devsim").string(), "--pace",   "9600",         "--save",
      (dir_ / "flash.bin").string(),    "--report", report.string()};
  simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
  // ser2net opens the terminal for each connection and reads every byte while it has it.
  if (!network.empty()) simArgs.push_back("--each-open");
  // The device starts with what the last run saved; a caller that wants it to start without that
  // removes flash.bin first.
  if (fs::exists(dir_ / "flash.bin")) {
    simArgs.push_back("--flash");
    simArgs.push_back((dir_ / "flash.bin").string());
  }
  const pid_t sim = Spawn(simArgs, devOut.string(), (dir_ / "devsim.err").string());
  std::string pty;
  // Waits at most 200 x 10 ms = 2 s; after that pty stays empty.
  for (int i = 0; i < 200 && pty.empty(); ++i) {
    usleep(10000);
    std::ifstream(devOut) >> pty;
  }
  std::unique_ptr<Ser2net> server;
  std::string port = pty;
  if (!network.empty()) {
    server = std::make_unique<Ser2net>(dir_, pty, network == "-" ? "" : network);
    if (!server->Ready()) std::fprintf(stderr, "ser2net did not start (scripts/deps.sh)\n");
    port = server->Url();
  }
  std::vector<std::string> args = {(bin_ / "plenk-update").string()};
  for (auto a : programArgs) {
    if (a == "PORT") a = port;
    args.push_back(a);
  }
  const fs::path out = dir_ / "run.out", err = dir_ / "run.err", times = dir_ / "times.txt";
  fs::remove(times);
  if (window) args.insert(args.end(), {"--demo-report", times.string()});
  const auto start = Steady::now();
  const double busyBefore = MachineBusyMs();
  const pid_t pid = Spawn(
      args, out.string(), err.string(),
      window ? std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"} : std::vector<std::string>{});
  int status = 0;
  rusage usage{};
  // wait4 reaps the program and returns the resource use of this one child.
  wait4(pid, &status, 0, &usage);
  RunResult r;
  r.what = what;
  r.wallMs = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  if (busyBefore >= 0) r.machineBusyMs = MachineBusyMs() - busyBefore;
  r.peakKb = usage.ru_maxrss;
  r.cpuMs = CpuMs(usage);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  server.reset();
  kill(sim, SIGTERM);
  rusage simUsage{};
  // The simulator must have exited before its report is read below, so that whatever it writes
  // while ending is in the file.
  wait4(sim, nullptr, 0, &simUsage);
  r.simCpuMs = CpuMs(simUsage);

  std::ifstream o(window ? times : out);
  for (std::string line; std::getline(o, line);)
    if (!line.empty()) r.lastLine = line;
  r.limitMs = LimitMs(ReadReport(report), &r.turnarounds);
  if (window) {
    const auto t = ReadReport(times);
    // Without run_ms the 0 makes FlashRuns fall back on the wall time; without log_ms the -1 makes
    // it leave out the log row.
    r.runMs = t.count("run_ms") ? t.at("run_ms") : 0;
    r.logMs = t.count("log_ms") ? t.at("log_ms") : -1;
    r.lastLine = "(window) log_ms " + std::to_string(r.logMs);
  }
  return r;
}

// Each device gets its own folder and is given no saved flash, so nothing carries over between
// calls. All the terminals are looked up before the program starts.
RunResult Bench::RunMany(const std::string& what, const std::vector<std::string>& programArgs,
                         int devices, const std::vector<std::string>& simExtra) {
  std::vector<pid_t> sims;
  std::vector<std::string> ptys;
  for (int d = 0; d < devices; ++d) {
    const fs::path sub = dir_ / ("device" + std::to_string(d));
    fs::create_directories(sub);
    fs::remove(sub / "report.txt");
    std::vector<std::string> simArgs = {(bin_ / "plenk-devsim").string(), "--pace", "9600",
                                        "--report", (sub / "report.txt").string()};
    simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
    sims.push_back(Spawn(simArgs, (sub / "devsim.out").string(), (sub / "devsim.err").string()));
    std::string pty;
    for (int i = 0; i < 200 && pty.empty(); ++i) {
      usleep(10000);
      std::ifstream(sub / "devsim.out") >> pty;
    }
    ptys.push_back(pty);
  }
  std::vector<std::string> args = {(bin_ / "plenk-update").string()};
  for (const auto& a : programArgs) {
    if (a != "PORTS") {
      args.push_back(a);
      continue;
    }
    // PORTS becomes one -p pair for each device, eight arguments for four devices.
    for (const auto& p : ptys) args.insert(args.end(), {"-p", p});
  }
  const fs::path out = dir_ / "many.out", err = dir_ / "many.err";
  const auto start = Steady::now();
  const pid_t pid = Spawn(args, out.string(), err.string(), {});
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  RunResult r;
  r.what = what;
  r.wallMs = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  r.peakKb = usage.ru_maxrss;
  r.cpuMs = CpuMs(usage);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (int d = 0; d < devices; ++d) {
    kill(sims[d], SIGTERM);
    rusage simUsage{};
    wait4(sims[d], nullptr, 0, &simUsage);
    r.simCpuMs += CpuMs(simUsage);
    double turnarounds = 0;
    const double limit =
        LimitMs(ReadReport(dir_ / ("device" + std::to_string(d)) / "report.txt"), &turnarounds);
    // The devices are served in one run, so the slowest one's limit counts, not the sum;
    // turnarounds comes from that same device.
    if (limit > r.limitMs) {
      r.limitMs = limit;
      r.turnarounds = turnarounds;
    }
  }
  std::ifstream o(out);
  for (std::string line; std::getline(o, line);)
    if (!line.empty()) r.lastLine = line;
  return r;
}

}  // namespace plenkbench
