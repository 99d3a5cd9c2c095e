#include "sim/Replay.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "RSCOM/TracingPort.h"

namespace plenk {

namespace {

constexpr std::uint8_t ReadCommand = 0xCA;
constexpr std::uint8_t WriteCommand = 0xC9;
constexpr unsigned Page = 64;

int HexValue(const std::string& text) {
  if (text.size() != 2 || !std::isxdigit(static_cast<unsigned char>(text[0])) ||
      !std::isxdigit(static_cast<unsigned char>(text[1])))
    return -1;
  return std::stoi(text, nullptr, 16);
}

std::string Hex(int b) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  return {Digits[(b >> 4) & 0xF], Digits[b & 0xF]};
}

// The section of the trace that an opening of the port begins: from its open event to the
// next one.
std::size_t SectionEnd(const std::vector<TraceEvent>& events, std::size_t open) {
  std::size_t end = open + 1;
  while (end < events.size() && events[end].what != "open") ++end;
  return end;
}

}  // namespace

std::string Trace::Header(const std::string& key) const {
  for (const auto& [k, v] : header)
    if (k == key) return v;
  return {};
}

std::optional<Trace> ReadTrace(std::istream& in, std::string* problem) {
  auto fail = [problem](const std::string& why) -> std::optional<Trace> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  std::string line;
  if (!std::getline(in, line)) return fail("it is empty");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string magic = std::string(TraceMagic) + " ";
  if (line.rfind(magic, 0) != 0) return fail("it is not a Plenk trace (no '" + magic + "N' line)");
  int version = 0;
  try {
    version = std::stoi(line.substr(magic.size()));
  } catch (const std::exception&) {
    return fail("its version is unreadable");
  }
  if (version < 1 || version > TraceVersion)
    return fail("it is version " + std::to_string(version) + "; this program reads version " +
                std::to_string(TraceVersion));
  Trace trace;
  unsigned number = 1;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || line[i] == '#') continue;
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
      const auto space = line.find(' ', i);
      trace.header.emplace_back(line.substr(i, space - i),
                                space == std::string::npos ? "" : line.substr(space + 1));
      continue;
    }
    std::istringstream fields(line);
    TraceEvent e;
    e.line = number;
    if (!(fields >> e.us >> e.what)) return fail("line " + std::to_string(number) + " is unreadable");
    std::getline(fields >> std::ws, e.args);
    if ((e.what == "send" || e.what == "recv") && HexValue(e.args) < 0)
      return fail("line " + std::to_string(number) + ": '" + e.args + "' is not a byte");
    trace.events.push_back(std::move(e));
  }
  return trace;
}

std::optional<Trace> ReadTraceFile(const std::string& path, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (problem != nullptr) *problem = "it does not open";
    return std::nullopt;
  }
  return ReadTrace(in, problem);
}

std::string Departure::Text() const {
  std::string text = "the program departs from the trace at sent byte " +
                     std::to_string(position) + ": " + Hex(sent) + ", where the trace sent ";
  if (expected < 0) return text + "nothing more";
  return text + Hex(expected) + " (line " + std::to_string(traceLine) + " of the trace)";
}

ReplayDevice::ReplayDevice(Trace trace) : trace_(std::move(trace)) {}

void ReplayDevice::BuildSteps(std::size_t open) {
  steps_.clear();
  const auto& events = trace_.events;
  const std::size_t end = SectionEnd(events, open);
  long long anchorUs = events[open].us;
  long long lastRecvUs = -1;  // since the anchor
  std::set<std::size_t> moved;
  unsigned movedUnread = 0;
  for (std::size_t i = open + 1; i < end; ++i) {
    const TraceEvent& e = events[i];
    if (e.what == "send") {
      steps_.push_back({true, static_cast<std::uint8_t>(HexValue(e.args)), 0, i, true});
      anchorUs = e.us;
      lastRecvUs = -1;
    } else if (e.what == "recv") {
      if (moved.count(i) != 0) {
        --movedUnread;
        continue;
      }
      steps_.push_back({false, static_cast<std::uint8_t>(HexValue(e.args)),
                        static_cast<double>(e.us - anchorUs) / 1000.0, i, true});
      lastRecvUs = e.us;
    } else if (e.what == "waiting" && e.args == "yes" && movedUnread == 0) {
      // A byte was there to be found, though it was read only later, after other bytes the
      // program sent: it must be there at this point in the replay too. It is taken to have
      // come with the answer before it.
      const double delay =
          static_cast<double>((lastRecvUs >= 0 ? lastRecvUs : e.us) - anchorUs) / 1000.0;
      std::size_t j = i + 1;
      while (j < end && events[j].what != "recv") ++j;
      // A byte never read has no known value.
      const std::uint8_t byte = j < end ? static_cast<std::uint8_t>(HexValue(events[j].args)) : 0;
      steps_.push_back({false, byte, delay, j < end ? j : i, j < end});
      if (j < end) {
        moved.insert(j);
        ++movedUnread;
      }
    }
  }
}

void ReplayDevice::ServeUntilProgram(double anchorMs) {
  double last = output_.empty() ? anchorMs : output_.back().readyAt;
  while (next_ < steps_.size() && !steps_[next_].fromProgram) {
    const Step& s = steps_[next_++];
    last = std::max(last, anchorMs + s.delayMs);
    output_.push_back({last, s.byte, s.event, s.known});
  }
}

void ReplayDevice::Opened(double nowMs) {
  output_.clear();
  steps_.clear();
  next_ = 0;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < trace_.events.size(); ++i) {
    if (trace_.events[i].what != "open") continue;
    if (seen++ == opens_) {
      BuildSteps(i);
      lastEvent_ = std::max(lastEvent_, i);
      break;
    }
  }
  ++opens_;
  ServeUntilProgram(nowMs);
}

void ReplayDevice::Receive(std::uint8_t b, double nowMs) {
  if (departure_) return;
  if (next_ >= steps_.size()) {
    departure_ = Departure{sent_ + 1, b, -1, 0};
    return;
  }
  const Step& s = steps_[next_];
  if (s.byte != b) {
    departure_ = Departure{sent_ + 1, b, s.byte, trace_.events[s.event].line};
    return;
  }
  ++sent_;
  ++next_;
  lastEvent_ = std::max(lastEvent_, s.event);
  ServeUntilProgram(nowMs);
}

std::uint8_t ReplayDevice::TakeOutput() {
  const Pending p = output_.front();
  output_.pop_front();
  lastEvent_ = std::max(lastEvent_, p.event);
  return p.byte;
}

bool ReplayDevice::Finished() const {
  // A byte the traced program found waiting but never read may be left unread here too.
  return !departure_ && next_ >= steps_.size() &&
         std::none_of(output_.begin(), output_.end(), [](const Pending& p) { return p.known; });
}

std::array<std::uint8_t, 8192> ReplayDevice::Flash() const {
  std::array<std::uint8_t, 8192> flash;
  flash.fill(0xFF);
  enum class State { Command, WriteHigh, WriteLow, WriteData, ReadHigh, ReadLow } state{};
  unsigned address = 0;
  std::vector<std::uint8_t> bytes;
  bool reading = false, readSpoilt = false;
  // A write counts once the device has answered its end: the last pair's two answers and
  // the byte after programming. A device that fell silent in it may not have programmed it.
  int writeAnswersDue = -1;
  auto apply = [&flash, &address, &bytes] {
    if (address + Page <= flash.size()) std::copy_n(bytes.begin(), Page, flash.begin() + address);
  };
  // A read counts only when it came whole and in step: 64 bytes and the one after them.
  auto endRead = [&] {
    if (reading && !readSpoilt && bytes.size() == Page + 1) apply();
    reading = false;
  };
  const auto& events = trace_.events;
  for (std::size_t i = 0; i < events.size() && i <= lastEvent_; ++i) {
    const TraceEvent& e = events[i];
    if (e.what == "open") {
      endRead();
      writeAnswersDue = -1;
      state = State::Command;
    } else if (e.what == "recv") {
      if (reading) bytes.push_back(static_cast<std::uint8_t>(HexValue(e.args)));
      if (writeAnswersDue > 0 && --writeAnswersDue == 0) {
        apply();
        writeAnswersDue = -1;
      }
    } else if (e.what == "timeout" || (e.what == "waiting" && e.args == "yes")) {
      readSpoilt = true;
      if (e.what == "timeout") writeAnswersDue = -1;
    } else if (e.what == "send") {
      endRead();
      writeAnswersDue = -1;
      const auto b = static_cast<std::uint8_t>(HexValue(e.args));
      switch (state) {
        case State::Command:
          state = b == WriteCommand ? State::WriteHigh
                  : b == ReadCommand ? State::ReadHigh
                                     : State::Command;
          break;
        case State::WriteHigh:
        case State::ReadHigh:
          address = static_cast<unsigned>(b) << 8;
          state = state == State::WriteHigh ? State::WriteLow : State::ReadLow;
          break;
        case State::WriteLow:
          address |= b;
          bytes.clear();
          state = State::WriteData;
          break;
        case State::WriteData:
          bytes.push_back(b);
          if (bytes.size() == Page) {
            writeAnswersDue = 3;
            state = State::Command;
          }
          break;
        case State::ReadLow:
          address |= b;
          bytes.clear();
          reading = true;
          readSpoilt = false;
          state = State::Command;
          break;
      }
    }
  }
  if (lastEvent_ + 1 >= events.size()) endRead();
  return flash;
}

bool ReplayPort::OpenPort(const std::string&) {
  if (!device_) {
    std::string why;
    auto trace = ReadTraceFile(path_, &why);
    if (!trace) {
      problem_ = "cannot replay the trace " + path_ + ": " + why;
      return false;
    }
    device_.emplace(std::move(*trace));
  }
  open_ = true;
  c_ = 10;
  device_->Opened(time_.NowMs());
  return true;
}

void ReplayPort::SendByte(std::uint8_t b) {
  if (open_) device_->Receive(b, time_.NowMs());
}

int ReplayPort::ReadByte() {
  // Past a departure the trace has nothing more to answer: the run ends at once, as on a line
  // that is gone, and Problem() says where it departed, rather than after every time-out.
  if (!open_ || device_->Departed()) return -1;
  const double deadline = time_.NowMs() + 1.0 + c_;
  if (device_->HasOutput() && device_->NextOutputAt() <= deadline) {
    time_.PassUntil(device_->NextOutputAt());
    return device_->TakeOutput();
  }
  time_.PassUntil(deadline);
  return -1;
}

bool ReplayPort::InputWaiting() {
  return open_ && device_->HasOutput() && device_->NextOutputAt() <= time_.NowMs();
}

std::string ReplayPort::Problem() const {
  if (!problem_.empty()) return problem_;
  if (device_ && device_->Departed()) return device_->Departed()->Text();
  return {};
}

}  // namespace plenk
