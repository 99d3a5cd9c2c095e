/*
 * Passes each sent byte and line change to the device, stamped with the present time, and turns
 * the device's timed answers into reads that succeed or time out. While the port is closed nothing
 * reaches the device and a read returns at once.
 */
#include "sim/SimPort.h"

namespace plenk {

bool SimPort::OpenPort(const std::string&) {
  open_ = present_;
  c_ = 10;
  if (!open_) return false;
  ++opens_;
  rts_ = dtr_ = brk_ = false;
  LinesChanged();
  return true;
}

void SimPort::ClearRecords() {
  sent_.clear();
  lines_.clear();
  reads_.clear();
}

void SimPort::SendByte(std::uint8_t b) {
  if (!open_) return;
  const double now = time_.NowMs();
  if (recording_) sent_.push_back({now, b});
  device_.Receive(b, now);
}

int SimPort::ReadByte() {
  int result = -1;
  if (open_) {
    // The wait is c_ plus 1 ms: with c_ at 10 and the time at 100, a byte ready at 111 is
    // returned, while one ready at 112 gives -1 and is left with the device.
    const double deadline = time_.NowMs() + 1.0 + c_;
    if (device_.HasOutput() && device_.NextOutputAt() <= deadline) {
      time_.PassUntil(device_.NextOutputAt());
      result = device_.TakeOutput();
    } else {
      time_.PassUntil(deadline);
    }
  }
  if (recording_) reads_.push_back({time_.NowMs(), result});
  return result;
}

bool SimPort::InputWaiting() {
  return open_ && device_.HasOutput() && device_.NextOutputAt() <= time_.NowMs();
}

void SimPort::SetDtr(bool on) {
  if (!open_) return;
  dtr_ = on;
  LinesChanged();
}

void SimPort::SetRts(bool on) {
  if (!open_) return;
  rts_ = on;
  LinesChanged();
}

void SimPort::SetTxd(bool on) {
  if (!open_) return;
  brk_ = on;
  LinesChanged();
}

void SimPort::LinesChanged() {
  const double now = time_.NowMs();
  if (recording_) lines_.push_back({now, rts_, dtr_, brk_});
  device_.SetLines(rts_, dtr_, brk_, now);
}

}  // namespace plenk
