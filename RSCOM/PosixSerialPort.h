#pragma once
// The serial port on POSIX termios and ioctl. Only this backend is platform code.

#include <string>

#include "RSCOM/SerialPort.h"

namespace plenk {

class PosixSerialPort {
 public:
  enum class State { None, Open, Failed };

  PosixSerialPort() = default;
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;
  ~PosixSerialPort();

  // Closes whatever was open, then opens the device exclusively and applies the mode text
  // ("COM1:9600,N,8,1": baud, parity, data bits, stop bits after the colon). True when the
  // configuration was accepted; a refused configuration leaves the port open and held.
  bool OpenDevice(const std::string& path, const std::string& modeText);
  void Close();
  void SetTimeouts(std::uint32_t c);
  void SendByte(std::uint8_t b);
  int ReadByte();
  bool InputWaiting();
  void SetDtr(bool on);
  void SetRts(bool on);
  void SetTxd(bool on);

  State GetState() const { return state_; }

 private:
  void MarkGone();

  State state_ = State::None;
  int fd_ = -1;
  std::uint32_t c_ = 10;
  bool gone_ = false;  // the other end has hung up or the device vanished
};

}  // namespace plenk
