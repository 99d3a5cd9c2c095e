#pragma once
// The words every port backend uses for why a port did not open or went away, so that the
// command line and the window say the same thing whatever the platform or transport.
// Backends add the operating system's own words in parentheses.

#include <string>

namespace plenk::port_problem {

inline const std::string PermissionDenied =
    "permission denied: add your user to the dialout group (sudo usermod -aG dialout $USER) "
    "and log in again";
inline const std::string Busy = "busy: another program has it open";
inline const std::string NoSuchDevice = "no such device";
inline const std::string NoSuchFile = "no such file";
inline const std::string NotSerial = "not a serial port";
inline const std::string IsDirectory = "is a directory";
inline const std::string Refused = "the port refused its settings";
inline const std::string WentAway = "the device went away during the run";

}  // namespace plenk::port_problem
