#include <windows.h>

#include <cstdio>

#include "shell/Entry.h"
#include "RSCOM/StopRequest.h"

namespace plenk {

namespace {

// The numbers of the signals these events stand for, so that the exit status reads as it
// would on POSIX: Ctrl-C is SIGINT, Ctrl-Break SIGBREAK, a closed console SIGHUP.
constexpr int SignalInterrupt = 2;
constexpr int SignalBreak = 21;
constexpr int SignalHangUp = 1;

// How long a closed console, a logoff or a shutdown waits for the run's leave command. The
// system ends the process after 5 s (20 s at shutdown) whatever the handler does.
constexpr DWORD WindDownMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      ProcessStop().Request(SignalInterrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      ProcessStop().Request(SignalBreak);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning ends the process at once; the run needs a moment for its leave command.
      // main returns (and the process ends) while this thread still sleeps.
      ProcessStop().Request(SignalHangUp);
      Sleep(WindDownMs);
      return TRUE;
    default:
      return FALSE;
  }
}

// A standard handle that is missing gets the null device, so that a port or a HEX file
// opened later never takes its place.
void NullIfMissing(DWORD which, int fd, const char* mode, DWORD access) {
  const HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN) return;
  const HANDLE nul = CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, nul);
  FILE* stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
  if (std::freopen("NUL", mode, stream) == nullptr) return;
}

}  // namespace

void PrepareProcess() {
  NullIfMissing(STD_INPUT_HANDLE, 0, "r", GENERIC_READ);
  NullIfMissing(STD_OUTPUT_HANDLE, 1, "w", GENERIC_WRITE);
  NullIfMissing(STD_ERROR_HANDLE, 2, "w", GENERIC_WRITE);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopCutsReads::StopCutsReads() = default;

StopCutsReads::~StopCutsReads() = default;

// A request without a signal (-1) reads as Ctrl-C.
int InterruptedExitStatus(int signal) { return 128 + (signal > 0 ? signal : SignalInterrupt); }

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "unknown";
  return std::string(name, size);
}

}  // namespace plenk
