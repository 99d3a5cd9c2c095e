// The one page walk of the command line against the simulated device on virtual time: each
// page once and in address order whatever the file's order, the boot area never written,
// reads that must agree, erase, the dry run and the backup, and the leave on every path.

#include <gtest/gtest.h>

#include "SimRig.h"
#include "image/FileImage.h"
#include "procedures/PageWalk.h"

namespace plenk::test {
namespace {

class Walks : public ::testing::Test {
 protected:
  Walks() {
    for (unsigned a = 0; a < SimFlashSize; ++a)
      rig.device.Flash()[a] = static_cast<std::uint8_t>(a * 7 + 3);
    original = rig.device.Flash();
  }

  WalkResult Walk(WalkMode mode, const FileImage& file, const std::vector<unsigned>& pages,
                  WalkOptions options = {}) {
    rig.device.ClearCommands();
    options.report = &report;
    report = {};
    return WalkPages(rig.boot, mode, file, pages, options);
  }

  std::vector<Cmd> Commands() const { return CommandsOf(rig.device); }

  unsigned Count(Kind kind) const { return rig.device.Count(kind); }

  SimRig rig;
  RunReport report;
  std::array<std::uint8_t, SimFlashSize> original{};
};

// The same 4 pages, record by record in a shuffled order, three times over.
FileImage RepeatedShuffled() {
  FileImage file;
  for (int pass = 0; pass < 3; ++pass) {
    for (const unsigned row :
         {9u, 2u, 15u, 0u, 7u, 12u, 4u, 1u, 14u, 5u, 11u, 3u, 8u, 13u, 6u, 10u}) {
      file.AddRow({row * 16, 16, row});
      for (unsigned j = 0; j < 16; ++j)
        file.Set(row * 16 + j, static_cast<std::uint8_t>(row * 16 + j + 0x10));
    }
  }
  return file;
}

TEST_F(Walks, FlashWritesEachPageOnceInAddressOrderWhateverTheFilesOrder) {
  const FileImage file = RepeatedShuffled();
  const auto pages = FilePages(file, WalkMode::Flash);
  ASSERT_EQ(pages, (std::vector<unsigned>{0, 64, 128, 192}));
  std::vector<unsigned> done;
  WalkOptions options;
  options.pageDone = [&](const PageOutcome& p) { done.push_back(p.base); };
  EXPECT_EQ(Walk(WalkMode::Flash, file, pages, options).result, RunResult::Ok);
  // The file sets every byte of these pages: nothing of the device's is read before a write.
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, W(0), R(0), W(64), R(64), W(128), R(128), W(192),
                                          R(192), L}));
  EXPECT_EQ(done, pages);
  EXPECT_EQ(report.pagesWritten, 4u);
  EXPECT_EQ(report.pagesTotal, 4u);
  for (unsigned a = 0; a < 256; ++a)
    EXPECT_EQ(rig.device.Flash()[a], static_cast<std::uint8_t>(a + 0x10));
  for (unsigned a = 256; a < SimFlashSize; ++a) ASSERT_EQ(rig.device.Flash()[a], original[a]);
}

TEST_F(Walks, FlashKeepsTheDevicesBytesAroundTheFileAndNeverWritesTheBootArea) {
  FileImage file;
  file.Set(0x45, 0xAB);
  for (unsigned a = 0x1EF0; a < 0x1F10; ++a) file.Set(a, 0x11);  // runs into the boot area
  file.Set(0x2100, 0x22);                                        // past the device
  const auto pages = FilePages(file, WalkMode::Flash);
  EXPECT_EQ(pages, (std::vector<unsigned>{0x40, 0x1EC0}));
  EXPECT_EQ(Walk(WalkMode::Flash, file, pages).result, RunResult::Ok);
  EXPECT_EQ(Count(Kind::Write), 2u);
  EXPECT_EQ(report.bootArea.count, 16u);
  EXPECT_EQ(report.bootArea.first, 0x1F00);
  EXPECT_EQ(report.pastDevice.count, 1u);
  for (unsigned a = 0; a < SimFlashSize; ++a) {
    const std::uint8_t want = a == 0x45 ? 0xAB : (a >= 0x1EF0 && a < 0x1F00) ? 0x11 : original[a];
    ASSERT_EQ(rig.device.Flash()[a], want) << a;
  }
  // Asked for a boot-area page outright, the walk still does not write it.
  Walk(WalkMode::Flash, file, {0x1F00});
  Walk(WalkMode::Erase, file, {0x1F40});
  EXPECT_EQ(Count(Kind::Write), 0u);
}

// A page the file covers in part keeps the device's other bytes: they come only from two
// reads that agree (or the backup's), never from one read the line may have bent; a page the
// file sets in full is written without a read before it.
TEST_F(Walks, FlashTakesTheDevicesBytesOnlyFromTwoReadsThatAgree) {
  struct Case {
    const char* name;
    bool wholePage;  // the file sets all of page 0x40, else only its bytes 0x40..0x4F
    std::function<void(SimFaults&, unsigned reads)> fault;
    bool backup;
    RunResult result;
    std::vector<Cmd> commands;
  };
  const std::vector<Case> cases = {
      {"whole page: no read before the write", true, [](SimFaults&, unsigned) {}, false,
       RunResult::Ok, {E, W(64), R(64), L}},
      {"part of a page: two reads that agree", false, [](SimFaults&, unsigned) {}, false,
       RunResult::Ok, {E, R(64), R(64), W(64), R(64), L}},
      {"the first read bent outside the file's bytes: a third read settles it", false,
       [](SimFaults& f, unsigned reads) { f.corruptions = {{reads, 40}}; }, false, RunResult::Ok,
       {E, R(64), R(64), R(64), W(64), R(64), L}},
      {"the second read bent", false,
       [](SimFaults& f, unsigned reads) { f.corruptions = {{reads + 1, 40}}; }, false,
       RunResult::Ok, {E, R(64), R(64), R(64), W(64), R(64), L}},
      {"a byte that never comes the same way twice: the page is not written", false,
       [](SimFaults& f, unsigned) { f.noisyOffset = 40; }, false, RunResult::Failed,
       {E, R(64), R(64), R(64), R(64), L}},
      {"backed up: the backup's two reads serve the write", false, [](SimFaults&, unsigned) {},
       true, RunResult::Ok, {E, R(64), R(64), W(64), R(64), L}},
      {"backed up with its first read bent", false,
       [](SimFaults& f, unsigned reads) { f.corruptions = {{reads, 40}}; }, true, RunResult::Ok,
       {E, R(64), R(64), R(64), W(64), R(64), L}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.device.Flash() = original;
    rig.device.Faults() = {};
    c.fault(rig.device.Faults(), static_cast<unsigned>(rig.device.Served(Kind::Read)));
    FileImage file;
    for (unsigned a = 0x40; a < (c.wholePage ? 0x80u : 0x50u); ++a) file.Set(a, 0xA5);
    WalkOptions options;
    if (c.backup) {
      options.backupPages = {0x40};
      options.backup = [](const DeviceBytes&) { return std::string(); };
    }
    const WalkResult r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(r.unreadable, c.result != RunResult::Ok);
    if (c.result != RunResult::Ok) {
      EXPECT_EQ(r.firstUnreadable, 0x40u);
    }
    for (unsigned a = 0; a < SimFlashSize; ++a) {
      const bool written = c.result == RunResult::Ok && file.Has(a);
      ASSERT_EQ(rig.device.Flash()[a], written ? 0xA5 : original[a]) << "address " << a;
    }
  }
}

TEST_F(Walks, SkipUnchangedNeedsTwoAgreeingReadsThatMatchTheFile) {
  FileImage file;
  for (unsigned a = 0; a < 128; ++a) file.Set(a, original[a]);
  WalkOptions options;
  options.skipUnchanged = true;
  EXPECT_EQ(Walk(WalkMode::Flash, file, {0, 64}, options).result, RunResult::Ok);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), R(0), R(64), R(64), L}));
  EXPECT_EQ(report.pagesUnchanged, 2u);

  // A byte corrupted on the line in the second read: the page is not taken as unchanged.
  rig.device.Faults().corruptions = {{static_cast<unsigned>(rig.device.Served(Kind::Read)) + 1, 5}};
  EXPECT_EQ(Walk(WalkMode::Flash, file, {0}, options).result, RunResult::Ok);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{E, R(0), R(0), W(0), R(0), L}));
  EXPECT_EQ(rig.device.Flash(), original);
}

TEST_F(Walks, ReadTakesAPageOnlyWhenTwoReadsAgree) {
  struct Case {
    const char* name;
    std::function<void(SimFaults&, unsigned reads)> fault;
    RunResult result;
    unsigned readsOfPage0;
  };
  const std::vector<Case> cases = {
      {"clean line: two reads", [](SimFaults&, unsigned) {}, RunResult::Ok, 2},
      {"one byte flipped once: a third read settles it",
       [](SimFaults& f, unsigned reads) {
         f.corruptions = {{reads + 1, 7}};
       },
       RunResult::Ok, 3},
      {"one byte dropped once: the read is no data",
       [](SimFaults& f, unsigned reads) {
         f.drops = {{reads, 3}};
       },
       RunResult::Ok, 3},
      // Two incomplete reads that agree with each other are still no data: only the third
      // and fourth, whole, are taken.
      {"the same byte dropped twice: two cut reads that agree",
       [](SimFaults& f, unsigned reads) {
         f.drops = {{reads, 3}, {reads + 1, 3}};
       },
       RunResult::Ok, 4},
      {"a byte that never comes the same way twice",
       [](SimFaults& f, unsigned) { f.noisyOffset = 9; }, RunResult::Failed, PageReads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.device.Faults() = {};
    c.fault(rig.device.Faults(), static_cast<unsigned>(rig.device.Served(Kind::Read)));
    const WalkResult r = Walk(WalkMode::Read, FileImage{}, PageSpan(0, 127));
    EXPECT_EQ(r.result, c.result);
    unsigned reads0 = 0;
    for (const auto& cmd : Commands()) reads0 += cmd == R(0);
    EXPECT_EQ(reads0, c.readsOfPage0);
    EXPECT_EQ(Commands().back(), L);
    EXPECT_EQ(Count(Kind::Write), 0u);
    if (c.result == RunResult::Ok) {
      for (unsigned a = 0; a < 128; ++a) {
        ASSERT_TRUE(r.device.known[a]);
        ASSERT_EQ(r.device.value[a], original[a]) << a;
      }
    } else {
      EXPECT_TRUE(r.unreadable);
      EXPECT_EQ(r.firstUnreadable, 0u);
      EXPECT_FALSE(r.device.known[0]) << "a page that never agreed is never data";
    }
  }
}

TEST_F(Walks, ReadOfTheWholeDeviceTakesTheBootAreaToo) {
  const WalkResult r = Walk(WalkMode::Read, FileImage{}, PageSpan(0, 8191));
  ASSERT_EQ(r.result, RunResult::Ok);
  EXPECT_EQ(report.pagesDone, 128u);
  EXPECT_TRUE(r.device.known.all());
  EXPECT_TRUE(std::equal(original.begin(), original.end(), r.device.value.begin()));
}

TEST_F(Walks, EraseWritesOnlyPagesThatAreNotErasedAlready) {
  for (unsigned a = 64; a < 128; ++a) rig.device.Flash()[a] = 0xFF;
  EXPECT_EQ(Walk(WalkMode::Erase, FileImage{}, PageSpan(0, 191)).result, RunResult::Ok);
  EXPECT_EQ(Commands(),
            (std::vector<Cmd>{E, R(0), W(0), R(0), R(64), R(64), R(128), W(128), R(128), L}));
  EXPECT_EQ(report.pagesWritten, 2u);
  EXPECT_EQ(report.pagesUnchanged, 1u);
  for (unsigned a = 0; a < SimFlashSize; ++a)
    ASSERT_EQ(rig.device.Flash()[a], a < 192 ? 0xFF : original[a]);
}

TEST_F(Walks, DryRunCountsWhatWouldChangeAndWritesNothing) {
  FileImage file;
  for (unsigned a = 0; a < 64; ++a) file.Set(a, original[a]);          // page 0 as it is
  for (unsigned a = 64; a < 74; ++a) file.Set(a, original[a] ^ 0xFF);  // 10 bytes of page 1
  file.Set(0x1F80, original[0x1F80] ^ 1);  // the boot area: a flash leaves it, so does this
  std::vector<PageOutcome> outcomes;
  WalkOptions options;
  options.pageDone = [&](const PageOutcome& p) { outcomes.push_back(p); };
  const auto pages = FilePages(file, WalkMode::DryRun);
  EXPECT_EQ(pages, (std::vector<unsigned>{0, 64}));
  const WalkResult r = Walk(WalkMode::DryRun, file, pages, options);
  EXPECT_EQ(r.result, RunResult::Ok);
  EXPECT_EQ(Count(Kind::Write), 0u);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].differing, 0u);
  EXPECT_EQ(outcomes[1].differing, 10u);
  EXPECT_EQ(r.pagesDiffering, 1u);
  EXPECT_EQ(report.bootArea.count, 1u);
}

// One read bent by the line into the file's value does not make the dry run say the device
// holds the file: as --skip-unchanged, only two reads that agree do.
TEST_F(Walks, DryRunTakesAPageAsUnchangedOnlyFromTwoReadsThatAgree) {
  FileImage file;
  for (unsigned a = 0; a < 64; ++a) file.Set(a, original[a]);
  file.Set(5, original[5] ^ 1);  // the device differs in one byte...
  rig.device.Faults().corruptions = {{0, 5}};  // ...which the first read brings as the file's
  std::vector<PageOutcome> outcomes;
  WalkOptions options;
  options.pageDone = [&](const PageOutcome& p) { outcomes.push_back(p); };
  const WalkResult r = Walk(WalkMode::DryRun, file, {0}, options);
  EXPECT_EQ(r.result, RunResult::Ok);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].differing, 1u);
  EXPECT_EQ(r.pagesDiffering, 1u);
  EXPECT_EQ(Count(Kind::Write), 0u);

}

// A device that stops answering after the entry, inside a page read or inside a page write:
// every mode says so within two byte time-outs (the one that found the answer stopped, and
// the first byte of the next command), and the leave command follows.
TEST_F(Walks, ADeviceThatStopsAnsweringEndsEveryModeWithinTwoTimeOuts) {
  // Each page but its last byte: a flash reads each page twice before writing it.
  FileImage file;
  for (unsigned a = 0; a < 256; ++a)
    if (a % PageSize != PageSize - 1) file.Set(a, static_cast<std::uint8_t>(a ^ 0x5A));
  struct Case {
    const char* name;
    WalkMode mode;
    unsigned answersBeforeSilence;  // after the entry's answer
  };
  const Case cases[] = {
      {"flash, after the entry", WalkMode::Flash, 0},
      {"flash, mid-page read", WalkMode::Flash, 30},
      {"flash, mid second read", WalkMode::Flash, 65 + 30},
      {"flash, mid-page write", WalkMode::Flash, 2 * 65 + 20},
      {"flash, mid read-back", WalkMode::Flash, 3 * 65 + 10},
      {"verify, after the entry", WalkMode::Verify, 0},
      {"verify, mid-page read", WalkMode::Verify, 65 + 40},
      {"read, mid-page read", WalkMode::Read, 65 + 3},
      {"erase, mid-page write", WalkMode::Erase, 65 + 65 + 2},
      {"dry run, mid-page read", WalkMode::DryRun, 65 + 64},
  };
  // One time-out of 301 ms to find the answer stopped, one for the next command's first byte,
  // and the fixed pauses of a page write around them.
  constexpr double BoundMs = 2 * 301 + 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig fresh;
    fresh.device.Flash() = original;
    fresh.device.Faults().silentFromAnswer = 1 + c.answersBeforeSilence;
    RunReport seen;
    WalkOptions options;
    options.report = &seen;
    double lastAnswerMs = 0;
    const auto pages = c.mode == WalkMode::Read || c.mode == WalkMode::Erase
                           ? PageSpan(0, 255)
                           : FilePages(file, c.mode);
    const WalkResult r = WalkPages(fresh.boot, c.mode, file, pages, options);
    for (const auto& read : fresh.port.Reads())
      if (read.result >= 0) lastAnswerMs = read.atMs;
    EXPECT_EQ(r.result, RunResult::Failed);
    EXPECT_TRUE(seen.deviceSilent);
    ASSERT_FALSE(fresh.Sent().empty());
    EXPECT_EQ(fresh.Sent().back(), CmdLeave);
    EXPECT_LT(fresh.port.SentBytes().back().atMs - lastAnswerMs, BoundMs);
  }
}

TEST_F(Walks, VerifyCountsBytesPastTheDeviceAsDiffering) {
  FileImage file;
  for (unsigned a = 0; a < 16; ++a) file.Set(a, original[a]);
  EXPECT_EQ(Walk(WalkMode::Verify, file, FilePages(file, WalkMode::Verify)).result, RunResult::Ok);
  file.Set(0x2000, 1);
  file.Set(0x12345, 1);
  EXPECT_EQ(Walk(WalkMode::Verify, file, FilePages(file, WalkMode::Verify)).result,
            RunResult::Failed);
  EXPECT_EQ(report.bytesDiffering, 2u);
}

TEST_F(Walks, BackupComesBeforeTheFirstWriteAndItsFailureWritesNothing) {
  const FileImage file = RepeatedShuffled();
  WalkOptions options;
  options.backupPages = {0, 64, 128, 192};
  DeviceBytes seen;
  unsigned writesBefore = 99;
  options.backup = [&](const DeviceBytes& device) {
    seen = device;
    writesBefore = Count(Kind::Write);
    return std::string("read-only folder");
  };
  WalkResult r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
  EXPECT_EQ(r.result, RunResult::Failed);
  EXPECT_EQ(r.backupProblem, "read-only folder");
  EXPECT_FALSE(r.backedUp);
  EXPECT_EQ(writesBefore, 0u);
  EXPECT_EQ(Count(Kind::Write), 0u);
  EXPECT_EQ(Commands().back(), L);
  EXPECT_EQ(rig.device.Flash(), original);
  for (unsigned a = 0; a < 256; ++a) ASSERT_EQ(seen.value[a], original[a]);

  options.backup = [&](const DeviceBytes&) { return std::string(); };
  r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
  EXPECT_EQ(r.result, RunResult::Ok);
  EXPECT_TRUE(r.backedUp);
  EXPECT_EQ(Count(Kind::Write), 4u);

  // A page that never reads the same twice cannot be backed up: nothing is written.
  rig.device.Flash() = original;
  rig.device.Faults().noisyOffset = 0;
  r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
  EXPECT_EQ(r.result, RunResult::Failed);
  EXPECT_NE(r.backupProblem.find("page 0x0000 never read the same twice"), std::string::npos);
  EXPECT_EQ(Count(Kind::Write), 0u);
}

// What must come before the first write (a unit's number taken) comes after the entry and
// before any page is written; a reason it gives writes nothing and still sends the leave. The
// file may change in it, and the pages are written as it left them.
TEST_F(Walks, BeforeTheFirstWriteComesOnceAndItsRefusalWritesNothing) {
  FileImage file = RepeatedShuffled();
  WalkOptions options;
  unsigned calls = 0, writesBefore = 99;
  options.beforeWritePages = {0x40};
  options.beforeWrite = [&](const DeviceBytes& device) {
    ++calls;
    writesBefore = Count(Kind::Write);
    // It sees the pages asked for as the device holds them, and nothing else.
    EXPECT_TRUE(device.known[0x40] && device.known[0x7F]);
    EXPECT_FALSE(device.known[0x3F] || device.known[0x80]);
    EXPECT_EQ(device.value[0x41], original[0x41]);
    return std::string("the pool is exhausted");
  };
  WalkResult r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
  EXPECT_EQ(r.result, RunResult::Failed);
  EXPECT_EQ(r.beforeWriteProblem, "the pool is exhausted");
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(writesBefore, 0u);
  EXPECT_EQ(Count(Kind::Write), 0u);
  EXPECT_EQ(Commands().front(), E);
  EXPECT_EQ(Commands().back(), L);
  EXPECT_EQ(rig.device.Flash(), original);

  options.beforeWrite = [&](const DeviceBytes&) {
    ++calls;
    file.Set(0x41, 0x99);  // the number laid over the file, as it is taken
    return std::string();
  };
  r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
  EXPECT_EQ(r.result, RunResult::Ok);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(rig.device.Flash()[0x41], 0x99);

  // A stop asked for before it ends the walk without calling it.
  StopRequest stop;
  stop.Request(15);
  options.stop = &stop;
  r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
  EXPECT_EQ(r.result, RunResult::Interrupted);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(Commands().back(), L);
}

TEST_F(Walks, EveryWayOutSendsTheLeave) {
  const FileImage file = RepeatedShuffled();
  {
    SCOPED_TRACE("a stop request ends the walk at the next command boundary");
    StopRequest stop;
    WalkOptions options;
    options.stop = &stop;
    options.pageDone = [&](const PageOutcome& p) {
      if (p.base == 64) stop.Request(2);
    };
    const WalkResult r = Walk(WalkMode::Flash, file, FilePages(file, WalkMode::Flash), options);
    EXPECT_EQ(r.result, RunResult::Interrupted);
    EXPECT_EQ(report.stopSignal, 2);
    EXPECT_EQ(report.pagesWritten, 2u);
    EXPECT_EQ(Commands().back(), L);
  }
  {
    SCOPED_TRACE("a device that falls silent ends the walk at once");
    rig.device.Faults().silentFromAnswer = rig.device.Answers() + 1 + 65 + 10;
    const WalkResult r = Walk(WalkMode::Read, FileImage{}, PageSpan(0, 8191));
    EXPECT_EQ(r.result, RunResult::Failed);
    EXPECT_TRUE(report.deviceSilent);
    EXPECT_EQ(rig.Sent().back(), CmdLeave);
  }
  {
    SCOPED_TRACE("no boot loader: nothing else is sent");
    SimRig silent;
    silent.device.Faults().silentFromAnswer = 0;
    const WalkResult r = WalkPages(silent.boot, WalkMode::Erase, FileImage{}, {0}, {});
    EXPECT_EQ(r.result, RunResult::BootError);
    EXPECT_TRUE(silent.Sent().empty());
  }
}

}  // namespace
}  // namespace plenk::test
