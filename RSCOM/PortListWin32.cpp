#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RSCOM/PortList.h"
#include "RSCOM/PortProblem.h"
#include "RSCOM/Win32Port.h"

namespace plenk {

namespace {

// COM2 before COM10.
bool ComOrder(const PortInfo& a, const PortInfo& b) {
  auto number = [](const std::string& d) {
    return win32::IsComName(d) ? std::stoi(d.substr(3)) : 100000;
  };
  if (number(a.device) != number(b.device)) return number(a.device) < number(b.device);
  return a.device < b.device;
}

void CheckAccess(PortInfo& info) {
  // Another Plenk Update holding the port need not be asked through the driver.
  if (HANDLE claim = OpenMutexA(SYNCHRONIZE, FALSE, win32::ClaimName(info.device).c_str())) {
    CloseHandle(claim);
    info.problem = port_problem::Busy + " (another Plenk Update holds it)";
    return;
  }
  // Some drivers raise DTR for the moment the port is open; the boot loader wakes only to the
  // whole entry sequence with its break, so a listing never starts it.
  const HANDLE h = CreateFileA(win32::DevicePath(info.device).c_str(), GENERIC_READ | GENERIC_WRITE,
                               0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    info.problem = win32::OpenProblem(info.device, GetLastError());
    return;
  }
  CloseHandle(h);
  info.accessible = true;
}

}  // namespace

// The serial ports the drivers have announced: each value of SERIALCOMM names the kernel's
// device and holds the port's COM name.
std::vector<PortInfo> ListSerialPorts() {
  std::vector<PortInfo> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameLength = sizeof name;
    BYTE data[256];
    DWORD dataLength = sizeof data - 1;
    DWORD type = 0;
    const LONG r = RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataLength] = 0;
    PortInfo info;
    info.device = reinterpret_cast<const char*>(data);
    info.description = std::string(name, nameLength);
    CheckAccess(info);
    ports.push_back(std::move(info));
  }
  RegCloseKey(key);
  std::sort(ports.begin(), ports.end(), ComOrder);
  return ports;
}

}  // namespace plenk
