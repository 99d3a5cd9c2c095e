#pragma once
// plenk-update with arguments: flash or verify a file without a window, list the ports.

#include <ostream>
#include <string>
#include <vector>

namespace plenk {

namespace exit_code {
constexpr int Ok = 0;
constexpr int RunFailed = 1;
constexpr int NoDevice = 2;  // "Boot Error", or the port did not open
constexpr int BadFile = 3;   // the file cannot be opened, is damaged, or could not be read
constexpr int NotRecorded = 4;  // --record-required: an OK run's record was not kept
constexpr int Usage = 64;
constexpr int NoDesktop = 69;  // the window was asked for, and no desktop session answers
}  // namespace exit_code

struct Terminals {
  bool out = false;  // standard output is a terminal
  bool err = false;  // standard error is one: a progress line may be drawn there
};

struct Dispatch {
  bool openWindow = false;  // no command, only window options: the caller opens the window
  int status = 0;           // otherwise the exit status
};

// args without the program name. Reads standard input for the file "-".
Dispatch RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        Terminals terminals, bool windowBuilt);

}  // namespace plenk
