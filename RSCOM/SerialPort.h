#pragma once
// The serial port as the boot-loader commands see it: one byte at a time, three modem lines.
// The real backend opens a device; tests and the built-in device hand in a simulation.

#include <cstdint>
#include <string>

namespace plenk {

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens the port named by the first four characters of a mode text such as
  // "COM1:9600,N,8,1". True when the port accepted the configuration. The time-out
  // constant is 10 afterwards, and after a successful open DTR and RTS are off.
  virtual bool OpenPort(const std::string& modeText) = 0;
  // A read waits at most 1 + c ms, a write at most 10 + c ms.
  virtual void SetTimeouts(std::uint32_t c) = 0;
  virtual void SendByte(std::uint8_t b) = 0;
  // 0 to 255, or -1 when no byte came within the read time-out.
  virtual int ReadByte() = 0;
  // True when a byte has arrived that nobody has read yet. Consumes nothing.
  virtual bool InputWaiting() = 0;
  virtual void SetDtr(bool on) = 0;
  virtual void SetRts(bool on) = 0;
  // On: TxD held in the break condition; off: break released.
  virtual void SetTxd(bool on) = 0;
  // Whether the last SetDtr, SetRts or SetTxd reached the line, as far as the backend can
  // tell (a pseudo-terminal has no modem lines; a network station may not acknowledge).
  virtual bool LineTook() const { return true; }
  // Why the last OpenPort failed, or why the open port has gone away (unplugged, hung up),
  // in plain English with what to do about it; empty while neither happened.
  virtual std::string Problem() const { return {}; }
};

}  // namespace plenk
