#pragma once
// The port the program works with: each OpenPort resolves the port name through the PortMap
// and talks to a real serial device, to a serial port served over the network
// ("rfc2217://HOST:PORT"), or to a built-in one: the simulated device, or a device that
// replays a trace ("replay:FILE").

#include "RSCOM/NetworkPort.h"
#include "RSCOM/PlatformSerialPort.h"
#include "RSCOM/PortMap.h"
#include "RSCOM/SerialPort.h"

namespace plenk {

class ComPort : public SerialPort {
 public:
  // sim may be null when no simulated device is on offer; "sim" then fails to open.
  ComPort(const PortMap& map, SerialPort* sim) : map_(map), sim_(sim) {}

  bool OpenPort(const std::string& modeText) override;
  void SetTimeouts(std::uint32_t c) override;
  void SendByte(std::uint8_t b) override;
  int ReadByte() override;
  bool InputWaiting() override;
  void SetDtr(bool on) override;
  void SetRts(bool on) override;
  void SetTxd(bool on) override;
  std::string Problem() const override;
  bool LineTook() const override;
  // The device behind "replay:FILE" names; may be null.
  void SetReplay(SerialPort* replay) { replay_ = replay; }

  const PortMap& Map() const { return map_; }
  PortMap& Map() { return map_; }
  bool UsingSim() const { return usingSim_; }
  bool UsingNetwork() const { return usingNet_; }
  PlatformSerialPort& Device() { return device_; }

 private:
  PortMap map_;
  SerialPort* sim_;
  SerialPort* replay_ = nullptr;
  SerialPort* builtIn_ = nullptr;  // sim_ or replay_, whichever the open named
  PlatformSerialPort device_;
  NetworkPort net_;
  bool usingSim_ = false;
  bool simFailed_ = false;
  bool usingNet_ = false;
};

}  // namespace plenk
