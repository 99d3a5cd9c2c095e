#pragma once
// What the Win32 serial backend and the port listing share: port names and the words for why
// a port does not open.

#include <string>

namespace plenk::win32 {

// "COM1" to "COM999", any case.
bool IsComName(const std::string& name);
// The path CreateFile takes: "\\.\COM12" for a COM name, anything else unchanged.
std::string DevicePath(const std::string& path);
// The name of the object that marks the port as held by a Plenk Update.
std::string ClaimName(const std::string& path);
// Why opening path failed with error, in the port_problem words with the system's own.
std::string OpenProblem(const std::string& path, unsigned long error);

}  // namespace plenk::win32
