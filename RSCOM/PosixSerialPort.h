#pragma once
// The serial port on POSIX termios and ioctl. Only this backend is platform code.

#include <termios.h>

#include <string>

#include "RSCOM/SerialPort.h"

namespace plenk {

// Why this user may not open the device at path for reading and writing, in the words its open
// would say it (the port list asks before anything is opened); empty when it may.
std::string AccessProblem(const std::string& path);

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
  bool LineTook() const { return lineTook_; }

  State GetState() const { return state_; }
  // Why the last open failed, or why the open port went away; empty otherwise.
  const std::string& Problem() const { return problem_; }

 private:
  void MarkGone(int error);
  void Fail(int error);

  State state_ = State::None;
  int fd_ = -1;
  std::string problem_;
  termios saved_{};  // the terminal's settings as found, restored at close
  bool haveSaved_ = false;
  std::uint32_t c_ = 10;
  bool gone_ = false;  // the other end has hung up or the device vanished
  bool lineTook_ = false;
};

}  // namespace plenk
