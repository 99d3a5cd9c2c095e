#include "RSCOM/TracingPort.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace plenk {

namespace {

// What is buffered goes to the file once it is this long: a whole flash is about 650 kB of
// trace, written in ten pieces.
constexpr std::size_t FlushAt = 64 * 1024;

const char* HexByte(int b) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  static thread_local char text[3];
  text[0] = Digits[(b >> 4) & 0xF];
  text[1] = Digits[b & 0xF];
  text[2] = '\0';
  return text;
}

}  // namespace

std::string LineSettings(const std::string& modeText) {
  const auto colon = modeText.rfind(':');
  return colon == std::string::npos ? modeText : modeText.substr(colon + 1);
}

bool TracingPort::StartTrace(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& header,
                             std::string* problem) {
  EndTrace();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    if (problem != nullptr) *problem = std::strerror(errno);
    return false;
  }
  buffer_ = std::string(TraceMagic) + " " + std::to_string(TraceVersion) + "\n";
  for (const auto& [key, value] : header) {
    // A value never breaks the line structure.
    std::string clean = value;
    for (char& c : clean)
      if (c == '\n' || c == '\r') c = ' ';
    buffer_ += key + " " + clean + "\n";
  }
  buffer_ +=
      "# times: microseconds since the port opened; recv: a byte as the read that got it "
      "returned\n";
  return true;
}

double TracingPort::NowMs() const {
  if (now_) return now_();
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TracingPort::Event(const char* what, const char* arguments) {
  if (file_ == nullptr) return;
  const long long us = open_ ? std::llround((NowMs() - openedAt_) * 1000.0) : 0;
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%10lld %s", us, what);
  buffer_.append(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (arguments != nullptr && arguments[0] != '\0') {
    buffer_ += ' ';
    buffer_ += arguments;
  }
  buffer_ += '\n';
  if (buffer_.size() >= FlushAt) Flush();
}

void TracingPort::Event(const char* what, const std::string& arguments) {
  Event(what, arguments.c_str());
}

void TracingPort::Flush() {
  if (file_ == nullptr || buffer_.empty()) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
  std::fflush(file_);
  buffer_.clear();
}

void TracingPort::Mark(const std::string& text) { Event("mark", text); }

void TracingPort::EndTrace() {
  if (file_ == nullptr) return;
  if (open_) Event("close");
  open_ = false;
  Flush();
  std::fclose(file_);
  file_ = nullptr;
}

bool TracingPort::OpenPort(const std::string& modeText) {
  if (open_) Event("close");
  const bool opened = inner_.OpenPort(modeText);
  open_ = true;
  openedAt_ = NowMs();
  c_ = 10;
  Event("open", LineSettings(modeText) + (opened ? " ok" : " failed"));
  return opened;
}

void TracingPort::SetTimeouts(std::uint32_t c) {
  inner_.SetTimeouts(c);
  c_ = c;
  Event("timeouts", std::to_string(c));
}

void TracingPort::SendByte(std::uint8_t b) {
  inner_.SendByte(b);
  Event("send", HexByte(b));
}

int TracingPort::ReadByte() {
  const int b = inner_.ReadByte();
  if (b >= 0) {
    Event("recv", HexByte(b));
  } else {
    Event("timeout", std::to_string(1 + c_));
  }
  return b;
}

bool TracingPort::InputWaiting() {
  const bool waiting = inner_.InputWaiting();
  Event("waiting", waiting ? "yes" : "no");
  return waiting;
}

void TracingPort::Line(const char* name, bool on) {
  if (file_ == nullptr) return;
  Event(name, std::string(on ? "1 " : "0 ") + (inner_.LineTook() ? "ok" : "failed"));
}

void TracingPort::SetDtr(bool on) {
  inner_.SetDtr(on);
  Line("dtr", on);
}

void TracingPort::SetRts(bool on) {
  inner_.SetRts(on);
  Line("rts", on);
}

void TracingPort::SetTxd(bool on) {
  inner_.SetTxd(on);
  Line("break", on);
}

}  // namespace plenk
