/*
 * Chooses device_, net_ or a built-in port when a port is opened, and passes later calls to it by
 * the flags OpenPort set. usingSim_ is tested first throughout, and builtIn_ may be null then, so
 * each use of it is guarded by simFailed_ or a null test.
 */
#include "RSCOM/ComPort.h"

#include "RSCOM/NetworkPortName.h"

namespace plenk {

bool ComPort::OpenPort(const std::string& modeText) {
  // A network port may stand in the mode text itself, with colons of its own before the line
  // settings; otherwise it is the device a COMn name maps to.
  const std::string device =
      rfc2217::IsNetworkName(modeText) ? rfc2217::NameOfModeText(modeText) : map_.Resolve(modeText);
  // Opening another port releases the one held before, real, networked or simulated.
  device_.Close();
  net_.Close();
  // Set before the open is tried, so that Problem asks the port that failed.
  usingSim_ = IsSimDevice(device) || IsReplayDevice(device);
  usingNet_ = rfc2217::IsNetworkName(device);
  if (usingSim_) {
    builtIn_ = IsReplayDevice(device) ? replay_ : sim_;
    // Marks only that no such built-in port was supplied; one that is there but fails to open
    // leaves it false, and Problem then asks it for the reason.
    simFailed_ = builtIn_ == nullptr;
    return builtIn_ != nullptr && builtIn_->OpenPort(modeText);
  }
  if (usingNet_) return net_.OpenDevice(device, modeText);
  return device_.OpenDevice(device, modeText);
}

std::string ComPort::Problem() const {
  if (usingSim_) return simFailed_ ? "no simulated device here" : builtIn_->Problem();
  if (usingNet_) return net_.Problem();
  return device_.Problem();
}

void ComPort::SetTimeouts(std::uint32_t c) {
  if (usingSim_) {
    if (!simFailed_) builtIn_->SetTimeouts(c);
  } else if (usingNet_) {
    net_.SetTimeouts(c);
  } else {
    device_.SetTimeouts(c);
  }
}

void ComPort::SendByte(std::uint8_t b) {
  if (usingSim_) {
    if (!simFailed_) builtIn_->SendByte(b);
  } else if (usingNet_) {
    net_.SendByte(b);
  } else {
    device_.SendByte(b);
  }
}

int ComPort::ReadByte() {
  // With no built-in port, -1 is returned in place of a byte, and the calls below do nothing or
  // answer false.
  if (usingSim_) return simFailed_ ? -1 : builtIn_->ReadByte();
  if (usingNet_) return net_.ReadByte();
  return device_.ReadByte();
}

bool ComPort::InputWaiting() {
  if (usingSim_) return !simFailed_ && builtIn_->InputWaiting();
  if (usingNet_) return net_.InputWaiting();
  return device_.InputWaiting();
}

void ComPort::SetDtr(bool on) {
  if (usingSim_) {
    if (!simFailed_) builtIn_->SetDtr(on);
  } else if (usingNet_) {
    net_.SetDtr(on);
  } else {
    device_.SetDtr(on);
  }
}

void ComPort::SetRts(bool on) {
  if (usingSim_) {
    if (!simFailed_) builtIn_->SetRts(on);
  } else if (usingNet_) {
    net_.SetRts(on);
  } else {
    device_.SetRts(on);
  }
}

void ComPort::SetTxd(bool on) {
  if (usingSim_) {
    if (!simFailed_) builtIn_->SetTxd(on);
  } else if (usingNet_) {
    net_.SetTxd(on);
  } else {
    device_.SetTxd(on);
  }
}

bool ComPort::LineTook() const {
  if (usingSim_) return !simFailed_ && builtIn_->LineTook();
  if (usingNet_) return net_.LineTook();
  return device_.LineTook();
}

}  // namespace plenk
