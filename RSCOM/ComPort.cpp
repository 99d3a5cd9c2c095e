#include "RSCOM/ComPort.h"

namespace plenk {

bool ComPort::OpenPort(const std::string& modeText) {
  const std::string device = map_.Resolve(modeText);
  // Opening another port releases the one held before, real or simulated.
  device_.Close();
  usingSim_ = IsSimDevice(device);
  if (usingSim_) {
    simFailed_ = sim_ == nullptr;
    return sim_ != nullptr && sim_->OpenPort(modeText);
  }
  return device_.OpenDevice(device, modeText);
}

void ComPort::SetTimeouts(std::uint32_t c) {
  if (usingSim_) {
    if (!simFailed_) sim_->SetTimeouts(c);
  } else {
    device_.SetTimeouts(c);
  }
}

void ComPort::SendByte(std::uint8_t b) {
  if (usingSim_) {
    if (!simFailed_) sim_->SendByte(b);
  } else {
    device_.SendByte(b);
  }
}

int ComPort::ReadByte() {
  if (usingSim_) return simFailed_ ? -1 : sim_->ReadByte();
  return device_.ReadByte();
}

bool ComPort::InputWaiting() {
  if (usingSim_) return !simFailed_ && sim_->InputWaiting();
  return device_.InputWaiting();
}

void ComPort::SetDtr(bool on) {
  if (usingSim_) {
    if (!simFailed_) sim_->SetDtr(on);
  } else {
    device_.SetDtr(on);
  }
}

void ComPort::SetRts(bool on) {
  if (usingSim_) {
    if (!simFailed_) sim_->SetRts(on);
  } else {
    device_.SetRts(on);
  }
}

void ComPort::SetTxd(bool on) {
  if (usingSim_) {
    if (!simFailed_) sim_->SetTxd(on);
  } else {
    device_.SetTxd(on);
  }
}

}  // namespace plenk

namespace plenk {

std::string ComPort::Problem() const {
  if (usingSim_) return simFailed_ ? "no simulated device here" : sim_->Problem();
  return device_.Problem();
}

}  // namespace plenk
