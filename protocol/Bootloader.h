#pragma once
// The tool's side of the conversation with the device's boot loader: the entry sequence on
// the modem lines and the write-page, read-page and leave commands, byte for byte.

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>

#include "RSCOM/Clock.h"
#include "RSCOM/SerialPort.h"
#include "image/DeviceImage.h"

namespace plenk {

constexpr std::uint8_t CmdWritePage = 0xC9;
constexpr std::uint8_t CmdReadPage = 0xCA;
constexpr std::uint8_t CmdLeave = 0xCB;
constexpr std::uint8_t BootAnswer = 0x69;  // 'i'

// Pauses, in milliseconds.
constexpr double EntryRtsLowMs = 10;      // RTS low with TxD in break
constexpr double EntryBreakHeldMs = 500;  // break held after RTS rises
constexpr double EntrySettleMs = 200;     // before the answer is read
constexpr double WriteAfterAddressMs = 50;
constexpr double WriteAfterDataMs = 25;
constexpr unsigned WriteSleepMs = 25;
constexpr double AfterPageCommandMs = 5;
// The whole answer of one page command: a line that brings a byte now and then, each within
// its time-out, is not followed past this (a page at 9600 baud takes 68 ms, at 1200 540 ms).
constexpr double PageAnswerMs = 3000;
// Late bytes dropped before a page command at most: a page and its trailer, four times over.
constexpr unsigned MaxLateBytes = 4 * 65;

// Which bytes of a page read did not come within the time-out (they were stored as 0xFF),
// and whether the answer was out of step. The device always sends one byte after the page;
// when that one does not come, a byte was lost on the way, and when a byte is still waiting
// after it, one too many came: either way the bytes may have slid into the wrong places.
struct PageRead {
  std::bitset<PageSize> missing;
  bool trailerMissing = false;
  bool outOfStep = false;
  bool Complete() const { return missing.none() && !trailerMissing && !outOfStep; }
  // Not one byte came: the device has stopped answering.
  bool NoAnswer() const { return missing.all() && trailerMissing; }
};

class Bootloader {
 public:
  Bootloader(SerialPort& port, Clock& clock, DeviceImage& image)
      : port_(port), clock_(clock), image_(image) {}

  // True when the device answered the entry sequence with BootAnswer.
  bool EnterBootloader();
  // Sends the 64 bytes of FlashImage at the page base a. The answers' values are not looked
  // at; false when not one answer came (the device has stopped answering).
  bool WritePage(std::uint16_t a);
  // The device's page at a into CheckBuffer, or into FlashImage.
  PageRead ReadPageToCheck(std::uint16_t a);
  PageRead ReadPageToImage(std::uint16_t a);
  // The same commands for any page of the device, with the page's 64 bytes in a buffer of
  // the caller's: page[0] is the byte at a.
  bool WritePageFrom(std::uint16_t a, const std::uint8_t* page);
  PageRead ReadPageInto(std::uint16_t a, std::uint8_t* page);
  void LeaveBootloader();

  // Each step of the conversation as it ends, with the clock's time, for a verbose log.
  using Trace = std::function<void(double ms, const std::string& step)>;
  void SetTrace(Trace trace) { trace_ = std::move(trace); }

 private:
  void Step(const std::string& step) {
    if (trace_) trace_(clock_.ClockMs(), step);
  }
  PageRead ReadPage(std::uint16_t a, std::uint8_t* target);
  void SendAddress(std::uint16_t a);
  // Before a page command: drops what came late for the one before, when that one ended with
  // a time-out or out of step.
  void Settle();

  SerialPort& port_;
  Clock& clock_;
  DeviceImage& image_;
  Trace trace_;
  bool unsettled_ = false;
};

}  // namespace plenk
