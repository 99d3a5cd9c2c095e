// Flash and verify runs against the simulated device on virtual time, with the device's
// flash checked byte for byte afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "PlenkUpdateU/MemoLog.h"
#include "PlenkUpdateU/TransferLog.h"
#include "SimRig.h"
#include "image/HexFile.h"
#include "procedures/Procedures.h"

namespace plenk::test {
namespace {

// The file's bytes by address, as a test expects them in the device.
using Bytes = std::map<unsigned, std::uint8_t>;

Bytes Range(unsigned from, unsigned count, std::uint8_t seed = 0x10) {
  Bytes b;
  for (unsigned i = 0; i < count; ++i) b[from + i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

class Runs : public ::testing::Test {
 protected:
  Runs() : text(InitialText()), log(text) {
    for (unsigned a = 0; a < SimFlashSize; ++a)
      rig.device.Flash()[a] = static_cast<std::uint8_t>(a * 7 + 3);
    original = rig.device.Flash();
  }

  static std::string InitialText() {
    std::string t = "Download ...";
    for (int i = 0; i < 148; ++i) t += "\r\n";
    return t;
  }

  RunResult Flash(const std::string& hex, const RunOptions& options = {}) {
    return Run(true, hex, options);
  }
  RunResult Verify(const std::string& hex, const RunOptions& options = {}) {
    return Run(false, hex, options);
  }

  RunResult Run(bool flash, const std::string& hex, const RunOptions& options = {},
                const std::string& name = "image.hex") {
    TempFile file(hex, name);
    runFile = file.Path();
    rig.device.ClearCommands();
    rig.port.ClearRecords();
    chooserCalls = 0;
    const FileChooser choose = [&](const std::string& preset) {
      ++chooserCalls;
      EXPECT_EQ(preset, "*.hex");
      commandsBeforeDialog = Commands();
      return file.Path();
    };
    return flash ? RunFlash(rig.boot, rig.image, log, choose, options)
                 : RunVerify(rig.boot, rig.image, log, choose, options);
  }

  std::vector<Cmd> Commands() const { return CommandsOf(rig.device); }

  // The file's bytes below the boot area where it has them, the device's own bytes elsewhere.
  void ExpectDeviceHolds(const Bytes& file) {
    unsigned wrong = 0;
    for (unsigned a = 0; a < SimFlashSize; ++a) {
      const auto it = file.find(a);
      const std::uint8_t want = it != file.end() && a < BootAreaStart ? it->second : original[a];
      if (rig.device.Flash()[a] != want && ++wrong <= 5)
        ADD_FAILURE() << "address " << a << ": device holds " << int(rig.device.Flash()[a])
                      << ", expected " << int(want);
    }
    EXPECT_EQ(wrong, 0u);
  }

  unsigned Writes(std::uint16_t base) const {
    unsigned n = 0;
    for (const auto& c : rig.device.Commands()) n += c.kind == Kind::Write && c.address == base;
    return n;
  }

  // Write commands as the host sent them (a dead device no longer records any).
  unsigned HostWrites(std::uint16_t base) const {
    const auto sent = rig.Sent();
    unsigned n = 0;
    for (std::size_t i = 0; i < sent.size();) {
      if (sent[i] == CmdWritePage) {
        n += i + 2 < sent.size() && ((sent[i + 1] << 8) | sent[i + 2]) == base;
        i += 3 + PageSize;
      } else {
        i += sent[i] == CmdReadPage ? 3 : 1;
      }
    }
    return n;
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i <= text.LineCount(); ++i) lines.push_back(text.GetLine(i));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  SimRig rig;
  TextLog text;
  MemoLog log;
  std::array<std::uint8_t, SimFlashSize> original{};
  std::vector<Cmd> commandsBeforeDialog;
  int chooserCalls = 0;
  std::string runFile;  // the HEX file of the run going on
};

TEST_F(Runs, FlashOfThreePagesInOrderThenVerify) {
  const std::string hex = HexLines(0, 192) + EndRecord() + "\r\n";
  EXPECT_EQ(Flash(hex), RunResult::Ok);
  EXPECT_EQ(commandsBeforeDialog, (std::vector<Cmd>{E, R(0)}))
      << "page 0 is read before the file is chosen";
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), W(0), R(0), R(64), W(64), R(64), R(128), W(128),
                                          R(128), L}));
  ExpectDeviceHolds(Range(0, 192));
  EXPECT_EQ(text.GetLine(0), "");
  EXPECT_EQ(text.GetLine(1), "0000  10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
  EXPECT_EQ(text.GetLine(12).substr(0, 4), "00B0");
  EXPECT_EQ(text.GetLine(13), "Flash Write OK  ");
  EXPECT_EQ(text.LineCount(), 14);

  EXPECT_EQ(Verify(hex), RunResult::Ok);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), R(64), R(128), L}));
  EXPECT_EQ(text.GetLine(13), "Verify OK");
}

TEST_F(Runs, FlashCases) {
  struct Case {
    const char* name;
    std::string hex;
    std::vector<Cmd> commands;
    Bytes written;
    RunResult result;
  };
  const Case cases[] = {
      {"bytes above page 0 only: page 0 never written",
       HexLines(128, 64) + EndRecord(),
       {E, R(0), R(128), W(128), R(128), L},
       Range(128, 64),
       RunResult::Ok},
      {"a first record across a page boundary",
       Record(56, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) + "\r\n" + EndRecord(),
       {E, R(0), W(0), R(0), R(64), W(64), R(64), L},
       Bytes{{56, 1},
             {57, 2},
             {58, 3},
             {59, 4},
             {60, 5},
             {61, 6},
             {62, 7},
             {63, 8},
             {64, 9},
             {65, 10},
             {66, 11},
             {67, 12},
             {68, 13},
             {69, 14},
             {70, 15},
             {71, 16}},
       RunResult::Ok},
      {"data ending at 7935: the last page is written",
       HexLines(7872, 64) + EndRecord(),
       {E, R(0), R(7872), W(7872), R(7872), L},
       Range(7872, 64),
       RunResult::Ok},
      {"a record from 7920 to 7951: its boot-area half is skipped and the run goes on",
       HexLines(7888, 32) + Record(7920, std::vector<std::uint8_t>(32, 0xAB)) + "\r\n" +
           HexLines(0, 16) + EndRecord(),
       {E, R(0), R(7872), W(7872), R(7872), R(0), W(0), R(0), L},
       [] {
         Bytes b = Range(7888, 32);
         for (unsigned a = 7920; a < 7936; ++a) b[a] = 0xAB;
         b.merge(Range(0, 16));
         return b;
       }(),
       RunResult::Ok},
      {"boot-area records first: skipped, the application's records all written",
       Record(0x1F00, std::vector<std::uint8_t>(24, 0xEE)) + "\r\n" + HexLines(0, 32) +
           HexLines(0x1EC0, 16, 0x50) + EndRecord(),
       {E, R(0), W(0), R(0), R(0x1EC0), W(0x1EC0), R(0x1EC0), L},
       [] {
         Bytes b = Range(0, 32);
         b.merge(Range(0x1EC0, 16, 0x50));
         return b;
       }(),
       RunResult::Ok},
      {"an empty file is refused before anything is written",
       "",
       {E, R(0), L},
       {},
       RunResult::Damaged},
      {"a file cut short is refused before anything is written",
       HexLines(0, 128),
       {E, R(0), L},
       {},
       RunResult::Damaged},
      {"other record types do nothing",
       Record(0, {0x12, 0x34}, 3) + "\r\n" + Record(0, {0, 0}, 2) + "\r\n" + Record(0, {0, 0}, 4) +
           "\r\n" + Record(0, {1, 2, 3, 4}, 5) + "\r\n" + HexLines(64, 16) + EndRecord(),
       {E, R(0), R(64), W(64), R(64), L},
       Range(64, 16),
       RunResult::Ok},
      {"a record after the end record is not read",
       HexLines(0, 16) + EndRecord() + "\r\n" + Record(0, {0, 0}, 4) + "\r\n",
       {E, R(0), W(0), R(0), L},
       Range(0, 16),
       RunResult::Ok},
      {"data records after the end record (two files joined) are refused",
       HexLines(0, 16) + EndRecord() + "\r\n" + HexLines(64, 16) + EndRecord(),
       {E, R(0), L},
       {},
       RunResult::Damaged},
      {"bytes only in the boot area: page 0 is read and never written",
       Record(0x1F00, std::vector<std::uint8_t>(24, 0xEE)) + "\r\n" + EndRecord(),
       {E, R(0), L},
       {},
       RunResult::Ok},
      {"bytes at 0x1F00, then one byte at 0x0005: page 0 written once",
       Record(0x1F00, std::vector<std::uint8_t>(24, 0xEE)) + "\r\n" + Record(5, {0x55}) + "\r\n" +
           EndRecord(),
       {E, R(0), W(0), R(0), L},
       Bytes{{5, 0x55}},
       RunResult::Ok},
      {"one byte at 0x0005, then bytes at 0x1F00: page 0 written once",
       Record(5, {0x55}) + "\r\n" + Record(0x1F00, std::vector<std::uint8_t>(24, 0xEE)) + "\r\n" +
           EndRecord(),
       {E, R(0), W(0), R(0), L},
       Bytes{{5, 0x55}},
       RunResult::Ok},
      {"records in descending order",
       HexLines(128, 16) + HexLines(64, 16) + HexLines(0, 16) + EndRecord(),
       {E, R(0), R(128), W(128), R(128), R(64), W(64), R(64), R(0), W(0), R(0), L},
       [] {
         Bytes b = Range(128, 16);
         b.merge(Range(64, 16));
         b.merge(Range(0, 16));
         return b;
       }(),
       RunResult::Ok},
      {"a page visited twice is read again and keeps the first visit's bytes",
       HexLines(0, 8) + HexLines(64, 8, 0x40) + HexLines(8, 8, 0x18) + EndRecord(),
       {E, R(0), W(0), R(0), R(64), W(64), R(64), R(0), W(0), R(0), L},
       [] {
         Bytes b = Range(0, 16);
         b.merge(Range(64, 8, 0x40));
         return b;
       }(),
       RunResult::Ok},
      {"a byte count of 0 past the boot area does not end the run",
       HexLines(0, 16) + Record(0x1F80, {}) + "\r\n" + EndRecord(),
       {E, R(0), W(0), R(0), L},
       Range(0, 16),
       RunResult::Ok},
      {"bytes past the arrays are never stored nor their pages read",
       HexLines(0, 16) + Record(8100, {1, 2, 3}) + "\r\n" + EndRecord(),
       {E, R(0), W(0), R(0), L},
       Range(0, 16),
       RunResult::Ok},
      {"a record running past FFFF is refused: its tail would land on page 0",
       Record(0xFFF8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) + "\r\n" +
           EndRecord(),
       {E, R(0), L},
       {},
       RunResult::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.device.Flash() = original;
    EXPECT_EQ(Flash(c.hex), c.result);
    EXPECT_EQ(Commands(), c.commands);
    ExpectDeviceHolds(c.written);
    EXPECT_EQ(rig.device.InBootloader(), false) << "the device got its leave command";
  }
}

TEST_F(Runs, APageVisitedAgainKeepsTheFileBytesWrittenBefore) {
  // Reads: page 0, its read-back, page 4096, its read-back, page 0 again, whose byte 0 (a
  // file byte written on the first visit) comes corrupted on the line.
  rig.device.Faults().corruptions = {{4, 0}};
  EXPECT_EQ(Flash(Record(0, {0x10}) + "\r\n" + Record(0x1000, {0x20}) + "\r\n" +
                  Record(0x20, {0x30}) + "\r\n" + EndRecord()),
            RunResult::Ok);
  ExpectDeviceHolds({{0, 0x10}, {0x1000, 0x20}, {0x20, 0x30}});
}

TEST_F(Runs, ARetryThatSucceedsOnTheSecondAttempt) {
  rig.device.Faults().flipReadBack = SimFaults::Flip{5, 1};
  EXPECT_EQ(Flash(HexLines(0, 16) + EndRecord()), RunResult::Ok);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), W(0), R(0), W(0), R(0), L}));
  ExpectDeviceHolds(Range(0, 16));
}

TEST_F(Runs, APageThatFailsFourTimesEndsTheRunAfterItsRecord) {
  rig.device.Faults().stuckCells = {10};
  const std::string hex = HexLines(0, 64) + HexLines(64, 64, 0x80) + EndRecord();
  EXPECT_EQ(Flash(hex), RunResult::Failed);
  EXPECT_EQ(Writes(0), 4u);
  // The record that crossed into page 64 is finished, then its page is written and checked;
  // nothing after it is read.
  EXPECT_EQ(Writes(64), 1u);
  Bytes expected = Range(0, 64);
  expected.erase(10);
  expected.merge(Range(64, 16, 0x80));
  ExpectDeviceHolds(expected);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5].substr(0, 4), "0040");
  EXPECT_EQ(lines[6], "Flash Write Error");
}

TEST_F(Runs, ACancelledDialogOnlyLeaves) {
  const std::string before = text.Text();
  const FileChooser cancel = [&](const std::string& preset) {
    commandsBeforeDialog = Commands();
    return preset;
  };
  for (const bool flash : {true, false}) {
    rig.device.ClearCommands();
    const RunResult r = flash ? RunFlash(rig.boot, rig.image, log, cancel)
                              : RunVerify(rig.boot, rig.image, log, cancel);
    EXPECT_EQ(r, RunResult::NoFile);
    EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), L}));
    EXPECT_EQ(text.Text(), before);
  }
}

TEST_F(Runs, AnEmptyFileNameStillLeaves) {
  const FileChooser empty = [](const std::string&) { return std::string(); };
  EXPECT_EQ(RunFlash(rig.boot, rig.image, log, empty), RunResult::NoFile);
  EXPECT_EQ(Commands().back(), L);
  rig.device.ClearCommands();
  EXPECT_EQ(RunVerify(rig.boot, rig.image, log, empty), RunResult::NoFile);
  EXPECT_EQ(Commands().back(), L);
}

TEST_F(Runs, NoBootLoaderMeansBootErrorAndNothingElse) {
  rig.device.Faults().silentFromAnswer = 0;
  for (const bool flash : {true, false}) {
    EXPECT_EQ(Run(flash, HexLines(0, 16)), RunResult::BootError);
    EXPECT_EQ(chooserCalls, 0);
    EXPECT_TRUE(rig.Sent().empty()) << "no command, not even the leave";
    EXPECT_EQ(text.GetLine(0), "Download ...");
    EXPECT_EQ(text.GetLine(1), "Boot Error");
    EXPECT_EQ(text.LineCount(), 148);
  }
}

TEST_F(Runs, ADamagedFileWritesNothing) {
  std::string hex = HexLines(0, 48);
  hex[hex.size() - 3] = hex[hex.size() - 3] == '0' ? '1' : '0';  // checksum of line 3
  for (const bool flash : {true, false}) {
    EXPECT_EQ(Run(flash, hex), RunResult::Damaged);
    EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), L}));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 20), "line 3: checksum is ");
    EXPECT_EQ(lines[1], flash ? "Flash Write Error" : "Verify Error");
  }
  ExpectDeviceHolds({});
}

// The window takes what the command line takes: S-records by their content, a .bin by its
// name at 0; a damaged one is refused with its line, as the command line refuses it.
TEST_F(Runs, EveryFormatTheCommandLineReadsFlashesFromTheWindowToo) {
  std::string srec = "S0030000FC\n";
  std::vector<std::uint8_t> data;
  for (unsigned i = 0; i < 16; ++i) data.push_back(static_cast<std::uint8_t>(0xA0 + i));
  {
    unsigned sum = 0x13 + 0x00 + 0x40;
    std::string line = "S1130040";
    for (const auto b : data) {
      line += ByteToHex(b);
      sum += b;
    }
    srec += line + ByteToHex(static_cast<std::uint8_t>(~sum & 0xFF)) + "\nS9030000FC\n";
  }
  EXPECT_EQ(Run(true, srec, {}, "fw.srec"), RunResult::Ok);
  Bytes want;
  for (unsigned i = 0; i < 16; ++i) want[0x40 + i] = data[i];
  ExpectDeviceHolds(want);
  EXPECT_EQ(Run(false, srec, {}, "fw.srec"), RunResult::Ok);

  const std::string bin(70, '\x3C');
  EXPECT_EQ(Run(true, bin, {}, "fw.bin"), RunResult::Ok);
  for (unsigned a = 0; a < 70; ++a) want[a] = 0x3C;
  ExpectDeviceHolds(want);

  // A text file named .bin: its text flashed as bytes would replace the reset vector.
  for (const std::string& text : {srec, HexLines(0, 16) + EndRecord() + "\r\n"}) {
    SCOPED_TRACE(text.substr(0, 12));
    EXPECT_EQ(Run(true, text, {}, "text.bin"), RunResult::Damaged);
    const auto said = LogLines();
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said[0].find(text[0] == 'S' ? "the file holds Motorola S-record text, but its name "
                                            "ends in .bin (raw binary): rename it to end in .srec"
                                          : "the file holds Intel HEX text, but its name ends "
                                            "in .bin (raw binary): rename it to end in .hex"),
              std::string::npos)
        << said[0];
    ExpectDeviceHolds(want);
  }

  std::string damaged = srec;
  damaged[damaged.find("\nS9") - 1] ^= 1;
  EXPECT_EQ(Run(true, damaged, {}, "fw.s19"), RunResult::Damaged);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 20), "line 2: checksum is ");
  EXPECT_NE(lines[0].find("(read as Motorola S-record)"), std::string::npos) << lines[0];
}

TEST_F(Runs, AReadErrorClosesTheFileAndLeavesBeforeItReachesTheCaller) {
#if defined(__linux__)
  // Reading /proc/self/mem from its start fails with an input/output error.
  const FileChooser unreadable = [](const std::string&) { return std::string("/proc/self/mem"); };
  EXPECT_THROW(RunFlash(rig.boot, rig.image, log, unreadable), HexIoError);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), L}));
  rig.device.ClearCommands();
  EXPECT_THROW(RunVerify(rig.boot, rig.image, log, unreadable), HexIoError);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), L}));
#else
  GTEST_SKIP() << "needs a file that fails to read";
#endif
}

TEST_F(Runs, APageWhoseReadMissedAByteIsNotWritten) {
  rig.device.Faults().drops = {{2, 20}};  // reads: page 0, its read-back, page 64
  EXPECT_EQ(Flash(HexLines(0, 16) + HexLines(64, 16) + HexLines(128, 16) + EndRecord()),
            RunResult::Failed);
  EXPECT_EQ(Writes(64), 0u) << "0xFF would have replaced the device's unknown bytes";
  EXPECT_EQ(Writes(0), 1u);
  // The failure is found when the run leaves page 64, in the record at 128: that record is
  // finished and its page written, nothing after it.
  EXPECT_EQ(Writes(128), 1u);
  Bytes expected = Range(0, 16);
  expected.merge(Range(128, 16));
  ExpectDeviceHolds(expected);
  EXPECT_EQ(LogLines().back(), "Flash Write Error");
}

TEST_F(Runs, AReadBackThatMissedBytesNeverPasses) {
  // The file sets the whole page to FF, so a read-back of nothing but time-outs would compare
  // equal. The device dies at the first byte of the first read-back.
  rig.device.Faults().silentFromAnswer = 1 + 65 + 65;
  EXPECT_EQ(Flash(Record(0, std::vector<std::uint8_t>(32, 0xFF)) + "\r\n" +
                  Record(32, std::vector<std::uint8_t>(32, 0xFF)) + "\r\n" + EndRecord()),
            RunResult::Failed);
  EXPECT_EQ(HostWrites(0), 1u) << "a read-back of nothing at all ends the run at once";
  EXPECT_EQ(LogLines().back(), "Flash Write Error");
}

TEST_F(Runs, VerifyMarksEachDifferingByte) {
  const std::string hex = HexLines(0, 40, 0x10, 40) + EndRecord();
  EXPECT_EQ(Flash(hex), RunResult::Ok);
  rig.device.Flash()[3] ^= 0xFF;
  rig.device.Flash()[34] ^= 0xFF;
  EXPECT_EQ(Verify(hex), RunResult::Failed);
  EXPECT_EQ(text.GetLine(1), "0000  10 11 12 er 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
  EXPECT_EQ(text.GetLine(2),
            "      20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 er 33 34 35 36 37");
  EXPECT_EQ(text.GetLine(3), "Verify Error");
}

TEST_F(Runs, VerifyCases) {
  struct Case {
    const char* name;
    std::string hex;
    std::vector<Cmd> commands;
    RunResult result;
  };
  // The device holds a*7+3 everywhere; Range(a, n, seed) with matching values below.
  auto same = [&](unsigned from, unsigned count) {
    std::string text;
    for (unsigned done = 0; done < count; done += 16) {
      std::vector<std::uint8_t> d;
      for (unsigned i = done; i < count && i < done + 16; ++i) d.push_back(original[from + i]);
      text += Record(static_cast<std::uint16_t>(from + done), d) + "\r\n";
    }
    return text;
  };
  const Case cases[] = {
      {"bytes above page 0 only", same(128, 16), {E, R(0), R(128), L}, RunResult::Ok},
      {"a record across a page boundary reads the next page mid-row",
       same(56, 16),
       {E, R(0), R(64), L},
       RunResult::Ok},
      {"a file of only an end record is refused", "", {E, R(0), L}, RunResult::Damaged},
      {"records going down read their page again",
       same(128, 16) + same(0, 16),
       {E, R(0), R(128), R(0), L},
       RunResult::Ok},
      {"the boot area's first page is compared like any other",
       same(7936, 64),
       {E, R(0), R(7936), L},
       RunResult::Ok},
      {"bytes at 8000 and above cannot be read and differ",
       Record(8000, {original[8000]}) + "\r\n",
       {E, R(0), L},
       RunResult::Failed},
      {"a byte count of 0 compares nothing",
       Record(64, {}) + "\r\n" + same(128, 16),
       {E, R(0), R(128), L},
       RunResult::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.hex + EndRecord() + "\r\n"), c.result);
    EXPECT_EQ(Commands(), c.commands);
  }
}

TEST_F(Runs, VerifyDoubtsAPageWhoseReadLostAByte) {
  // A byte lost in the middle slides the rest forward; the missing last byte shows it.
  rig.device.Faults().drops = {{0, 30}};
  EXPECT_EQ(Verify(Record(0, {original[0], original[1]}) + "\r\n" + EndRecord()),
            RunResult::Failed);
  EXPECT_EQ(text.GetLine(1), "0000  er er");
}

TEST_F(Runs, VerifyDoubtsAPageThatWentSilentEvenWhereTheFileHoldsFF) {
  // One run: 'i', page 0 (65 bytes), then page 64 goes silent after 4 bytes. Which bytes
  // came in their right places cannot be told from a lost one, so none counts.
  rig.device.Faults().silentFromAnswer = 1 + 65 + 4;
  std::string hex = Record(64, std::vector<std::uint8_t>(8, 0xFF)) + "\r\n" + EndRecord();
  for (unsigned i = 0; i < 4; ++i) rig.device.Flash()[64 + i] = 0xFF;
  EXPECT_EQ(Verify(hex), RunResult::Failed);
  EXPECT_EQ(text.GetLine(1), "0040  er er er er er er er er");
}

}  // namespace
}  // namespace plenk::test

namespace plenk::test {
namespace {

TEST(PacedDevice, ARunTakesExactlyWhatTheLineAndThePausesAllow) {
  // Each byte takes ten bit times at 9600 baud. The entry's answer comes during its last
  // pause. A read: three bytes out, sixty-five back, then 5 ms. A write: its address goes
  // out during the 50 ms pause; each pair is two bytes out and two answers back; its last
  // answer arrives during the closing 25 + 25 ms; then 5 ms.
  const double byte = 10.0 / 9.6;
  const double entry = 710, read = 68 * byte + 5, write = 50 + 32 * 4 * byte + 55;
  SimRig rig;
  rig.device.SetByteMs(byte);
  TextLog text;
  MemoLog log(text);
  TempFile file(HexLines(0, 192) + EndRecord() + "\r\n");
  const FileChooser choose = [&](const std::string&) { return file.Path(); };

  double t0 = rig.clock.NowMs();
  ASSERT_EQ(RunFlash(rig.boot, rig.image, log, choose), RunResult::Ok);
  EXPECT_NEAR(rig.clock.NowMs() - t0, entry + 3 * (read + write + read), 1e-6);
  t0 = rig.clock.NowMs();
  ASSERT_EQ(RunVerify(rig.boot, rig.image, log, choose), RunResult::Ok);
  EXPECT_NEAR(rig.clock.NowMs() - t0, entry + 3 * read, 1e-6);
}

}  // namespace
}  // namespace plenk::test

namespace plenk::test {
namespace {

// Bytes the device cannot take are skipped wherever they stand and reported by kind.
TEST_F(Runs, BytesTheDeviceCannotTakeAreSkippedAndCounted) {
  RunReport report;
  RunOptions options;
  options.report = &report;
  const std::string hex = Record(0x1F00, std::vector<std::uint8_t>(24, 0xEE)) + "\r\n" +
                          HexLines(2, 14) + Record(0x2000, {1, 2, 3}) + "\r\n" +
                          Record(0xFFFC, {7, 8, 9, 10}) + "\r\n" + EndRecord();
  EXPECT_EQ(Flash(hex, options), RunResult::Ok);
  EXPECT_EQ(report.bootArea.count, 24u);
  EXPECT_EQ(report.bootArea.first, 0x1F00);
  EXPECT_EQ(report.bootArea.last, 0x1F17);
  EXPECT_EQ(report.pastDevice.count, 7u) << "0x2000-0x2002 and 0xFFFC-0xFFFF";
  EXPECT_EQ(report.pastDevice.first, 0x2000);
  EXPECT_EQ(report.pastDevice.last, 0xFFFF);
  ExpectDeviceHolds(Range(2, 14));
  EXPECT_EQ(report.pagesTotal, 1u);
  EXPECT_EQ(report.pagesWritten, 1u);
  for (unsigned a = 0x1F00; a < SimFlashSize; ++a)
    ASSERT_EQ(rig.device.Flash()[a], original[a]) << "the boot area is untouched at " << a;
}

// A device that answered the entry and then fell silent: the run ends after the first page
// command that brought nothing, with its error result and the leave command, not after every
// byte has waited out its time-out (half an hour for a full verify).
class SilentDevice : public Runs, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentDevice, EndsTheRunAtOnce) {
  const bool flash = GetParam();
  const std::string hex = HexLines(0, 64 * 20) + EndRecord();
  // Each byte of a silent page command waits 1 + 300 ms; a silent write and its read-back
  // is the most a run may spend before it knows.
  const double silentPageMs = (PageSize + 1) * (1.0 + 300);
  rig.device.Faults().silentFromAnswer = 1 + 65;  // the entry's answer and page 0 come
  RunReport report;
  RunOptions options;
  options.report = &report;
  const double start = rig.clock.NowMs();
  EXPECT_EQ(flash ? Flash(hex, options) : Verify(hex, options), RunResult::Failed);
  EXPECT_TRUE(report.deviceSilent);
  // The flash's read-back of page 0 brings nothing; the verify's read of page 64 does.
  EXPECT_EQ(report.silentPage, flash ? 0 : 64);
  EXPECT_LT(rig.clock.NowMs() - start, 2.5 * silentPageMs) << "one silent command, then the end";
  EXPECT_EQ(LogLines().back(), flash ? "Flash Write Error" : "Verify Error");
  ASSERT_FALSE(rig.Sent().empty());
  EXPECT_EQ(rig.Sent().back(), CmdLeave);
}

// Silent from the first page read: the run ends before the file is asked for, so the log of
// the run before stays whole and only the status line says how this one ended.
TEST_P(SilentDevice, BeforeTheFileLeavesTheLogAsItWas) {
  const bool flash = GetParam();
  const std::string hex = HexLines(0, 64 * 2) + EndRecord();
  ASSERT_EQ(Flash(hex), RunResult::Ok);
  TextLog expected(text.Text());
  expected.SetLine(1, flash ? "Flash Write Error" : "Verify Error");
  ASSERT_NE(expected.Text(), text.Text());
  rig.device.Faults().silentFromAnswer = rig.device.Answers() + 1;  // the entry's answer comes
  RunReport report;
  RunOptions options;
  options.report = &report;
  EXPECT_EQ(Run(flash, hex, options), RunResult::Failed);
  EXPECT_EQ(chooserCalls, 0);
  EXPECT_TRUE(report.deviceSilent);
  EXPECT_EQ(report.silentPage, 0);
  EXPECT_EQ(text.Text(), expected.Text());
  EXPECT_EQ(rig.Sent().back(), CmdLeave);
}

INSTANTIATE_TEST_SUITE_P(FlashAndVerify, SilentDevice, ::testing::Bool());

// A stop request ends the run at the next command boundary, with the leave command; the pages
// written before it are whole.
TEST_F(Runs, AStopRequestEndsTheRunBetweenTwoCommands) {
  const std::string hex = HexLines(0, 64 * 6) + EndRecord();
  StopRequest stop;
  RunReport report;
  RunOptions options;
  options.stop = &stop;
  options.report = &report;
  options.progress = [&stop](const RunReport& r) {
    if (r.pagesDone == 2) stop.Request(15);
  };
  EXPECT_EQ(Flash(hex, options), RunResult::Interrupted);
  EXPECT_EQ(report.stopSignal, 15);
  EXPECT_EQ(report.pagesWritten, 2u);
  EXPECT_EQ(report.pagesTotal, 6u);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), W(0), R(0), R(64), W(64), R(64), L}));
  Bytes expected = Range(0, 128);
  ExpectDeviceHolds(expected);
  EXPECT_EQ(LogLines().back(), "Flash Write Error");
  EXPECT_FALSE(rig.device.InBootloader());

  // A request made before the run: the device answered, so it gets its leave at once; the
  // log keeps the last run's rows.
  StopRequest early;
  early.Request(2);
  RunOptions before;
  before.stop = &early;
  TextLog logBefore(text.Text());
  logBefore.SetLine(1, "Verify Error");
  EXPECT_EQ(Verify(hex, before), RunResult::Interrupted);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, L}));
  EXPECT_EQ(text.Text(), logBefore.Text());
}

// A stop asked for once a page has been read, before it is written: the page is not sent,
// with or without the second read that skipping an unchanged page takes.
TEST_F(Runs, AStopAfterAPageReadSendsNoWrite) {
  const std::string hex = HexLines(0, 64 * 3) + EndRecord();
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip-unchanged" : "plain");
    rig.device.Flash() = original;
    StopRequest stop;
    rig.boot.SetTrace([&stop](double, const std::string& step) {
      if (step == "page 0040 read") stop.Request(2);
    });
    RunOptions options;
    options.stop = &stop;
    options.skipUnchanged = skip;
    EXPECT_EQ(Flash(hex, options), RunResult::Interrupted);
    rig.boot.SetTrace({});
    EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), W(0), R(0), R(64), L}));
    ExpectDeviceHolds(Range(0, 64));
  }
}

// The read-back is compared at all 64 bytes: a cell that keeps its own value at either end of
// a page fails the page.
TEST_F(Runs, ACellThatWillNotTakeItsValueAtEitherEndOfAPageFailsIt) {
  for (const std::uint16_t cell : {64, 127}) {
    SCOPED_TRACE(cell);
    rig.device.Flash() = original;
    rig.device.Faults().stuckCells = {cell};
    EXPECT_EQ(Flash(HexLines(0, 64 * 3) + EndRecord()), RunResult::Failed);
    EXPECT_EQ(Writes(64), PageAttempts);
    EXPECT_EQ(LogLines().back(), "Flash Write Error");
  }
}

// The run reads the copy it checked: the file rewritten or cut short on disk in the middle of
// the run changes nothing.
TEST_F(Runs, TheFileRewrittenDuringTheRunChangesNothing) {
  const std::string hex = HexLines(0, 64 * 4) + EndRecord();
  const std::string other = HexLines(0, 64 * 4, 0xC0) + EndRecord();
  for (const std::string& replacement : {other, std::string()}) {
    rig.device.Flash() = original;
    RunOptions options;
    bool rewritten = false;
    options.progress = [&](const RunReport& r) {
      if (r.pagesDone == 1 && !rewritten) {
        std::ofstream(runFile, std::ios::binary | std::ios::trunc) << replacement;
        rewritten = true;
      }
    };
    EXPECT_EQ(Flash(hex, options), RunResult::Ok);
    EXPECT_TRUE(rewritten);
    ExpectDeviceHolds(Range(0, 256));
  }
}

// --skip-unchanged: a page the device already holds as the file has it is only read.
TEST_F(Runs, UnchangedPagesAreSkippedOnlyWhenProvenUnchanged) {
  const std::string hex = HexLines(0, 64 * 3) + EndRecord();
  ASSERT_EQ(Flash(hex), RunResult::Ok);
  RunReport report;
  RunOptions options;
  options.skipUnchanged = true;
  options.report = &report;

  // Each page read twice: the line carries no checksum, so one read proves nothing.
  EXPECT_EQ(Flash(hex, options), RunResult::Ok);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), R(0), R(64), R(64), R(128), R(128), L}));
  EXPECT_EQ(report.pagesUnchanged, 3u);
  EXPECT_EQ(report.pagesDone, 3u);

  // One byte of page 64 differs: that page, and only that, is written.
  rig.device.Flash()[70] ^= 0x01;
  report = {};
  EXPECT_EQ(Flash(hex, options), RunResult::Ok);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), R(0), R(64), W(64), R(64), R(128), R(128), L}));
  EXPECT_EQ(report.pagesUnchanged, 2u);
  EXPECT_EQ(report.pagesWritten, 1u);
  ExpectDeviceHolds(Range(0, 192));

  // A read that missed a byte proves nothing: the page is neither skipped nor written.
  const auto reads = static_cast<unsigned>(rig.device.Served(SimCommand::Kind::Read));
  rig.device.Faults().drops = {{reads + 2, 5}};  // the first read of page 64
  report = {};
  EXPECT_EQ(Flash(hex, options), RunResult::Failed);
  EXPECT_EQ(report.pagesUnchanged, 2u) << "pages 0 and 128";
  EXPECT_EQ(report.pagesFailed, 1u);
  EXPECT_EQ(Writes(64), 0u);
}

// --skip-unchanged takes a page as unchanged only when two whole reads agree with each other
// and with the file; any doubt writes it as usual. The device holds the file beforehand; each
// case changes one thing. Reads of the run, counted from r: page 0 twice, 64 twice, 128 twice.
TEST_F(Runs, SkippingNeedsTwoReadsThatAgreeWithTheFile) {
  struct Case {
    const char* name;
    std::function<void(SimDevice&, unsigned r)> change;
    std::vector<Cmd> commands;
    unsigned unchanged;
    RunResult result;
  };
  const std::vector<Cmd> writes64 = {E, R(0), R(0), R(64), W(64), R(64), R(128), R(128), L};
  const std::vector<Cmd> twoReadsThenWrite = {E,     R(0),  R(0),   R(64),  R(64),
                                              W(64), R(64), R(128), R(128), L};
  const Case cases[] = {
      {"the device differs at byte 0 of a page", [](SimDevice& d, unsigned) { d.Flash()[64] ^= 1; },
       writes64, 2, RunResult::Ok},
      {"the device differs at byte 63 of a page",
       [](SimDevice& d, unsigned) { d.Flash()[127] ^= 1; }, writes64, 2, RunResult::Ok},
      // The device holds 0x54 where the file wants 0x55; the first read flips it to 0x55.
      {"a differing byte corrupted into the file's value in the first read",
       [](SimDevice& d, unsigned r) {
         d.Flash()[69] ^= 1;
         d.Faults().corruptions = {{r + 2, 5}};
       },
       twoReadsThenWrite, 2, RunResult::Ok},
      {"the second read corrupted",
       [](SimDevice& d, unsigned r) {
         d.Faults().corruptions = {{r + 3, 5}};
       },
       twoReadsThenWrite, 2, RunResult::Ok},
      {"the second read lacked only its trailer",
       [](SimDevice& d, unsigned r) {
         d.Faults().drops = {{r + 3, 64}};
       },
       twoReadsThenWrite, 2, RunResult::Ok},
      // A page whose own read is in doubt is never written: its unknown bytes would be lost.
      {"the first read lacked only its trailer",
       [](SimDevice& d, unsigned r) {
         d.Faults().drops = {{r + 2, 64}};
       },
       {E, R(0), R(0), R(64), R(128), R(128), L},
       2,
       RunResult::Failed},
  };
  const std::string hex = HexLines(0, 64 * 3) + EndRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.device.Flash() = original;
    rig.device.Faults() = {};
    ASSERT_EQ(Flash(hex), RunResult::Ok);
    c.change(rig.device, static_cast<unsigned>(rig.device.Served(SimCommand::Kind::Read)));
    RunReport report;
    RunOptions options;
    options.skipUnchanged = true;
    options.report = &report;
    EXPECT_EQ(Flash(hex, options), c.result);
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(report.pagesUnchanged, c.unchanged);
    if (c.result == RunResult::Ok) ExpectDeviceHolds(Range(0, 192));
  }
}

}  // namespace
}  // namespace plenk::test
