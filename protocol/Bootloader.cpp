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

void Bootloader::WritePage(std::uint16_t a) {
  if (!PageFitsImage(a)) return;  // callers never ask; a page past the arrays has no bytes
  WritePageFrom(a, image_.FlashImage.data() + a);
}

void Bootloader::WritePageFrom(std::uint16_t a, const std::uint8_t* page) {
  port_.SendByte(CmdWritePage);
  SendAddress(a);
  clock_.WaitMs(WriteAfterAddressMs);
  // The device paces the transfer: each pair goes out only after its two answers.
  for (unsigned i = 0; i < PageSize / 2; ++i) {
    port_.SendByte(page[2 * i]);
    port_.SendByte(page[2 * i + 1]);
    port_.ReadByte();
    port_.ReadByte();
  }
  clock_.WaitMs(WriteAfterDataMs);
  clock_.SleepMs(WriteSleepMs);
  port_.ReadByte();
  clock_.WaitMs(AfterPageCommandMs);
  if (trace_) Step("page " + AddressText(a) + " written");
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
  PageRead result;
  port_.SendByte(CmdReadPage);
  SendAddress(a);
  for (unsigned i = 0; i < PageSize; ++i) {
    const int b = port_.ReadByte();
    page[i] = static_cast<std::uint8_t>(b);  // a byte that never came reads as 0xFF
    if (b < 0) result.missing.set(i);
  }
  // The device sends one byte more; its value carries nothing we use.
  result.trailerMissing = port_.ReadByte() < 0;
  clock_.WaitMs(AfterPageCommandMs);
  // Only looked at, never discarded: a stray byte stays where the next read finds it.
  result.outOfStep = port_.InputWaiting();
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
