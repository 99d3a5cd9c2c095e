#pragma once
// Picks the backend for ports served over the network. Builds for Windows have none: such a
// port fails to open there and says why.

#ifdef _WIN32
#include <cstdint>
#include <string>

namespace plenk {
class UnavailableNetworkPort {
 public:
  bool OpenDevice(const std::string&, const std::string&) { return false; }
  void Close() {}
  void SetTimeouts(std::uint32_t) {}
  void SendByte(std::uint8_t) {}
  int ReadByte() { return -1; }
  bool InputWaiting() { return false; }
  void SetDtr(bool) {}
  void SetRts(bool) {}
  void SetTxd(bool) {}
  bool LineTook() const { return false; }
  std::string Problem() const { return "network ports are not available in this build"; }
};
using NetworkPort = UnavailableNetworkPort;
}  // namespace plenk
#else
#include "RSCOM/Rfc2217Port.h"
namespace plenk {
using NetworkPort = Rfc2217Port;
}
#endif
