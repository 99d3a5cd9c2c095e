#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "PlenkUpdateU/Entry.h"
#include "procedures/StopRequest.h"

namespace plenk {

namespace {

void OnStopSignal(int signal) { ProcessStop().Request(signal); }

// A descriptor that is closed would be the next open's: a port or a HEX file would become
// standard output, and the log would go to the device.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

void PrepareProcess() {
  KeepStandardDescriptors();

  // A reader that goes away (| head) must not end a run half-way: the write fails instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  // The signals only ask; the run ends at its next command boundary with the leave command.
  // SA_RESTART keeps the port's waits from being cut short; they are bounded anyway.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &stop, nullptr);
}

int InterruptedExitStatus(int signal) { return 128 + (signal > 0 ? signal : SIGINT); }

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

}  // namespace plenk
