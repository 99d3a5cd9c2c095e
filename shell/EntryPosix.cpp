#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "shell/Entry.h"
#include "RSCOM/StopRequest.h"

namespace plenk {

namespace {

void OnStopSignal(int signal) { ProcessStop().Request(signal); }

// Every signal whose default ends the process and that may be caught, but for the faults the
// program itself raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS: returning
// from those would run into the same fault again) and for SIGPIPE and SIGXFSZ, which a write
// raises: those are ignored, so the write fails and says why.
std::vector<int> StopSignals() {
  std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO};
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
#endif
  return signals;
}

void InstallStopHandler(bool restart) {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = restart ? SA_RESTART : 0;
  for (const int s : StopSignals()) sigaction(s, &stop, nullptr);
}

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
  // A file grown past the size limit must not end a run either: the write fails instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  // The signals only ask; the run ends at its next command boundary with the leave command.
  // SA_RESTART keeps the port's waits from being cut short; they are bounded anyway.
  InstallStopHandler(true);
}

StopCutsReads::StopCutsReads() { InstallStopHandler(false); }

StopCutsReads::~StopCutsReads() { InstallStopHandler(true); }

int InterruptedExitStatus(int signal) { return 128 + (signal > 0 ? signal : SIGINT); }

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

}  // namespace plenk
