// Every fault the simulated device can script, against flash and verify of a file of three
// pages: the result, the device's flash page by page, the leave command, the cost in time.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "PlenkUpdateU/MemoLog.h"
#include "PlenkUpdateU/TransferLog.h"
#include "SimRig.h"
#include "procedures/Procedures.h"

namespace plenk::test {
namespace {

// Answer bytes of a fault-free flash of the file below, by index: 0 the 'i'; 1-65 page 0
// read; 66-130 its write; 131-195 its read-back; 196-260 page 64 read; 261-325 its write;
// 326-390 its read-back; 391-455 page 128 read; 456-520 its write; 521-585 its read-back.
// A verify: 0 the 'i'; 1-65 page 0; 66-130 page 64; 131-195 page 128.
constexpr unsigned FileBytes = 160;

// What the time-outs allow at most for a file of three pages: the entry, and per page one
// read before writing and four attempts of a write and a read-back, every byte timing out.
constexpr double EntryWorstMs = 710 + 301;
constexpr double ReadWorstMs = 65 * 301 + 5;
constexpr double WriteWorstMs = 50 + 64 * 301 + 25 + 25 + 301 + 5;
constexpr double RunWorstMs = EntryWorstMs + 4 * ReadWorstMs + 3 * 4 * (WriteWorstMs + ReadWorstMs);

struct FaultCase {
  const char* name;
  bool flash;
  std::function<void(SimFaults&)> fault;
  RunResult result;
  // Holds where the program can tell the fault happened; false names a fault it cannot see.
  bool othersKeepTheirValues = true;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, NeverClaimsWhatItDidNotProve) {
  const FaultCase& c = GetParam();
  SimRig rig;
  for (unsigned a = 0; a < SimFlashSize; ++a)
    rig.device.Flash()[a] = static_cast<std::uint8_t>(a * 7 + 3);
  const auto original = rig.device.Flash();
  auto expected = original;
  for (unsigned a = 0; a < FileBytes; ++a) expected[a] = static_cast<std::uint8_t>(0x10 + a);
  if (!c.flash) rig.device.Flash() = expected;  // a verify of a device that holds the file
  const auto before = rig.device.Flash();
  c.fault(rig.device.Faults());

  TempFile file(HexLines(0, FileBytes) + EndRecord() + "\r\n");
  TextLog text;
  MemoLog log(text);
  const double t0 = rig.clock.NowMs();
  const RunResult result =
      c.flash ? RunFlash(rig.boot, rig.image, log, [&](auto&) { return file.Path(); })
              : RunVerify(rig.boot, rig.image, log, [&](auto&) { return file.Path(); });

  EXPECT_EQ(result, c.result);
  const auto& device = rig.device.Flash();
  // Byte by byte: the device holds either what it held or what the file says; bytes the
  // file does not set keep their values. After an OK flash it holds the whole file.
  for (unsigned a = 0; a < BootAreaStart; ++a) {
    const bool fileByte = a < FileBytes;
    if (result == RunResult::Ok && c.flash && (fileByte || c.othersKeepTheirValues)) {
      ASSERT_EQ(device[a], expected[a]) << "OK claimed, but address " << a << " is not the file's";
    } else if (c.othersKeepTheirValues) {
      ASSERT_TRUE(device[a] == before[a] || device[a] == expected[a]) << "address " << a;
    }
  }
  if (!c.othersKeepTheirValues) {
    unsigned changed = 0;
    for (unsigned a = FileBytes; a < BootAreaStart; ++a) changed += device[a] != before[a];
    EXPECT_GT(changed, 0u) << "the unseen fault this row names did not happen";
  }
  EXPECT_TRUE(
      std::equal(&device[BootAreaStart], device.data() + SimFlashSize, &before[BootAreaStart]))
      << "the boot area changed";
  for (const auto& cmd : rig.device.Commands()) {
    EXPECT_FALSE(cmd.kind == SimCommand::Kind::Write && !c.flash) << "a verify wrote";
    EXPECT_FALSE(cmd.kind == SimCommand::Kind::Write && cmd.address >= BootAreaStart);
  }
  const auto sent = rig.Sent();
  if (result == RunResult::BootError) {
    EXPECT_TRUE(sent.empty());
  } else {
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), CmdLeave) << "the device must be released";
  }
  const std::string last = text.GetLine(text.LineCount() - 1);
  if (result == RunResult::Ok || result == RunResult::Failed) {
    const bool ok = result == RunResult::Ok;
    EXPECT_EQ(last, c.flash ? (ok ? FlashOkText : FlashErrorText)
                            : (ok ? VerifyOkText : VerifyErrorText));
  }
  EXPECT_LE(rig.clock.NowMs() - t0, RunWorstMs);
}

auto SilentFrom(std::uint64_t n) {
  return [n](SimFaults& f) { f.silentFromAnswer = n; };
}
auto Drop(unsigned read, unsigned offset) {
  return [=](SimFaults& f) { f.drops.push_back({read, offset}); };
}
auto Flip(unsigned offset, int times) {
  return [=](SimFaults& f) { f.flipReadBack = SimFaults::Flip{offset, times}; };
}
auto Corrupt(unsigned read, unsigned offset) {
  return [=](SimFaults& f) { f.corruptions.push_back({read, offset}); };
}
auto Extra(std::uint64_t after) {
  return [=](SimFaults& f) { f.extraAfterAnswer.push_back(after); };
}
auto Stuck(std::uint16_t address) {
  return [=](SimFaults& f) { f.stuckCells.push_back(address); };
}
void None(SimFaults&) {}

const FaultCase Cases[] = {
    {"flash_no_fault", true, None, RunResult::Ok},
    {"flash_silent_at_entry", true, SilentFrom(0), RunResult::BootError},
    {"flash_silent_in_first_read", true, SilentFrom(20), RunResult::Failed},
    {"flash_silent_in_a_write", true, SilentFrom(100), RunResult::Failed},
    {"flash_silent_in_a_read_back", true, SilentFrom(150), RunResult::Failed},
    {"flash_silent_in_the_second_write", true, SilentFrom(300), RunResult::Failed},
    {"flash_silent_in_the_last_read", true, SilentFrom(400), RunResult::Failed},
    {"flash_silent_at_the_last_byte", true, SilentFrom(585), RunResult::Failed},
    {"flash_byte_dropped_in_a_read_before_writing", true, Drop(0, 10), RunResult::Failed},
    {"flash_trailer_dropped_in_a_read_before_writing", true, Drop(4, 64), RunResult::Failed},
    {"flash_byte_dropped_in_a_read_back_once", true, Drop(1, 10), RunResult::Ok},
    {"flash_read_back_flipped_once", true, Flip(7, 1), RunResult::Ok},
    // The protocol carries no checksum: a byte corrupted in the read before writing is
    // written back corrupted and reads back the same. Here it is a byte the file does not
    // set (offset 40 of page 128; the file ends at 159), so the device keeps the file's
    // bytes but loses that one value, and the run still says OK.
    {"flash_byte_corrupted_in_a_read_before_writing_goes_unseen", true, Corrupt(4, 40),
     RunResult::Ok, false},
    {"flash_byte_corrupted_in_a_read_back", true, Corrupt(1, 3), RunResult::Ok},
    {"flash_read_back_flipped_every_time", true, Flip(7, -1), RunResult::Failed},
    {"flash_extra_byte_after_the_entry", true, Extra(0), RunResult::Failed},
    {"flash_extra_byte_in_a_read_before_writing", true, Extra(30), RunResult::Failed},
    {"flash_extra_byte_in_a_write", true, Extra(100), RunResult::Ok},
    {"flash_extra_byte_in_a_read_back", true, Extra(150), RunResult::Ok},
    {"flash_cell_that_will_not_take_the_file_value", true, Stuck(70), RunResult::Failed},
    {"flash_stuck_cell_the_file_does_not_touch", true, Stuck(170), RunResult::Ok},
    {"verify_no_fault", false, None, RunResult::Ok},
    {"verify_silent_at_entry", false, SilentFrom(0), RunResult::BootError},
    {"verify_silent_in_the_first_page", false, SilentFrom(20), RunResult::Failed},
    {"verify_silent_in_the_last_page", false, SilentFrom(150), RunResult::Failed},
    {"verify_silent_at_the_last_trailer", false, SilentFrom(195), RunResult::Failed},
    {"verify_byte_dropped", false, Drop(1, 10), RunResult::Failed},
    {"verify_byte_corrupted", false, Corrupt(2, 5), RunResult::Failed},
    {"verify_extra_byte", false, Extra(70), RunResult::Failed},
    {"verify_extra_byte_after_the_last_page", false, Extra(195), RunResult::Failed},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plenk::test
