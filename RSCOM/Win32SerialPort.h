#pragma once
// The serial port on the Win32 communications API. Only this backend is platform code; the
// header keeps <windows.h> out of everything that includes it.

#include <cstdint>
#include <memory>
#include <string>

namespace plenk {

class Win32SerialPort {
 public:
  enum class State { None, Open, Failed };

  Win32SerialPort();
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;
  ~Win32SerialPort();

  // Closes whatever was open, then opens the device ("COM3", "COM12" or a full device path)
  // exclusively and applies the mode text ("COM1:9600,N,8,1"). True when the configuration was
  // accepted; a refused configuration leaves the port open and held.
  bool OpenDevice(const std::string& path, const std::string& modeText);
  // Puts the port's earlier settings back and releases it.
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
  // Why the last open failed or why the port went away, in the port_problem words with the
  // system's own in parentheses; empty while neither happened.
  std::string Problem() const { return problem_; }

 private:
  struct Handles;

  bool ApplyTimeouts(std::uint32_t readConstant, std::uint32_t writeConstant);
  void Escape(unsigned long function);
  void MarkGone(unsigned long error);

  std::unique_ptr<Handles> h_;
  State state_ = State::None;
  std::uint32_t c_ = 10;
  bool gone_ = false;
  bool lineTook_ = false;
  std::string problem_;
};

}  // namespace plenk
