#pragma once
// Which device each port name stands for: "COM1" to "COM4" map to device paths (by default
// the first four serial ports of the system), or to "sim", the built-in simulated device.

#include <array>
#include <string>

namespace plenk {

inline constexpr const char* SimDeviceName = "sim";

// "sim", or "sim:FILE": the simulated device, whose flash FILE keeps from one run to the next.
bool IsSimDevice(const std::string& device);
// FILE of "sim:FILE"; empty for "sim" and for every other device.
std::string SimFlashFile(const std::string& device);
// "replay:FILE": a device that answers as the one recorded in the trace FILE did.
bool IsReplayDevice(const std::string& device);
// FILE of "replay:FILE"; empty for every other device.
std::string ReplayTraceFile(const std::string& device);
// What kind of device a name is ("serial", "network", "simulated", "replay"): all that a
// trace says of its port unless asked for the name.
std::string DeviceKind(const std::string& device);

class PortMap {
 public:
  PortMap();
  // n from 1 to 4.
  void SetDevice(int n, const std::string& device);
  const std::string& Device(int n) const;
  // The device for a mode text's first four characters; the name itself when it is not
  // COM1 to COM4.
  std::string Resolve(const std::string& modeText) const;
  static std::string DefaultDevice(int n);
  // n for "COM1" to "COM4", else 0.
  static int ComNumber(const std::string& name);

 private:
  std::array<std::string, 4> devices_;
};

}  // namespace plenk
