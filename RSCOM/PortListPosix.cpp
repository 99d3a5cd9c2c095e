#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "RSCOM/PortList.h"
#include "RSCOM/PosixSerialPort.h"
#include "RSCOM/PortProblem.h"

namespace plenk {

namespace {

namespace fs = std::filesystem;

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The USB device a tty hangs off: the nearest parent folder with a vendor id.
void DescribeUsb(const fs::path& ttyDevice, PortInfo& p) {
  std::error_code ec;
  fs::path dir = fs::canonical(ttyDevice, ec);
  if (ec) return;
  for (; dir.has_parent_path() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    p.usbId = FirstLine(dir / "idVendor") + ":" + FirstLine(dir / "idProduct");
    std::string text = "USB " + p.usbId;
    for (const char* f : {"manufacturer", "product"}) {
      const std::string v = FirstLine(dir / f);
      if (!v.empty()) text += " " + v;
    }
    p.serial = FirstLine(dir / "serial");
    if (!p.serial.empty()) text += ", serial " + p.serial;
    p.description = text;
    return;
  }
}

}  // namespace

std::vector<PortInfo> ListSerialPorts() {
  std::error_code ec;
  std::map<std::string, std::string> byId;  // device -> its stable name
  for (const auto& entry : fs::directory_iterator("/dev/serial/by-id", ec)) {
    std::error_code e;
    const fs::path target = fs::canonical(entry.path(), e);
    if (!e) byId[target.string()] = entry.path().string();
  }

  std::vector<PortInfo> ports;
  for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code e;
    if (!fs::exists(entry.path() / "device", e)) continue;
    // The legacy ports are always listed by the kernel; a type of 0 means no UART is there.
    if (name.rfind("ttyS", 0) == 0) {
      std::ifstream type(entry.path() / "type");
      int t = 0;
      if (!(type >> t) || t == 0) continue;
    }
    PortInfo p;
    p.device = "/dev/" + name;
    DescribeUsb(entry.path() / "device", p);
    if (auto it = byId.find(p.device); it != byId.end()) p.alias = it->second;
    // The same advice the open gives: the device's own group, or that only its owner may.
    p.problem = AccessProblem(p.device);
    p.accessible = p.problem.empty();
    ports.push_back(std::move(p));
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return ports;
}

}  // namespace plenk
