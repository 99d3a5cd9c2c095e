// ptypair: two pseudo-terminals joined like a null-modem cable, for the Windows tests under
// Wine: each slave becomes a COM port through a dosdevices link, and what one side writes
// the other side reads. Prints the two slave paths; runs until SIGTERM.
// With --hold it only keeps a terminal open: Wine opens a port's device more than once while
// it opens the port, and a pseudo-terminal that nobody holds loses its input at every last
// close, such as plenk-devsim's answer to the entry.
// Usage: ptypair [LINK_A LINK_B] | ptypair --hold TERMINAL

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

volatile sig_atomic_t stop = 0;

struct Side {
  int master = -1;
  int slave = -1;  // held open, so the terminal keeps its queues between the tests' opens
  std::string path;
};

bool Open(Side& s) {
  s.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) return false;
  s.path = ptsname(s.master);
  s.slave = open(s.path.c_str(), O_RDWR | O_NOCTTY);
  if (s.slave < 0) return false;
  termios t{};
  tcgetattr(s.slave, &t);
  cfmakeraw(&t);
  tcsetattr(s.slave, TCSANOW, &t);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, [](int) { stop = 1; });
  signal(SIGINT, [](int) { stop = 1; });
  if (argc == 3 && std::string(argv[1]) == "--hold") {
    const int fd = open(argv[2], O_RDWR | O_NOCTTY);
    if (fd < 0) {
      std::perror("ptypair: --hold");
      return 1;
    }
    while (!stop) pause();
    return 0;
  }
  Side side[2];
  if (!Open(side[0]) || !Open(side[1])) {
    std::perror("ptypair");
    return 1;
  }
  for (int i = 0; i < 2 && argc == 3; ++i) {
    unlink(argv[1 + i]);
    if (symlink(side[i].path.c_str(), argv[1 + i]) != 0) std::perror("ptypair: link");
  }
  std::printf("%s\n%s\n", side[0].path.c_str(), side[1].path.c_str());
  std::fflush(stdout);

  // A byte leaves one master only when the other can take it, so a reader that stops
  // reading backs the writer up, as a stalled line would.
  while (!stop) {
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {side[i].master, POLLIN, 0};
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      pollfd out{side[1 - i].master, POLLOUT, 0};
      if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) {
        usleep(1000);
        continue;
      }
      unsigned char buffer[256];
      const ssize_t n = read(side[i].master, buffer, sizeof buffer);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = write(side[1 - i].master, buffer + done, n - done);
        if (w > 0) {
          done += w;
        } else {
          usleep(1000);
          if (stop) break;
        }
      }
    }
  }
  for (int i = 0; i < 2 && argc == 3; ++i) unlink(argv[1 + i]);
  return 0;
}
