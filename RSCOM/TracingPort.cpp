#include "RSCOM/TracingPort.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace plenk {

namespace {

// What is buffered goes to the file once it is this long: a whole flash is about 650 kB of
// trace, written in ten pieces.
constexpr std::size_t FlushAt = 64 * 1024;
// A value's longest, as written: a line stays well within what a reader takes (16 KiB).
constexpr std::size_t MaxTraceValue = 4096;

const char* HexByte(int b) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  static thread_local char text[3];
  text[0] = Digits[(b >> 4) & 0xF];
  text[1] = Digits[b & 0xF];
  text[2] = '\0';
  return text;
}

}  // namespace

std::string TraceValue(const std::string& text) {
  std::string clean;
  clean.reserve(std::min(text.size(), MaxTraceValue));
  for (const char c : text) {
    // Far beyond any name a run has; a reader takes every line this writes.
    if (clean.size() >= MaxTraceValue) return clean + "...";
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      clean += c;
      continue;
    }
    clean += "\\x";
    clean += HexByte(u);
  }
  return clean;
}

std::string WithoutNames(std::string text, TracingPort::Names names) {
  const auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  // A name inside a longer one (a folder of a path) must not cut the longer one first.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [name, kind] : names) {
    if (name.size() < 2 ||
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string standIn = "<" + kind + ">";
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      const auto end = at + name.size();
      const bool whole = (at == 0 || !word(text[at - 1]) || !word(name.front())) &&
                         (end == text.size() || !word(text[end]) || !word(name.back()));
      if (!whole) {
        ++at;
        continue;
      }
      text.replace(at, name.size(), standIn);
      at += standIn.size();
    }
  }
  return text;
}

std::string LineSettings(const std::string& modeText) {
  const auto colon = modeText.rfind(':');
  return colon == std::string::npos ? modeText : modeText.substr(colon + 1);
}

bool TracingPort::StartTrace(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& header,
                             std::string* problem) {
  EndTrace();
  lost_.clear();
  stopTraced_ = false;
  // A pipe would hold the opening until something reads it, where no stop can end the wait;
  // a trace goes to a file (or a device such as /dev/null).
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::socket) {
    if (problem != nullptr) *problem = "it is a pipe; a trace goes to a file";
    return false;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    if (problem != nullptr) *problem = std::strerror(errno);
    return false;
  }
  buffer_ = std::string(TraceMagic) + " " + std::to_string(TraceVersion) + "\n";
  for (const auto& [key, value] : header) buffer_ += key + " " + TraceValue(value) + "\n";
  buffer_ +=
      "# times: microseconds since the port opened; recv: a byte as the read that got it "
      "returned\n";
  // A file that takes nothing (a full disk, /dev/full) is known before any device is touched.
  Flush();
  if (lost_.empty()) return true;
  if (problem != nullptr) *problem = lost_;
  std::fclose(file_);
  file_ = nullptr;
  return false;
}

double TracingPort::NowMs() const {
  if (now_) return now_();
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TracingPort::Event(const char* what, const char* arguments) {
  if (file_ == nullptr || !lost_.empty()) return;
  Write(what, arguments);
}

// Looked for as each port operation begins: a stop asked for during one (a signal while a
// read waits) comes before the next, so that a replay, which asks for it again as soon as
// everything before it came to pass, has the run see it at the same command boundary.
void TracingPort::StopEvent() {
  if (stop_ == nullptr || stopTraced_ || !open_ || !stop_->Requested()) return;
  stopTraced_ = true;
  Event("stop", std::to_string(stop_->Signal()).c_str());
}

void TracingPort::Write(const char* what, const char* arguments) {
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

void TracingPort::Lose(int error) {
  lost_ = std::strerror(error != 0 ? error : EIO);
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void TracingPort::Flush() {
  if (file_ == nullptr || buffer_.empty() || !lost_.empty()) return;
  errno = 0;
  const bool written = std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
  if (!written || std::fflush(file_) != 0) return Lose(errno);
  buffer_.clear();
}

void TracingPort::KeepOut(const std::string& name, const std::string& kind) {
  keptOut_.emplace_back(name, kind);
}

void TracingPort::Mark(const std::string& text, const Names& named) {
  StopEvent();
  Names names = keptOut_;
  names.insert(names.end(), named.begin(), named.end());
  Event("mark", TraceValue(WithoutNames(text, std::move(names))));
}

void TracingPort::EndTrace() {
  if (file_ == nullptr) return;
  StopEvent();
  if (open_) Event("close");
  open_ = false;
  Flush();
  errno = 0;
  if (std::fclose(file_) != 0 && lost_.empty()) Lose(errno);
  file_ = nullptr;
}

void TracingPort::NoteProblem() {
  if (file_ == nullptr) return;
  std::string problem = inner_.Problem();
  if (problem.empty() || problem == problem_) return;
  problem_ = std::move(problem);
  Event("error", TraceValue(WithoutNames(problem_, keptOut_)));
}

bool TracingPort::OpenPort(const std::string& modeText) {
  StopEvent();
  if (open_) Event("close");
  const bool opened = inner_.OpenPort(modeText);
  // Times count from the moment the port is there: a network port's connection may take
  // seconds that are no part of the device's answers.
  open_ = true;
  openedAt_ = NowMs();
  c_ = 10;
  problem_.clear();
  Event("open", TraceValue(LineSettings(modeText)) + (opened ? " ok" : " failed"));
  if (!opened) NoteProblem();
  StopEvent();
  return opened;
}

void TracingPort::SetTimeouts(std::uint32_t c) {
  StopEvent();
  inner_.SetTimeouts(c);
  c_ = c;
  Event("timeouts", std::to_string(c));
}

void TracingPort::SendByte(std::uint8_t b) {
  StopEvent();
  inner_.SendByte(b);
  Event("send", HexByte(b));
  NoteProblem();
}

int TracingPort::ReadByte() {
  StopEvent();
  const int b = inner_.ReadByte();
  if (b >= 0) {
    Event("recv", HexByte(b));
    return b;
  }
  // A read that failed because the port did is its error, not a silence.
  NoteProblem();
  Event("timeout", std::to_string(1 + c_));
  return b;
}

bool TracingPort::InputWaiting() {
  StopEvent();
  const bool waiting = inner_.InputWaiting();
  Event("waiting", waiting ? "yes" : "no");
  return waiting;
}

void TracingPort::Line(const char* name, bool on) {
  if (file_ == nullptr) return;
  Event(name, std::string(on ? "1 " : "0 ") + (inner_.LineTook() ? "ok" : "failed"));
}

void TracingPort::SetDtr(bool on) {
  StopEvent();
  inner_.SetDtr(on);
  Line("dtr", on);
}

void TracingPort::SetRts(bool on) {
  StopEvent();
  inner_.SetRts(on);
  Line("rts", on);
}

void TracingPort::SetTxd(bool on) {
  StopEvent();
  inner_.SetTxd(on);
  Line("break", on);
}

}  // namespace plenk
