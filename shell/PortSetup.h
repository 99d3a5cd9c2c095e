#pragma once
// What the window and the command line share: the port with the built-in simulated device
// behind it, the clock, the device image and the boot-loader commands, and the line setup
// after every opening of the port.

#include <cstdint>
#include <memory>
#include <string>

#include "RSCOM/ComPort.h"
#include "RSCOM/SteadyClock.h"
#include "RSCOM/TracingPort.h"
#include "image/DeviceImage.h"
#include "protocol/Bootloader.h"
#include "sim/Replay.h"
#include "sim/SimDevice.h"
#include "sim/SimPort.h"
#include "sim/VirtualClock.h"

namespace plenk {

// Every read of the boot-loader commands may wait 301 ms for its byte.
constexpr std::uint32_t RunTimeoutConstant = 300;

// "COM1:9600,N,8,1" for n = 1.
std::string ModeText(int n);

// Raises RTS and DTR, sets the time-out constant and restarts the clock: the line's state
// after every opening of the port, whether it opened or not.
void SetUpLine(SerialPort& port, Clock& clock);

// Opens the port from the mode text, then SetUpLine. True when it opened.
bool OpenAndSetUp(SerialPort& port, Clock& clock, const std::string& modeText);

// One program's worth of everything the procedures need. The simulated device lives as long
// as the station, so it keeps its flash from one run to the next. The boot loader talks
// through line, which passes everything on to port and writes a trace when asked to.
struct Station {
  explicit Station(const PortMap& map);

  SimDevice simDevice;
  RealSimTime simTime;
  SimPort simPort{simDevice, simTime};
  std::unique_ptr<ReplayPort> replay;  // when a port is mapped to "replay:FILE"
  ComPort port;
  TracingPort line{port};
  SteadyClock clock;
  DeviceImage image;
  Bootloader boot{line, clock, image};
};

}  // namespace plenk
