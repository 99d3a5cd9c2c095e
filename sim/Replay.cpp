#include "sim/Replay.h"

#include <algorithm>
#include <set>

namespace plenk {

namespace {

constexpr std::uint8_t ReadCommand = 0xCA;
constexpr std::uint8_t WriteCommand = 0xC9;
constexpr unsigned Page = 64;
// A traced reason is the system's words; a longer one is cut where it is said.
constexpr std::size_t MaxReasonShown = 200;

std::string Hex(int b) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  return {Digits[(b >> 4) & 0xF], Digits[b & 0xF]};
}

// The section of the trace that an opening of the port begins: from its open event to the
// next one.
std::size_t SectionEnd(const std::deque<TraceEvent>& events, std::size_t open) {
  std::size_t end = open + 1;
  while (end < events.size() && events[end].kind != TraceKind::Open) ++end;
  return end;
}

}  // namespace

std::string Departure::Text() const {
  std::string text = "the program departs from the trace at sent byte " +
                     std::to_string(position) + ": " + Hex(sent) + ", where the trace sent ";
  if (expected < 0) return text + "nothing more";
  return text + Hex(expected) + " (line " + std::to_string(traceLine) + " of the trace)";
}

ReplayDevice::ReplayDevice(Trace trace) : trace_(std::move(trace)) {}

ReplayDevice::Output::Kind ReplayDevice::KindOf(std::uint32_t event) const {
  switch (trace_.events[event].kind) {
    case TraceKind::Error:
      return Output::Kind::Gone;
    case TraceKind::Stop:
      return Output::Kind::Stop;
    default:
      return Output::Kind::Byte;
  }
}

void ReplayDevice::BuildSteps(std::size_t open) {
  steps_.clear();
  const auto& events = trace_.events;
  const std::size_t end = SectionEnd(events, open);
  steps_.reserve(end - open);
  constexpr std::size_t None = static_cast<std::size_t>(-1);
  std::size_t lastRecv = None;  // since the last send
  std::set<std::size_t> moved;
  unsigned movedUnread = 0;
  const auto step = [](std::size_t event, std::size_t timeEvent) {
    return Step{static_cast<std::uint32_t>(event), static_cast<std::uint32_t>(timeEvent)};
  };
  for (std::size_t i = open + 1; i < end; ++i) {
    const TraceEvent& e = events[i];
    switch (e.kind) {
      case TraceKind::Send:
        steps_.push_back(step(i, i));
        lastRecv = None;
        break;
      case TraceKind::Recv:
        if (moved.count(i) != 0) {
          --movedUnread;
          break;
        }
        steps_.push_back(step(i, i));
        lastRecv = i;
        break;
      case TraceKind::Waiting: {
        if (e.argsSize != 3 || movedUnread != 0) break;  // "no", or a byte already moved
        // A byte was there to be found, though it was read only later, after other bytes the
        // program sent: it must be there at this point in the replay too. It is taken to have
        // come with the answer before it.
        std::size_t j = i + 1;
        while (j < end && events[j].kind != TraceKind::Recv) ++j;
        // A byte never read has no known value: the step is the waiting event itself.
        steps_.push_back(step(j < end ? j : i, lastRecv != None ? lastRecv : i));
        if (j < end) {
          moved.insert(j);
          ++movedUnread;
        }
        break;
      }
      case TraceKind::Error:
      case TraceKind::Stop:
        steps_.push_back(step(i, i));
        break;
      default:
        break;
    }
  }
}

void ReplayDevice::ServeUntilProgram(double anchorMs) {
  double last = output_.empty() ? anchorMs : output_.back().readyAt;
  while (next_ < steps_.size() && !FromProgram(steps_[next_])) {
    const Step& s = steps_[next_++];
    const double delayMs = static_cast<double>(trace_.events[s.timeEvent].us - anchorUs_) / 1000.0;
    last = std::max(last, anchorMs + delayMs);
    output_.push_back({last, s.event});
  }
}

bool ReplayDevice::Opened(double nowMs, std::string* why) {
  output_.clear();
  steps_.clear();
  next_ = 0;
  bool opened = true;
  std::size_t seen = 0;
  const auto& events = trace_.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != TraceKind::Open) continue;
    if (seen++ == opens_) {
      BuildSteps(i);
      anchorUs_ = events[i].us;
      lastEvent_ = std::max(lastEvent_, i);
      const std::string args = trace_.Args(events[i]);
      opened = args.size() < 7 || args.compare(args.size() - 7, 7, " failed") != 0;
      if (!opened && why != nullptr)
        *why = i + 1 < events.size() && events[i + 1].kind == TraceKind::Error
                   ? Printable(trace_.Args(events[i + 1]), MaxReasonShown)
                   : "it did not open in the trace";
      break;
    }
  }
  ++opens_;
  if (!opened) {
    // Nothing more happened on that opening; its failure was the answer.
    steps_.clear();
    lastEvent_ = std::min(events.size() - 1, SectionEnd(events, lastEvent_) - 1);
    return false;
  }
  ServeUntilProgram(nowMs);
  return true;
}

void ReplayDevice::Receive(std::uint8_t b, double nowMs, bool departs) {
  if (departure_ || left_) return;
  const bool more = next_ < steps_.size();
  const TraceEvent* e = more ? &trace_.events[steps_[next_].event] : nullptr;
  if (!more || e->byte != b) {
    if (departs)
      departure_ = Departure{sent_ + 1, b, more ? e->byte : -1, more ? e->line : 0u};
    else
      left_ = true;
    output_.clear();
    return;
  }
  const Step& s = steps_[next_];
  ++sent_;
  ++next_;
  lastEvent_ = std::max<std::size_t>(lastEvent_, s.event);
  anchorUs_ = e->us;
  ServeUntilProgram(nowMs);
}

ReplayDevice::Output ReplayDevice::TakeOutput() {
  const Pending p = output_.front();
  output_.pop_front();
  lastEvent_ = std::max<std::size_t>(lastEvent_, p.event);
  const TraceEvent& e = trace_.events[p.event];
  Output out;
  out.kind = KindOf(p.event);
  out.byte = e.byte;
  if (out.kind == Output::Kind::Gone) out.why = Printable(trace_.Args(e), MaxReasonShown);
  if (out.kind == Output::Kind::Stop) out.signal = std::stoi(trace_.Args(e));
  return out;
}

bool ReplayDevice::Finished() const {
  // A byte the traced program found waiting but never read may be left unread here too.
  return !departure_ && next_ >= steps_.size() &&
         std::none_of(output_.begin(), output_.end(), [this](const Pending& p) {
           return trace_.events[p.event].kind != TraceKind::Waiting;
         });
}

bool ReplayDevice::Ended() const {
  const auto opens = static_cast<std::size_t>(
      std::count_if(trace_.events.begin(), trace_.events.end(),
                    [](const TraceEvent& e) { return e.kind == TraceKind::Open; }));
  return opens_ >= opens && Finished();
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
    const bool waitingYes = e.kind == TraceKind::Waiting && e.argsSize == 3;
    if (e.kind == TraceKind::Open) {
      endRead();
      writeAnswersDue = -1;
      state = State::Command;
    } else if (e.kind == TraceKind::Recv) {
      if (reading) bytes.push_back(e.byte);
      if (writeAnswersDue > 0 && --writeAnswersDue == 0) {
        apply();
        writeAnswersDue = -1;
      }
    } else if (e.kind == TraceKind::Timeout || e.kind == TraceKind::Error || waitingYes) {
      readSpoilt = true;
      if (!waitingYes) writeAnswersDue = -1;
    } else if (e.kind == TraceKind::Send) {
      endRead();
      writeAnswersDue = -1;
      const std::uint8_t b = e.byte;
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

bool ReplayPort::Load() {
  if (device_) return true;
  std::string why;
  const TraceStopTest stopped = [this] { return stop_ != nullptr && stop_->Requested(); };
  auto trace = ReadTraceFile(path_, &why, stopped);
  if (!trace) {
    problem_ = "cannot replay the trace " + path_ + ": " + why;
    return false;
  }
  device_.emplace(std::move(*trace));
  return true;
}

bool ReplayPort::OpenPort(const std::string&) {
  if (!Load()) return false;
  open_ = true;
  c_ = 10;
  gone_.clear();
  std::string why;
  if (!device_->Opened(time_.NowMs(), &why)) {
    open_ = false;
    gone_ = why;
    return false;
  }
  ServeDue();
  return true;
}

void ReplayPort::ServeDue() {
  while (device_->HasOutput()) {
    const ReplayDevice::Output::Kind kind = device_->Peek();
    if (kind == ReplayDevice::Output::Kind::Byte) return;
    if (kind == ReplayDevice::Output::Kind::Gone && device_->NextOutputAt() > time_.NowMs()) return;
    const ReplayDevice::Output out = device_->TakeOutput();
    if (kind == ReplayDevice::Output::Kind::Gone) {
      gone_ = out.why;
      return;
    }
    // A program that departed is not the traced one: its run is not stopped for it.
    if (stop_ != nullptr && !device_->Departed()) {
      stopServed_ = true;
      stop_->Request(out.signal < 0 ? 0 : out.signal);
    }
  }
}

void ReplayPort::SendByte(std::uint8_t b) {
  if (!open_) return;
  // A stop asked for here, not in the trace (a Ctrl-C during the replay), ends the run with
  // its leave command where the trace went on: that is no departure of the program.
  const bool stoppedHere = stop_ != nullptr && stop_->Requested() && !stopServed_;
  device_->Receive(b, time_.NowMs(), !stoppedHere);
  ServeDue();
}

int ReplayPort::ReadByte() {
  // Past a departure the trace has nothing more to answer: the run ends at once, as on a line
  // that is gone, and Problem() says where it departed, rather than after every time-out. A
  // port that failed in the trace fails here too, at once, as a real one does.
  if (!open_ || device_->Departed() || device_->Left()) return -1;
  ServeDue();
  if (!gone_.empty()) return -1;
  const double deadline = time_.NowMs() + 1.0 + c_;
  while (device_->HasOutput() && device_->NextOutputAt() <= deadline) {
    time_.PassUntil(device_->NextOutputAt());
    if (device_->Peek() == ReplayDevice::Output::Kind::Byte) {
      const std::uint8_t b = device_->TakeOutput().byte;
      ServeDue();
      return b;
    }
    ServeDue();
    if (!gone_.empty()) return -1;
  }
  time_.PassUntil(deadline);
  return -1;
}

bool ReplayPort::InputWaiting() {
  if (!open_) return false;
  ServeDue();
  return gone_.empty() && device_->HasOutput() &&
         device_->Peek() == ReplayDevice::Output::Kind::Byte &&
         device_->NextOutputAt() <= time_.NowMs();
}

std::string ReplayPort::Problem() const {
  if (!problem_.empty()) return problem_;
  if (!gone_.empty()) return gone_;
  if (device_ && device_->Departed()) return device_->Departed()->Text();
  return {};
}

}  // namespace plenk
