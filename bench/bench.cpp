// plenk-bench: how close a full flash and verify come to what the line and the device allow.
//
// Flashes and verifies the whole application area (124 pages in records of 16 bytes) into
// plenk-devsim paced at 9600 baud, through the real serial backend on a pseudo-terminal, with
// the command line (the flash three times, for a median) and with the window (offscreen), and
// prints for each run its wall time, the limit for the commands it sent, their ratio, its peak
// memory, the processor time it and the device used, and how busy other processes kept the
// machine. Then how late this machine's sleeps wake, the clock's pause overshoot and the read
// time-out's accuracy.
//
// With --record: what keeping a run's record costs, in an SQLite file and in a throwaway
// PostgreSQL server: the store opened and one record of a full flash (124 pages) kept, as the
// command line does after each port's run, and the whole command with and without a record.
//
// With --network: the command line's flash directly on the pseudo-terminal and through ser2net
// on loopback (rfc2217://), once with ser2net's default options and once without its
// character delay, with what each turnaround costs on top, and the round trip of one byte
// through ser2net to an echo on a pseudo-terminal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RSCOM/PosixSerialPort.h"
#include "RSCOM/PreciseWait.h"
#include "RSCOM/Rfc2217Port.h"
#include "RSCOM/SteadyClock.h"
#include "record/RunRecord.h"
#include "record/Spool.h"

namespace {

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

std::string Hex(unsigned value, int digits) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
  return buffer;
}

// shuffled: the same records in an order that keeps coming back to pages already visited.
void WriteApplicationFile(const fs::path& path, bool shuffled = false) {
  std::ofstream f(path, std::ios::binary);
  std::uint32_t seed = 12345;
  std::vector<std::string> lines;
  for (unsigned address = 0; address < 7936; address += 16) {
    std::string line = ":10" + Hex(address, 4) + "00";
    unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
    for (int i = 0; i < 16; ++i) {
      seed = seed * 1103515245 + 12345;
      const unsigned b = (seed >> 16) & 0xFF;
      line += Hex(b, 2);
      sum += b;
    }
    lines.push_back(line + Hex((0x100 - (sum & 0xFF)) & 0xFF, 2) + "\r\n");
  }
  if (shuffled) {
    std::uint32_t order = 777;
    for (std::size_t i = lines.size() - 1; i > 0; --i) {
      order = order * 1103515245 + 12345;
      std::swap(lines[i], lines[(order >> 8) % (i + 1)]);
    }
  }
  for (const auto& line : lines) f << line;
  f << ":00000001FF\r\n";
}

// Busy time of all processors since boot, from /proc/stat; -1 where there is none.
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

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& kv : env) {
      const auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::map<std::string, double> ReadReport(const fs::path& path) {
  std::map<std::string, double> values;
  std::ifstream f(path);
  std::string key;
  double value;
  while (f >> key >> value) values[key] = value;
  return values;
}

std::string FindSer2net() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string candidate = std::string(dir) + "/ser2net";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// From the kernel's table, so that the check does not connect (ser2net would open the
// device for it).
bool Listening(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line, slot, local, remote, state;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream(line) >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      return true;
  }
  return false;
}

// ser2net serving a terminal with RFC 2217 on 127.0.0.1; options go under the connection's
// "options:" ("" for ser2net's defaults).
class Ser2net {
 public:
  Ser2net(const fs::path& dir, const std::string& device, const std::string& options) {
    const std::string exe = FindSer2net();
    if (exe.empty()) return;
    port_ = FreeLoopbackPort();
    const fs::path config = dir / "ser2net.yaml";
    std::ofstream(config) << "connection: &station\n"
                          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                          << "  connector: serialdev," << device << ",9600n81,local\n"
                          << (options.empty() ? "" : "  options:\n    " + options + "\n");
    pid_ = Spawn({exe, "-n", "-d", "-c", config.string()}, (dir / "ser2net.out").string(),
                 (dir / "ser2net.err").string());
    for (int i = 0; i < 500 && !Listening(port_); ++i) usleep(10000);
  }
  ~Ser2net() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // ser2net has been seen to stay on after SIGTERM; it gets two seconds.
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return pid_ > 0 && Listening(port_); }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The least time the commands in a devsim report can take, and how many times the program
// waits there for the device's first answer byte.
double LimitMs(const std::map<std::string, double>& counts, double* turnarounds) {
  auto count = [&](const char* k) { return counts.count(k) ? counts.at(k) : 0.0; };
  // The device answers the next entry in advance after each leave; the runs entered once
  // for each leave they sent.
  const double entries = count("leaves") > 0 ? count("leaves") : count("entries");
  *turnarounds = 32 * count("writes") + count("reads");
  return entries * EntryMs + count("reads") * ReadMs + count("writes") * WriteMs +
         count("leaves") * LeaveMs;
}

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

class Bench {
 public:
  Bench(fs::path bin, fs::path dir) : bin_(std::move(bin)), dir_(std::move(dir)) {}

  // network: ser2net in front of the device, with these options ("-" for none).
  RunResult Run(const std::string& what, const std::vector<std::string>& programArgs, bool window,
                const std::vector<std::string>& simExtra, const std::string& network = "") {
    const fs::path report = dir_ / "report.txt";
    fs::remove(report);
    const fs::path devOut = dir_ / "devsim.out";
    std::vector<std::string> simArgs = {
        (bin_ / "plenk-devsim").string(), "--pace",   "9600",         "--save",
        (dir_ / "flash.bin").string(),    "--report", report.string()};
    simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
    // ser2net opens the terminal for each connection and reads every byte while it has it.
    if (!network.empty()) simArgs.push_back("--each-open");
    if (fs::exists(dir_ / "flash.bin")) {
      simArgs.push_back("--flash");
      simArgs.push_back((dir_ / "flash.bin").string());
    }
    const pid_t sim = Spawn(simArgs, devOut.string(), (dir_ / "devsim.err").string());
    std::string pty;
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
    const pid_t pid = Spawn(args, out.string(), err.string(),
                            window ? std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"}
                                   : std::vector<std::string>{});
    int status = 0;
    rusage usage{};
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
    wait4(sim, nullptr, 0, &simUsage);
    r.simCpuMs = CpuMs(simUsage);

    std::ifstream o(window ? times : out);
    for (std::string line; std::getline(o, line);)
      if (!line.empty()) r.lastLine = line;
    r.limitMs = LimitMs(ReadReport(report), &r.turnarounds);
    if (window) {
      const auto t = ReadReport(times);
      r.runMs = t.count("run_ms") ? t.at("run_ms") : 0;
      r.logMs = t.count("log_ms") ? t.at("log_ms") : -1;
      r.lastLine = "(window) log_ms " + std::to_string(r.logMs);
    }
    return r;
  }

  // One command serving `devices` paced devices at once ("PORTS" in the arguments stands for
  // "-p P1 -p P2 ..."). The limit is the slowest device's; processor time adds up all four
  // devices' in simCpuMs.
  RunResult RunMany(const std::string& what, const std::vector<std::string>& programArgs,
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

 private:
  fs::path bin_, dir_;
};

// Median round trip of one byte through a pseudo-terminal to another process and back.
double PtyRoundTripMs() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  const pid_t echo = fork();
  if (echo == 0) {
    std::uint8_t b;
    for (;;) {
      pollfd p{master, POLLIN, 0};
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

struct Spread {
  double median, p99, max;
};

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The command line's flash on the pseudo-terminal and through ser2net, side by side.
int NetworkBench(const fs::path& bin, const fs::path& dir, const fs::path& hex) {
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

// A throwaway PostgreSQL server in dir, on a unix socket there only; run as the postgres user
// when this runs as root (initdb refuses root). Empty URL when it could not be started.
struct PgServer {
  std::string bin, data, url, as;
  ~PgServer() {
    if (!url.empty())
      std::system((as + bin + "/pg_ctl -D " + data + " stop -m fast >/dev/null").c_str());
  }
  bool Start(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql"))
      if (fs::exists(e.path() / "bin/initdb")) bin = (e.path() / "bin").string();
    if (bin.empty()) return false;
    const fs::path home = dir / "pg";
    fs::create_directories(home);
    if (geteuid() == 0) {
      const passwd* pg = getpwnam("postgres");
      if (pg == nullptr || chown(home.c_str(), pg->pw_uid, pg->pw_gid) != 0) return false;
      as = "runuser -u postgres -- ";
    }
    data = (home / "data").string();
    const std::string port = std::to_string(5900 + getpid() % 90);
    if (std::system((as + bin + "/initdb -D " + data + " -A trust -U plenk >/dev/null").c_str()) != 0)
      return false;
    if (std::system((as + bin + "/pg_ctl -D " + data + " -l " + (home / "log").string() +
                     " -o \"-k " + home.string() + " -c listen_addresses='' -p " + port +
                     "\" -w start >/dev/null")
                        .c_str()) != 0)
      return false;
    url = "postgresql:///postgres?host=" + home.string() + "&port=" + port + "&user=plenk";
    return true;
  }
};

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
      const std::string cmd = exe + " flash -q " + hex.string() + " -p sim " +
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

int RecordBench(const fs::path& bin, const fs::path& dir) {
  constexpr int Keeps = 50, Commands = 30;
  const std::string sqlite = (dir / "runs.sqlite").string();
  PgServer pg;
  const bool havePg = pg.Start(dir);
  if (!havePg) std::fprintf(stderr, "no PostgreSQL server could be started: its rows are left out\n");
  std::printf("The record of one run (a full flash: 124 pages), kept %d times; the command line\n"
              "opens the store for each record, as here. Then the whole command (a damaged file,\n"
              "refused and recorded) with and without the record, %d times each, interleaved.\n\n",
              Keeps, Commands);
  std::printf("| store | open and keep, median | 90th percentile | the command's extra time, median |\n");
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
  std::printf("\nThe spool (%d records of a full flash): write one, and add them all once the store is back.\n\n", Keeps);
  std::printf("| store | spool one record, median | 90th percentile | add one spooled record, mean |\n");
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
    const unsigned added = plenk::DrainSpool(target, *store, Steady::now() + std::chrono::minutes(5));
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

}  // namespace

// The flash with and without --trace, one after the other (--runs pairs): what writing the
// trace costs against the limit.
int TraceBench(const fs::path& bin, const fs::path& dir, const fs::path& hex, int runs) {
  Bench bench(bin, dir);
  const fs::path trace = dir / "run.trace";
  std::vector<double> plain, traced;
  std::printf("%-26s %10s %10s %8s %8s %6s  %s\n", "run", "wall ms", "limit ms", "ratio", "cpu s",
              "others", "result");
  for (int i = 0; i < runs; ++i) {
    for (const bool withTrace : {false, true}) {
      std::vector<std::string> args = {"flash", hex.string(), "--port", "PORT"};
      if (withTrace) args.insert(args.end(), {"--trace", trace.string()});
      const RunResult r =
          bench.Run(withTrace ? "command line, flash, traced" : "command line, flash", args,
                    false, {});
      const double ratio = r.wallMs / r.limitMs;
      (withTrace ? traced : plain).push_back(ratio);
      std::printf("%-26s %10.0f %10.0f %8.4f %8.2f %5.0f%%  %s (exit %d)\n", r.what.c_str(),
                  r.wallMs, r.limitMs, ratio, r.cpuMs / 1000,
                  r.machineBusyMs >= 0
                      ? std::max(0.0, 100 * (r.machineBusyMs - r.cpuMs - r.simCpuMs) / r.wallMs)
                      : -1.0,
                  r.lastLine.c_str(), r.status);
    }
  }
  std::error_code ec;
  const auto size = fs::file_size(trace, ec);
  std::printf("median ratio without --trace %.4f, with %.4f: difference %+.4f (%+.2f %% of the "
              "ratio); the trace %.0f kB\n",
              Median(plain), Median(traced), Median(traced) - Median(plain),
              100 * (Median(traced) - Median(plain)) / Median(plain), ec ? 0.0 : size / 1000.0);
  return 0;
}

// A device that stops answering, for each command: plenk-devsim dies at a chosen answer byte
// (after its entry answer, inside a page read, inside a page write) and the run's trace gives
// the time from the device's last byte to the leave command and to the port's close, the
// run's end. Goal: within a second at 9600 baud.
int SilentBench(const fs::path& bin, const fs::path& dir, const fs::path& hex) {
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
      {"window flash, mid-page write", {"--com1", "PORT", "--demo-flash", hex.string()}, "100", true},
      {"window verify, mid-page read", {"--com1", "PORT", "--demo-verify", hex.string()}, "95", true},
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

const char* const Usage = R"(Usage: plenk-bench [BUILD-DIR] [options]
  --no-window         skip the window's runs
  --runs N            flash with the command line N times and take the median (default 3)
  --devsim-spin MS    the device polls without sleeping for MS after a byte moved (default 0)
  --network           only the flash through ser2net (rfc2217://) beside the direct one
  --skip-only         only the command line's flashes and the flash again with --skip-unchanged
  --record            only what keeping a run's record costs, SQLite and PostgreSQL
  --trace             only the flash with and without --trace, --runs pairs (default 1)
  --silent            only a device that stops answering, in each command: the time from its
                      last byte to the run's end
)";

int main(int argc, char** argv) {
  fs::path bin = "build";
  bool withWindow = true, network = false, skipOnly = false, record = false, trace = false,
       silent = false;
  int flashRuns = 3;
  bool runsGiven = false;
  std::vector<std::string> simExtra;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-window") {
      withWindow = false;
    } else if (a == "--runs" && i + 1 < argc) {
      flashRuns = std::max(1, std::atoi(argv[++i]));
      runsGiven = true;
    } else if (a == "--devsim-spin" && i + 1 < argc) {
      simExtra = {"--spin-after", argv[++i]};
    } else if (a == "--network") {
      network = true;
    } else if (a == "--skip-only") {
      skipOnly = true;
    } else if (a == "--record") {
      record = true;
    } else if (a == "--trace") {
      trace = true;
    } else if (a == "--silent") {
      silent = true;
    } else if (a.rfind("-", 0) != 0) {
      bin = a;
    } else {
      std::fputs(Usage, stderr);
      return 64;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("plenk-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path hex = dir / "application.hex";
  WriteApplicationFile(hex);
  const fs::path shuffledHex = dir / "shuffled.hex";
  WriteApplicationFile(shuffledHex, true);
  // The runs keep their records here, not in the home folder of whoever runs the benchmark.
  setenv("PLENK_RECORD", (dir / "bench-runs.sqlite").c_str(), 1);
  if (record) {
    const int status = RecordBench(bin, dir);
    fs::remove_all(dir);
    return status;
  }
  if (silent) {
    const int status = SilentBench(bin, dir, hex);
    fs::remove_all(dir);
    return status;
  }
  if (network || trace) {
    const int status =
        network ? NetworkBench(bin, dir, hex) : TraceBench(bin, dir, hex, runsGiven ? flashRuns : 1);
    fs::remove_all(dir);
    return status;
  }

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
                                {"flash", shuffledHex.string(), "--port", "PORT"}, false, simExtra));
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
  fs::remove_all(dir);
  return 0;
}
