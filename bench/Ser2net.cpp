/*
 * Runs a ser2net child process for the lifetime of one object: the constructor picks a loopback
 * port, writes a config and waits for the port to listen, and the destructor ends and reaps the
 * child. A missing program or a server that does not come up shows only in Ready(), so ask it
 * before using Url().
 */
#include "bench/Ser2net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/Harness.h"

namespace plenkbench {

std::string FindSer2net() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string candidate = std::string(dir) + "/ser2net";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

// Binding with port 0 lets the kernel choose; closing the socket frees the port for ser2net.
// Returns 0 on failure.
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
  // The table holds ports as four uppercase hex digits, so 8080 is looked up as ":1F90".
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line, slot, local, remote, state;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream(line) >> slot >> local >> remote >> state;
    // 0A is the listening state; the size check keeps the subtraction from wrapping.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      return true;
  }
  return false;
}

}  // namespace

Ser2net::Ser2net(const fs::path& dir, const std::string& device, const std::string& options) {
  const std::string exe = FindSer2net();
  if (exe.empty()) return;
  port_ = FreeLoopbackPort();
  const fs::path config = dir / "ser2net.yaml";
  // The temporary stream closes with this statement, so the config is complete before ser2net
  // reads it.
  std::ofstream(config) << "connection: &station\n"
                        << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                        << "  connector: serialdev," << device << ",9600n81,local\n"
                        << (options.empty() ? "" : "  options:\n    " + options + "\n");
  pid_ = Spawn({exe, "-n", "-d", "-c", config.string()}, (dir / "ser2net.out").string(),
               (dir / "ser2net.err").string());
  // Waits at most 5 s (500 times 10 ms).
  for (int i = 0; i < 500 && !Listening(port_); ++i) usleep(10000);
}

Ser2net::~Ser2net() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // ser2net has been seen to stay on after SIGTERM; it gets two seconds.
  for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
  // Once the loop has reaped the child this returns -1, not 0, so no signal goes to a stale pid.
  if (waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Ser2net::Ready() const { return pid_ > 0 && Listening(port_); }

}  // namespace plenkbench
