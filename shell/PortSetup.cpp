#include "shell/PortSetup.h"

#include "RSCOM/StopRequest.h"

namespace plenk {

std::string ModeText(int n) { return "COM" + std::to_string(n) + ":9600,N,8,1"; }

void SetUpLine(SerialPort& port, Clock& clock) {
  port.SetRts(true);
  port.SetDtr(true);
  port.SetTimeouts(RunTimeoutConstant);
  clock.StartClock();
}

bool OpenAndSetUp(SerialPort& port, Clock& clock, const std::string& modeText) {
  const bool opened = port.OpenPort(modeText);
  SetUpLine(port, clock);
  return opened;
}

Station::Station(const PortMap& map) : port(map, &simPort) {
  simPort.SetRecording(false);
  for (int n = 1; n <= 4 && !replay; ++n) {
    if (IsReplayDevice(map.Device(n))) {
      replay = std::make_unique<ReplayPort>(ReplayTraceFile(map.Device(n)), simTime);
      // A traced stop request is the process's again; a stop ends the reading of the trace.
      replay->SetStop(&ProcessStop());
      port.SetReplay(replay.get());
    }
  }
}

}  // namespace plenk
