#include "protocol/Bootloader.h"

namespace plenk {

namespace {

std::string ByteToHexText(int b) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  return {Digits[(b >> 4) & 0xF], Digits[b & 0xF]};
}

std::string AddressText(std::uint16_t a) { return ByteToHexText(a >> 8) + ByteToHexText(a & 0xFF); }

}  // namespace

bool Bootloader::EnterBootloader() {
  clock_.StartClock();
  unsettled_ = false;
  port_.SetRts(false);
  port_.SetDtr(true);
  port_.SetTxd(true);
  clock_.WaitMs(EntryRtsLowMs);
  port_.SetRts(true);
  clock_.WaitMs(EntryBreakHeldMs);
  port_.SetTxd(false);
  clock_.WaitMs(EntrySettleMs);
  const int answer = port_.ReadByte();
  if (trace_) {
    Step("entry sequence played; " +
         (answer < 0 ? std::string("no answer")
                     : "answer " + ByteToHexText(answer) +
                           (answer == BootAnswer ? " (boot loader)" : " (not the boot loader)")));
  }
  return answer == BootAnswer;
}

void Bootloader::SendAddress(std::uint16_t a) {
  port_.SendByte(static_cast<std::uint8_t>(a >> 8));
  port_.SendByte(static_cast<std::uint8_t>(a & 0xFF));
}

bool Bootloader::WritePage(std::uint16_t a) {
  if (!PageFitsImage(a)) return true;  // callers never ask; a page past the arrays has no bytes
  return WritePageFrom(a, image_.FlashImage.data() + a);
}

bool Bootloader::WritePageFrom(std::uint16_t a, const std::uint8_t* page) {
  Settle();
  port_.SendByte(CmdWritePage);
  SendAddress(a);
  clock_.WaitMs(WriteAfterAddressMs);
  // The device paces the transfer: each pair goes out only after its two answers. Once an
  // answer has not come within its time-out the device has stopped answering or lost its
  // place: the rest of the page still goes (the device, if alive, expects all 64 bytes, and a
  // leave command after a short page would be taken as data), but without waiting for answers
  // that would each only run out their time-out.
  bool stopped = false;
  bool answered = false;
  const double until = clock_.ClockMs() + PageAnswerMs;
  auto answer = [&] {
    if (!stopped && clock_.ClockMs() > until) stopped = true;
    if (!stopped) {
      stopped = port_.ReadByte() < 0;
      answered |= !stopped;
    } else if (port_.InputWaiting()) {
      port_.ReadByte();
      answered = true;
    }
  };
  for (unsigned i = 0; i < PageSize / 2; ++i) {
    port_.SendByte(page[2 * i]);
    port_.SendByte(page[2 * i + 1]);
    answer();
    answer();
  }
  clock_.WaitMs(WriteAfterDataMs);
  clock_.SleepMs(WriteSleepMs);
  answer();
  clock_.WaitMs(AfterPageCommandMs);
  // What a stopped device sends later is no answer to the next command.
  if (stopped) unsettled_ = true;
  if (trace_) {
    Step("page " + AddressText(a) + " written");
    if (stopped)
      Step("page " + AddressText(a) + (answered ? " write: its answers stopped" : " write: no answer"));
  }
  return answered;
}

void Bootloader::Settle() {
  if (!unsettled_) return;
  unsettled_ = false;
  // Bytes that came after their time-out belong to the command before; the next one starts in
  // step without them. Bounded: a line that keeps bringing bytes is not waited out here.
  unsigned drained = 0;
  while (drained < MaxLateBytes && port_.InputWaiting()) {
    port_.ReadByte();
    ++drained;
  }
  if (drained > 0 && trace_) Step(std::to_string(drained) + " late bytes dropped");
}

PageRead Bootloader::ReadPage(std::uint16_t a, std::uint8_t* target) {
  if (!PageFitsImage(a)) {
    PageRead result;
    result.missing.set();
    result.trailerMissing = true;
    return result;
  }
  return ReadPageInto(a, target + a);
}

PageRead Bootloader::ReadPageInto(std::uint16_t a, std::uint8_t* page) {
  Settle();
  PageRead result;
  port_.SendByte(CmdReadPage);
  SendAddress(a);
  // Each byte gets the whole time-out until one has not come. A byte lost on the line lets the
  // next one take its place, so a time-out means the answer has stopped: from then on only
  // bytes already waiting are taken, not one time-out per byte of the page.
  bool stopped = false;
  const double until = clock_.ClockMs() + PageAnswerMs;
  auto next = [&]() -> int {
    if (!stopped && clock_.ClockMs() > until) stopped = true;
    if (stopped) return port_.InputWaiting() ? port_.ReadByte() : -1;
    const int b = port_.ReadByte();
    stopped = b < 0;
    return b;
  };
  for (unsigned i = 0; i < PageSize; ++i) {
    const int b = next();
    page[i] = static_cast<std::uint8_t>(b);  // a byte that never came reads as 0xFF
    if (b < 0) result.missing.set(i);
  }
  // The device sends one byte more; its value carries nothing we use.
  result.trailerMissing = next() < 0;
  clock_.WaitMs(AfterPageCommandMs);
  // Only looked at here; the next page command drops it, and what else comes late.
  result.outOfStep = port_.InputWaiting();
  if (stopped || result.outOfStep) unsettled_ = true;
  if (trace_) {
    std::string what = "page " + AddressText(a) + " read";
    if (result.NoAnswer()) {
      what += ": no answer";
    } else {
      if (result.missing.any())
        what += ": " + std::to_string(result.missing.count()) + " bytes missing";
      if (result.trailerMissing) what += ", trailer missing";
      if (result.outOfStep) what += ", out of step";
    }
    Step(what);
  }
  return result;
}

PageRead Bootloader::ReadPageToCheck(std::uint16_t a) {
  return ReadPage(a, image_.CheckBuffer.data());
}

PageRead Bootloader::ReadPageToImage(std::uint16_t a) {
  return ReadPage(a, image_.FlashImage.data());
}

void Bootloader::LeaveBootloader() {
  port_.SendByte(CmdLeave);
  Step("leave command sent");
}

}  // namespace plenk
