#pragma once
// A station on this machine for end-to-end tests of network serial ports: plenk-devsim on a
// pseudo-terminal with ser2net in front of it, serving RFC 2217 on a free loopback port, and
// plenk-update run against it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SimRig.h"

namespace plenk::test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string LastLineOf(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// plenk-devsim in the background, answering every opening of its terminal afresh (ser2net
// opens it for each connection and reads every byte while it has it).
class StationDevice {
 public:
  StationDevice(const std::vector<std::string>& options, const std::string& flashFile) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> args = {PLENK_DEVSIM_EXE, "--each-open", "--save", flashFile};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    close(out[0]);
  }
  ~StationDevice() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  StationDevice(const StationDevice&) = delete;
  StationDevice& operator=(const StationDevice&) = delete;
  const std::string& Path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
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

struct UpdateRun {
  int status;
  std::string out, err;
};

// plenk-update with args; Wait() gives its outcome. Started at once, in the background.
class Update {
 public:
  Update(const std::string& args, const TempFile& dir, const std::string& tag)
      : out_(dir.Dir() + "/" + tag + ".out"), err_(dir.Dir() + "/" + tag + ".err") {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string cmd = std::string("exec ") + PLENK_UPDATE_EXE + " " + args + " >" + out_ +
                              " 2>" + err_ + " </dev/null";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Update() {
    if (pid_ > 0) Wait();
  }
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  UpdateRun Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out_), ReadFile(err_)};
  }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

inline UpdateRun RunUpdateTo(const std::string& args, const TempFile& dir,
                             const std::string& tag = "run") {
  return Update(args, dir, tag).Wait();
}

}  // namespace plenk::test
