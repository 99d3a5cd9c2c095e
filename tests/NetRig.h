#pragma once
// A station on this machine for end-to-end tests of network serial ports: plenk-devsim on a
// pseudo-terminal with ser2net in front of it, serving RFC 2217 on a free loopback port, and
// plenk-update run against it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliRig.h"
#include "SimRig.h"

namespace plenk::test {

inline std::string ReadFile(const std::string& path) { return ReadAll(path); }
inline std::string LastLineOf(const std::string& text) { return LastLine(text); }

// plenk-devsim in the background, answering every opening of its terminal afresh (ser2net
// opens it for each connection and reads every byte while it has it).
class StationDevice : public DevSim {
 public:
  StationDevice(std::vector<std::string> options, const std::string& flashFile)
      : DevSim(WithEachOpen(std::move(options)), flashFile) {}

 private:
  static std::vector<std::string> WithEachOpen(std::vector<std::string> options) {
    options.insert(options.begin(), "--each-open");
    return options;
  }
};

// A TCP port on the loopback address that nothing listens on at the moment.
inline int FreePort(bool v6 = false) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int port = 0;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

inline std::string FindSer2net() {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/ser2net";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Whether a TCP socket on the port is in the state, from the kernel's table, so that the check
// does not itself connect (ser2net would open the device for it). States: "0A" listening,
// "01" a connection established.
inline bool SocketInState(int port, bool v6, const char* wantedState) {
  std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == wantedState && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      return true;
  }
  return false;
}

inline bool Listening(int port, bool v6) { return SocketInState(port, v6, "0A"); }

// ser2net serving one terminal on a free port of one loopback address. A machine without
// ser2net fails the test that needs it (scripts/deps.sh installs it).
class Ser2net {
 public:
  // listen: "127.0.0.1" or "::1"; accepter: the telnet layer ("telnet(rfc2217)" or "telnet").
  Ser2net(const std::string& device, const std::string& listen = "127.0.0.1",
          const std::string& accepter = "telnet(rfc2217)", const std::string& options = "")
      : dir_("") {
    const std::string exe = FindSer2net();
    if (exe.empty()) {
      ADD_FAILURE() << "ser2net is not installed: scripts/deps.sh installs it";
      return;
    }
    const bool v6 = listen.find(':') != std::string::npos;
    port_ = FreePort(v6);
    const std::string config = dir_.Dir() + "/ser2net.yaml";
    std::ofstream(config) << "connection: &station\n"
                          << "  accepter: " << accepter << ",tcp," << listen << "," << port_ << "\n"
                          << "  connector: serialdev," << device << ",9600n81,local\n"
                          << (options.empty() ? "" : "  options:\n" + options);
    log_ = dir_.Dir() + "/ser2net.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      execl(exe.c_str(), exe.c_str(), "-n", "-d", "-c", config.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !Listening(port_, v6); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10 * 1000);
    }
    ready_ = pid_ > 0 && Listening(port_, v6);
    if (!ready_) ADD_FAILURE() << "ser2net did not start:\n" << ReadFile(log_);
  }
  ~Ser2net() { Kill(SIGTERM); }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  // Waits until a client is connected; false when none came within 10 s.
  bool WaitForClient() const {
    for (int i = 0; i < 1000; ++i) {
      if (SocketInState(port_, false, "01")) return true;
      usleep(10 * 1000);
    }
    return false;
  }
  void Kill(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    // ser2net has been seen to stay on after SIGTERM; it gets two seconds.
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10 * 1000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  TempFile dir_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

using UpdateRun = Outcome;
// plenk-update with args; Wait() gives its outcome. Started at once, in the background.
using Update = Background;

inline UpdateRun RunUpdateTo(const std::string& args, const TempFile& dir,
                             const std::string& tag = "run") {
  return Update(args, dir, tag).Wait();
}

// plenk-update with args, waited for with its resource use: the outcome and the peak of its
// resident memory. signal, when not 0, is sent to it after delay.
struct MeasuredRun {
  Outcome outcome;
  long peakKiB = 0;
  double seconds = 0;  // from start, or from the signal when one was sent
};

inline MeasuredRun RunMeasured(const std::string& args, const TempFile& dir, int signal = 0,
                               std::chrono::milliseconds delay = {}) {
  const std::string out = dir.Dir() + "/measured.out", err = dir.Dir() + "/measured.err";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string cmd = std::string("exec ") + UpdateExe + " " + args + " >" + out +
                            " 2>" + err + " </dev/null";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto from = std::chrono::steady_clock::now();
  if (signal != 0) {
    std::this_thread::sleep_for(delay);
    kill(pid, signal);
    from = std::chrono::steady_clock::now();
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  MeasuredRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  r.outcome = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  r.peakKiB = usage.ru_maxrss;
  return r;
}

}  // namespace plenk::test
