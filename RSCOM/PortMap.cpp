/*
 * Tells device names apart by their prefix and keeps the table behind COM1 to COM4. DeviceKind
 * asks the prefix tests in turn and calls whatever matches none of them "serial". Resolve goes
 * through ComNumber to the table, whose entries start as the system's defaults until SetDevice
 * replaces them.
 */
#include "RSCOM/PortMap.h"

#include "RSCOM/NetworkPortName.h"

namespace plenk {

bool IsSimDevice(const std::string& device) {
  return device == SimDeviceName || device.rfind(std::string(SimDeviceName) + ":", 0) == 0;
}

std::string SimFlashFile(const std::string& device) {
  // Both "sim" and "sim:" give an empty name; the size test also keeps substr from throwing on
  // "sim".
  return IsSimDevice(device) && device.size() > 4 ? device.substr(4) : std::string();
}

bool IsReplayDevice(const std::string& device) { return device.rfind("replay:", 0) == 0; }

std::string ReplayTraceFile(const std::string& device) {
  return IsReplayDevice(device) ? device.substr(7) : std::string();
}

std::string DeviceKind(const std::string& device) {
  if (IsSimDevice(device)) return "simulated";
  if (IsReplayDevice(device)) return "replay";
  if (rfc2217::IsNetworkName(device)) return "network";
  return "serial";
}

PortMap::PortMap() {
  for (int n = 1; n <= 4; ++n) devices_[n - 1] = DefaultDevice(n);
}

std::string PortMap::DefaultDevice(int n) {
#ifdef _WIN32
  return "COM" + std::to_string(n);
#else
  return "/dev/ttyS" + std::to_string(n - 1);
#endif
}

void PortMap::SetDevice(int n, const std::string& device) {
  if (n >= 1 && n <= 4) devices_[n - 1] = device;
}

const std::string& PortMap::Device(int n) const {
  // Static, so the reference returned for an n out of range stays valid.
  static const std::string none;
  return n >= 1 && n <= 4 ? devices_[n - 1] : none;
}

int PortMap::ComNumber(const std::string& name) {
  if (name.size() == 4 && name.compare(0, 3, "COM") == 0 && name[3] >= '1' && name[3] <= '4')
    return name[3] - '0';
  return 0;
}

std::string PortMap::Resolve(const std::string& modeText) const {
  // "COM2:9600,N,8,1" gives "COM2", so n is 2 and devices_[1] is returned.
  const std::string name = modeText.substr(0, 4);
  const int n = ComNumber(name);
  return n > 0 ? devices_[n - 1] : name;
}

}  // namespace plenk
