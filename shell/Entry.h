#pragma once
// What the program's entry does before anything else, on every platform: descriptors 0, 1 and
// 2 are never a port or a HEX file (a closed one is opened on the null device), a reader that
// goes away never ends a run (broken pipes are ignored; output that cannot be written is
// dropped), and every signal that would end the process and may be caught (Ctrl-C, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, ...; on Windows: Ctrl-C, Ctrl-Break, closing the console) only
// sets ProcessStop(), so that a run ends at its next command boundary with the leave command.
// One implementation per platform.

#include <string>

namespace plenk {

void PrepareProcess();

// While one lives, a stop signal cuts a blocked read short instead of restarting it, so that
// standard input that brings nothing more cannot hold off a stop while the file is copied.
// Only while no port is open: the ports' waits must not be cut short. Nothing on Windows,
// where Ctrl-C already ends a console read.
class StopCutsReads {
 public:
  StopCutsReads();
  ~StopCutsReads();
  StopCutsReads(const StopCutsReads&) = delete;
  StopCutsReads& operator=(const StopCutsReads&) = delete;
};

// The exit status for a run ended by a stop request: 128 + the signal on POSIX.
int InterruptedExitStatus(int signal);

// This machine's name, for a trace that is asked to carry it (--trace-host).
std::string HostName();

}  // namespace plenk
