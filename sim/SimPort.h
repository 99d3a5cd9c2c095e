#pragma once
// The simulated device behind the serial-port interface: what the host sends reaches the
// device, what the device answers is read with the port's time-outs on the given time.

#include <cstdint>
#include <vector>

#include "RSCOM/SerialPort.h"
#include "sim/SimDevice.h"
#include "sim/SimTime.h"

namespace plenk {

class SimPort : public SerialPort {
 public:
  SimPort(SimDevice& device, SimTime& time) : device_(device), time_(time) {}

  // A port that is not there: OpenPort fails and everything fails quietly until it is.
  void SetPresent(bool present) { present_ = present; }

  bool OpenPort(const std::string& modeText) override;
  void SetTimeouts(std::uint32_t c) override {
    if (open_) c_ = c;
  }
  void SendByte(std::uint8_t b) override;
  int ReadByte() override;
  bool InputWaiting() override;
  void SetDtr(bool on) override;
  void SetRts(bool on) override;
  void SetTxd(bool on) override;

  struct Sent {
    double atMs;
    std::uint8_t byte;
  };
  struct Lines {
    double atMs;
    bool rts, dtr, brk;
  };
  struct Read {
    double atMs;  // when the read returned
    int result;
  };
  // What went over the port, for tests.
  const std::vector<Sent>& SentBytes() const { return sent_; }
  const std::vector<Lines>& LineChanges() const { return lines_; }
  const std::vector<Read>& Reads() const { return reads_; }
  void ClearRecords();
  // The built-in port runs for hours: it keeps no records.
  void SetRecording(bool on) { recording_ = on; }
  bool Rts() const { return rts_; }
  bool Dtr() const { return dtr_; }
  bool Break() const { return brk_; }
  std::uint32_t TimeoutConstant() const { return c_; }
  bool IsOpen() const { return open_; }
  unsigned Opens() const { return opens_; }
  SimDevice& Device() { return device_; }

 private:
  void LinesChanged();

  SimDevice& device_;
  SimTime& time_;
  bool present_ = true;
  bool recording_ = true;
  bool open_ = false;
  unsigned opens_ = 0;
  std::uint32_t c_ = 10;
  bool rts_ = false, dtr_ = false, brk_ = false;
  std::vector<Sent> sent_;
  std::vector<Lines> lines_;
  std::vector<Read> reads_;
};

}  // namespace plenk
