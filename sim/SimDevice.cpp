/*
 * Simulates the device's end of the serial line: a boot loader that wakes on a line sequence, then
 * takes write, read and leave commands byte by byte. SetLines watches for the wake-up and calls
 * Enter; after that, Receive hands each host byte to Serve, whose phases collect a command, its
 * address and its data. Replies go through Answer, which stamps them with a ready time and queues
 * them for TakeOutput, to be called only while output is queued. Times are milliseconds supplied
 * by the caller. Once a fault sets dead_, no further answer is queued.
 */
#include "sim/SimDevice.h"

#include <algorithm>

namespace plenk {

namespace {
constexpr std::uint8_t CmdWrite = 0xC9;
constexpr std::uint8_t CmdRead = 0xCA;
constexpr std::uint8_t CmdLeaveByte = 0xCB;
// The boot loader refuses to overwrite itself.
constexpr unsigned ProtectedFrom = 7936;
}  // namespace

SimDevice::SimDevice() { flash_.fill(0xFF); }

unsigned SimDevice::Count(SimCommand::Kind kind) const {
  return static_cast<unsigned>(std::count_if(
      commands_.begin(), commands_.end(), [kind](const SimCommand& c) { return c.kind == kind; }));
}

void SimDevice::Record(const SimCommand& command) {
  commands_.push_back(command);
  ++served_[static_cast<int>(command.kind)];
}

// Edges are taken against the stored levels, so they must be computed before those are
// overwritten. A dead device still tracks its lines but no longer wakes.
void SimDevice::SetLines(bool rts, bool dtr, bool brk, double atMs) {
  const bool breakOn = brk && !brk_;
  const bool breakOff = !brk && brk_;
  const bool rtsUp = rts && !rts_;
  const bool rtsDown = !rts && rts_;
  rts_ = rts;
  dtr_ = dtr;
  brk_ = brk;
  if (dead_) return;
  // The wake-up: RTS low while TxD goes into break, RTS rising with the break held, then the
  // break released.
  switch (entry_) {
    case Entry::Idle:
      if (breakOn && !rts) entry_ = Entry::Armed;
      break;
    case Entry::Armed:
      if (breakOff)
        entry_ = Entry::Idle;
      else if (rtsUp && brk)
        entry_ = Entry::Raised;
      break;
    case Entry::Raised:
      // Tested before the break's release: if RTS drops in the same call, the wake-up is
      // cancelled.
      if (rtsDown)
        entry_ = Entry::Idle;
      else if (breakOff) {
        entry_ = Entry::Idle;
        Enter(atMs);
      }
      break;
  }
}

void SimDevice::Enter(double atMs) {
  inBoot_ = true;
  phase_ = Phase::Command;
  justWritten_.reset();
  Record({SimCommand::Kind::Enter, 0, {}, atMs});
  entryAnswerWaiting_ = true;
  Answer(EntryAnswer, atMs);
}

void SimDevice::AnswerEntry(double atMs) {
  if (dead_ || entryAnswerWaiting_) return;
  Enter(atMs);
}

// The flag must be cleared first, or AnswerEntry would take the discarded answer as still waiting
// and send none.
void SimDevice::AnswerNewHost(double atMs) {
  output_.clear();
  entryAnswerWaiting_ = false;
  AnswerEntry(atMs);
}

// An entry answer queued by a leave is kept for the next host, hence the false. Otherwise unread
// output and a half-sent command are dropped, while inBoot_ stays as it was.
bool SimDevice::HostLeft() {
  if (dead_ || (leaveLast_ && entryAnswerWaiting_)) return false;
  output_.clear();
  entryAnswerWaiting_ = false;
  phase_ = Phase::Command;
  return true;
}

void SimDevice::Answer(std::uint8_t b, double readyAt) {
  if (dead_) return;
  // With silentFromAnswer at 3, answers 0 to 2 go out and the fourth kills the device.
  if (faults_.silentFromAnswer && answers_ >= *faults_.silentFromAnswer) {
    dead_ = true;
    return;
  }
  const std::uint64_t index = answers_++;
  auto send = [&](std::uint8_t byte) {
    // Bytes queue behind one another: with byteMs_ 1 and an idle line, two answers ready at 10
    // arrive at 11 and 12.
    const double leaves = std::max(readyAt, deviceLineFree_);
    deviceLineFree_ = leaves + byteMs_;
    output_.push_back({deviceLineFree_, byte});
  };
  send(b);
  if (std::find(faults_.extraAfterAnswer.begin(), faults_.extraAfterAnswer.end(), index) !=
      faults_.extraAfterAnswer.end())
    send(ExtraByte);
}

std::uint8_t SimDevice::TakeOutput() {
  const std::uint8_t b = output_.front().byte;
  output_.pop_front();
  return b;
}

void SimDevice::Receive(std::uint8_t b, double sentAtMs) {
  const double arrives = std::max(sentAtMs, hostLineFree_) + byteMs_;
  hostLineFree_ = arrives;
  // A host that talks has taken the entry answer (it reads it before its first command).
  entryAnswerWaiting_ = false;
  leaveLast_ = false;
  lastReceived_ = b;
  if (dead_) return;
  if (!inBoot_) {
    ++strays_;
    return;
  }
  Serve(b, arrives);
}

void SimDevice::Serve(std::uint8_t b, double atMs) {
  switch (phase_) {
    case Phase::Command:
      command_ = b;
      if (b == CmdWrite || b == CmdRead) {
        phase_ = Phase::AddressHigh;
      } else if (b == CmdLeaveByte) {
        Record({SimCommand::Kind::Leave, 0, {}, atMs});
        leaveLast_ = true;
        inBoot_ = false;
        justWritten_.reset();
        // Receive has already cleared entryAnswerWaiting_, so this enters the boot loader again at
        // once.
        if (answerAfterLeave_) AnswerEntry(atMs);
      } else {
        // Anything else is not a command; the boot loader waits for the next byte.
        ++strays_;
      }
      break;
    case Phase::AddressHigh:
      address_ = static_cast<std::uint16_t>(b << 8);
      phase_ = Phase::AddressLow;
      break;
    case Phase::AddressLow:
      address_ = static_cast<std::uint16_t>(address_ | b);
      if (command_ == CmdRead) {
        phase_ = Phase::Command;
        ServeRead(atMs);
      } else {
        phase_ = Phase::Data;
        received_ = 0;
      }
      break;
    case Phase::Data:
      page_[received_++] = b;
      // Echoes go out in pairs; an odd byte gets no answer until its partner arrives.
      if (received_ % 2 == 0) {
        Answer(page_[received_ - 2], atMs);
        Answer(page_[received_ - 1], atMs);
      }
      if (received_ == 64) {
        phase_ = Phase::Command;
        Program(atMs);
      }
      break;
  }
}

void SimDevice::Program(double atMs) {
  Record({SimCommand::Kind::Write, address_, page_, atMs});
  const unsigned base = address_ % SimFlashSize;
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned a = (base + i) % SimFlashSize;
    // Skipped cells are not reported: the page is still answered as done, so only reading back
    // shows the difference.
    if (a >= ProtectedFrom) continue;
    if (std::find(faults_.stuckCells.begin(), faults_.stuckCells.end(), a) !=
        faults_.stuckCells.end())
      continue;
    flash_[a] = page_[i];
  }
  justWritten_ = address_;
  Answer(WriteDoneAnswer, atMs);
}

void SimDevice::ServeRead(double atMs) {
  SimCommand cmd{SimCommand::Kind::Read, address_, {}, atMs};
  const unsigned readIndex = reads_++;
  const bool readBack = justWritten_ && *justWritten_ == address_;
  // Only the first read after a write, at the same address, can be flipped; negative times means
  // no limit.
  const bool flip = readBack && faults_.flipReadBack &&
                    (faults_.flipReadBack->times < 0 || flipsDone_ < faults_.flipReadBack->times);
  if (flip) ++flipsDone_;
  justWritten_.reset();
  std::uint8_t sum = 0;
  for (unsigned i = 0; i <= 64; ++i) {
    std::uint8_t b;
    if (i < 64) {
      b = flash_[(address_ + i) % SimFlashSize];
      cmd.data[i] = b;
      // Summed before any fault is applied, modulo 256: 64 cells of 0xFF give 0xC0.
      sum = static_cast<std::uint8_t>(sum + b);
      if (flip && faults_.flipReadBack->offset == i) b ^= faults_.flipReadBack->mask;
    } else {
      b = sum;  // the 65th byte: a checksum the host never looks at
    }
    auto hits = [&](const std::vector<SimFaults::Drop>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](auto& d) { return d.read == readIndex && d.offset == i; });
    };
    if (hits(faults_.corruptions)) b ^= 0x01;
    // The mask runs from 1 to 255 and is never 0, so consecutive reads differ at this offset.
    if (i < 64 && faults_.noisyOffset == i) b ^= static_cast<std::uint8_t>(readIndex % 255 + 1);
    const bool dropped = hits(faults_.drops);
    // A dropped byte takes no line time and no answer index; later bytes move up.
    if (!dropped) Answer(b, atMs);
  }
  Record(cmd);
}

}  // namespace plenk
