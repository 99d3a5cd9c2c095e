#pragma once
// The serial devices present on this system, with what identifies them. One implementation
// per platform.

#include <string>
#include <vector>

namespace plenk {

struct PortInfo {
  std::string device;       // what --port takes: "/dev/ttyUSB0", "COM3"
  std::string description;  // e.g. "USB 0403:6001 FTDI FT232R USB UART, serial A50285BI"
  std::string alias;        // a stable name for it, e.g. its /dev/serial/by-id path; may be empty
  std::string usbId;        // "0403:6001" for a USB adapter; may be empty
  std::string serial;       // the adapter's serial number; may be empty
  bool accessible = false;  // this user may open it
  std::string problem;      // why not, in the port_problem words; empty when accessible
};

std::vector<PortInfo> ListSerialPorts();

}  // namespace plenk
