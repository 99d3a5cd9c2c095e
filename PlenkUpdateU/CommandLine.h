#pragma once
// plenk-update with arguments: flash or verify a file without a window.

#include <ostream>
#include <string>
#include <vector>

namespace plenk {

namespace exit_code {
constexpr int Ok = 0;
constexpr int RunFailed = 1;
constexpr int NoDevice = 2;  // "Boot Error", or the port did not open
constexpr int BadFile = 3;   // the file cannot be opened, is damaged, or could not be read
constexpr int Usage = 64;
}  // namespace exit_code

// True when the arguments ask for the command line rather than the window.
bool IsCommandLine(const std::vector<std::string>& args);

// args without the program name. progress: show a progress line on err.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   bool progress);

}  // namespace plenk
