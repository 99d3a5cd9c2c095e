// The boot-loader commands against the simulated device on virtual time: bytes, their order,
// the line states of the entry sequence, the pauses and what silence costs.

#include <gtest/gtest.h>

#include <numeric>

#include "SimRig.h"

namespace plenk::test {
namespace {

TEST(EnterBootloader, PlaysTheLineSequenceAndReadsTheAnswer) {
  SimRig rig;
  rig.clock.WaitMs(1234);  // the entry restarts the clock whatever it held
  const double t0 = rig.clock.NowMs();
  ASSERT_TRUE(rig.boot.EnterBootloader());

  struct Step {
    double at;
    bool rts, dtr, brk;
  };
  // RTS low for 10 ms while TxD is in break, the break held 500 ms more after RTS rises.
  const Step expected[] = {
      {0, false, true, false},   // RTS off
      {0, false, true, false},   // DTR on (already on)
      {0, false, true, true},    // break on
      {10, true, true, true},    // RTS on, break held
      {510, true, true, false},  // break released
  };
  const auto& lines = rig.port.LineChanges();
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(lines[i].atMs - t0, expected[i].at);
    EXPECT_EQ(lines[i].rts, expected[i].rts);
    EXPECT_EQ(lines[i].dtr, expected[i].dtr);
    EXPECT_EQ(lines[i].brk, expected[i].brk);
  }
  ASSERT_EQ(rig.port.Reads().size(), 1u);
  EXPECT_DOUBLE_EQ(rig.port.Reads()[0].atMs - t0, 710);
  EXPECT_EQ(rig.port.Reads()[0].result, BootAnswer);
  EXPECT_TRUE(rig.Sent().empty());
  // Ends in the normal state.
  EXPECT_TRUE(rig.port.Rts());
  EXPECT_TRUE(rig.port.Dtr());
  EXPECT_FALSE(rig.port.Break());
  EXPECT_TRUE(rig.device.InBootloader());
  EXPECT_NEAR(rig.clock.ClockMs(), 710, 1e-9);
}

TEST(EnterBootloader, SilenceCostsTheEntryAndOneTimeOut) {
  SimRig rig;
  rig.device.Faults().silentFromAnswer = 0;
  const double t0 = rig.clock.NowMs();
  EXPECT_FALSE(rig.boot.EnterBootloader());
  EXPECT_DOUBLE_EQ(rig.clock.NowMs() - t0, 710 + 301);
}

TEST(EnterBootloader, AnyOtherFirstByteIsNoAnswer) {
  // Nothing is discarded before the answer is read: a stray byte left waiting from the last
  // conversation is what the entry compares, not the 'i' behind it.
  SimRig rig;
  rig.device.Faults().extraAfterAnswer = {0};  // one byte more after the first 'i'
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.boot.LeaveBootloader();
  EXPECT_FALSE(rig.boot.EnterBootloader());
}

TEST(EnterBootloader, AWrongLineSequenceWakesNothing) {
  SimRig rig;
  // Break with RTS already high: not the wake-up.
  rig.port.SetTxd(true);
  rig.port.SetTxd(false);
  EXPECT_EQ(rig.port.ReadByte(), -1);
  EXPECT_FALSE(rig.device.InBootloader());
}

class WritePageAddress : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(WritePageAddress, SendsCommandAddressHighFirstThenPairs) {
  const std::uint16_t a = GetParam();
  SimRig rig;
  ASSERT_TRUE(rig.boot.EnterBootloader());
  for (unsigned i = 0; i < PageSize; ++i) rig.image.FlashImage[a + i] = static_cast<uint8_t>(3 * i);
  rig.port.ClearRecords();
  const double busy0 = rig.clock.BusyMs(), slept0 = rig.clock.SleptMs();

  rig.boot.WritePage(a);

  std::vector<std::uint8_t> expected = {CmdWritePage, static_cast<std::uint8_t>(a >> 8),
                                        static_cast<std::uint8_t>(a & 0xFF)};
  for (unsigned i = 0; i < PageSize; ++i) expected.push_back(static_cast<uint8_t>(3 * i));
  EXPECT_EQ(rig.Sent(), expected);
  EXPECT_EQ(rig.port.Reads().size(), 65u);
  EXPECT_DOUBLE_EQ(rig.clock.BusyMs() - busy0, 80);  // 50 + 25 + 5
  EXPECT_DOUBLE_EQ(rig.clock.SleptMs() - slept0, 25);
  ASSERT_EQ(rig.device.Commands().back().kind, SimCommand::Kind::Write);
  EXPECT_EQ(rig.device.Commands().back().address, a);
  EXPECT_FALSE(rig.device.HasOutput()) << "all 65 answers consumed";
}

// 0x1F00 travels as 1F 00, 64 as 00 40.
INSTANTIATE_TEST_SUITE_P(Addresses, WritePageAddress, ::testing::Values(0, 64, 7936));

TEST(WritePage, EachPairWaitsForItsTwoAnswers) {
  SimRig rig;
  rig.device.SetByteMs(10.0 / 9.6);  // bytes take their time on the line
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.port.ClearRecords();
  rig.boot.WritePage(128);
  const auto& sent = rig.port.SentBytes();
  const auto& reads = rig.port.Reads();
  ASSERT_EQ(sent.size(), 67u);
  for (unsigned pair = 1; pair < 32; ++pair) {
    SCOPED_TRACE(pair);
    const double secondAnswerOfPrevious = reads[2 * pair - 1].atMs;
    EXPECT_GE(sent[3 + 2 * pair].atMs, secondAnswerOfPrevious);
    EXPECT_NE(reads[2 * pair - 1].result, -1);
  }
}

// A device that stops answering costs one time-out, wherever in the page it stops: the rest
// of the page still goes (a living device expects all 64 bytes), without waiting for answers.
TEST(WritePage, ASilentDeviceStillGetsAllBytesAndCostsOneTimeOut) {
  for (const unsigned answered : {0u, 1u, 37u, 64u}) {
    SCOPED_TRACE(answered);
    SimRig rig;
    ASSERT_TRUE(rig.boot.EnterBootloader());
    rig.device.Faults().silentFromAnswer = 1 + answered;  // the 'i' was answer 0
    rig.port.ClearRecords();
    const double t0 = rig.clock.NowMs();
    rig.boot.WritePage(0);
    EXPECT_EQ(rig.Sent().size(), 67u);
    // 50 + the answers that came (no wait on virtual time) + one read of 301 + 25 + 25 + 5.
    EXPECT_DOUBLE_EQ(rig.clock.NowMs() - t0, 50 + 301 + 25 + 25 + 5);
  }
}

// A device that answers late, within each byte's time-out, is a living one: every answer
// still counts and the page reads whole.
TEST(ReadPage, LateBytesWithinTheirTimeOutCount) {
  SimRig rig;
  ASSERT_TRUE(rig.boot.EnterBootloader());
  // 40 ms a byte each way (250 baud): the command's three bytes and the first answer take
  // 160 ms, the page 2.7 s, within the 3 s a page's answer may take.
  rig.device.SetByteMs(40);
  for (unsigned i = 0; i < 64; ++i) rig.device.Flash()[i] = static_cast<std::uint8_t>(i);
  rig.image.CheckBuffer.fill(0xEE);
  const PageRead r = rig.boot.ReadPageToCheck(0);
  EXPECT_TRUE(r.Complete());
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(rig.image.CheckBuffer[i], i);
}

// A line that brings a byte now and then, each within its time-out, is not followed past the
// page answer's 3 s: the read ends as one whose answer stopped, and the stray bytes that came
// are dropped before the next page command.
TEST(ReadPage, ALineThatTricklesIsNotFollowedPastThePagesTime) {
  struct Trickle : SerialPort {
    explicit Trickle(VirtualClock& c) : clock(c) {}
    bool OpenPort(const std::string&) override { return true; }
    void SetTimeouts(std::uint32_t) override {}
    void SendByte(std::uint8_t) override {}
    int ReadByte() override {
      clock.PassUntil(clock.NowMs() + 250);  // a junk byte every 250 ms, under the 301
      return 0x55;
    }
    bool InputWaiting() override { return false; }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    void SetTxd(bool) override {}
    VirtualClock& clock;
  };
  VirtualClock clock;
  Trickle port(clock);
  DeviceImage image;
  Bootloader boot(port, clock, image);
  const double t0 = clock.NowMs();
  const PageRead r = boot.ReadPageToCheck(0);
  EXPECT_FALSE(r.Complete());
  EXPECT_TRUE(r.trailerMissing);
  EXPECT_LE(clock.NowMs() - t0, PageAnswerMs + 250 + 5);
  const double w0 = clock.NowMs();
  boot.WritePage(0);
  EXPECT_LE(clock.NowMs() - w0, PageAnswerMs + 250 + 50 + 25 + 25 + 5);
}

// An answer that stops mid-page is waited for once, not byte by byte; what the device had sent
// counts, the rest is missing.
TEST(ReadPage, AnAnswerThatStopsCostsOneTimeOut) {
  for (const unsigned sent : {0u, 1u, 30u, 63u, 64u}) {
    SCOPED_TRACE(sent);
    SimRig rig;
    for (unsigned i = 0; i < 64; ++i) rig.device.Flash()[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(rig.boot.EnterBootloader());
    rig.device.Faults().silentFromAnswer = 1 + sent;
    const double t0 = rig.clock.NowMs();
    const PageRead r = rig.boot.ReadPageToCheck(0);
    EXPECT_DOUBLE_EQ(rig.clock.NowMs() - t0, 301 + 5);
    EXPECT_EQ(r.missing.count(), 64u - sent);
    EXPECT_TRUE(r.trailerMissing);
    EXPECT_EQ(r.NoAnswer(), sent == 0);
    for (unsigned i = 0; i < sent; ++i) EXPECT_EQ(rig.image.CheckBuffer[i], i + 1);
  }
}

TEST(ReadPage, StoresSixtyFourBytesInOrderAndDiscardsTheSixtyFifth) {
  SimRig rig;
  for (unsigned i = 0; i < 70; ++i) rig.device.Flash()[7900 + i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.image.FlashImage.fill(0x5A);
  rig.image.CheckBuffer.fill(0xA5);
  rig.port.ClearRecords();
  const double busy0 = rig.clock.BusyMs();

  const PageRead r = rig.boot.ReadPageToCheck(7872);

  EXPECT_TRUE(r.Complete());
  EXPECT_EQ(rig.Sent(), (std::vector<std::uint8_t>{CmdReadPage, 0x1E, 0xC0}));
  EXPECT_EQ(rig.port.Reads().size(), 65u);
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned a = 7872 + i;
    EXPECT_EQ(rig.image.CheckBuffer[a], rig.device.Flash()[a]) << a;
  }
  EXPECT_EQ(rig.image.CheckBuffer[7871], 0xA5);
  EXPECT_EQ(rig.image.CheckBuffer[7936], 0xA5) << "the 65th byte is not stored";
  EXPECT_TRUE(std::all_of(rig.image.FlashImage.begin(), rig.image.FlashImage.end(), [](auto b) {
    return b == 0x5A;
  })) << "ReadPageToCheck leaves FlashImage alone";
  EXPECT_DOUBLE_EQ(rig.clock.BusyMs() - busy0, 5);
  EXPECT_FALSE(rig.device.HasOutput());
}

TEST(ReadPage, ToImageLeavesTheCheckBufferAlone) {
  SimRig rig;
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.device.Flash()[64] = 0x42;
  rig.image.CheckBuffer.fill(0xA5);
  EXPECT_TRUE(rig.boot.ReadPageToImage(64).Complete());
  EXPECT_EQ(rig.image.FlashImage[64], 0x42);
  EXPECT_TRUE(std::all_of(rig.image.CheckBuffer.begin(), rig.image.CheckBuffer.end(),
                          [](auto b) { return b == 0xA5; }));
}

TEST(ReadPage, ASilentDeviceFillsTheBytesWithFFAndReportsThemMissing) {
  SimRig rig;
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.device.Faults().silentFromAnswer = 1 + 10;  // ten page bytes, then nothing
  for (unsigned i = 0; i < 64; ++i) rig.device.Flash()[i] = static_cast<uint8_t>(i);
  const double t0 = rig.clock.NowMs();
  const PageRead r = rig.boot.ReadPageToCheck(0);
  for (unsigned i = 0; i < 64; ++i) {
    EXPECT_EQ(r.missing[i], i >= 10) << i;
    EXPECT_EQ(rig.image.CheckBuffer[i], i < 10 ? i : 0xFF) << i;
  }
  EXPECT_TRUE(r.trailerMissing);
  EXPECT_FALSE(r.Complete());
  // One time-out finds the answer stopped; the 54 bytes after it are not waited for one by one.
  EXPECT_DOUBLE_EQ(rig.clock.NowMs() - t0, 301 + 5);
}

TEST(ReadPage, ExactlySixtyFourBytesMeansTheLastReadTimesOut) {
  // A byte lost on the way slides the rest forward; only the missing trailer shows it.
  SimRig rig;
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.device.Faults().drops = {{0, 64}};
  const double t0 = rig.clock.NowMs();
  const PageRead r = rig.boot.ReadPageToCheck(0);
  EXPECT_TRUE(r.missing.none());
  EXPECT_TRUE(r.trailerMissing);
  EXPECT_FALSE(r.Complete());
  EXPECT_DOUBLE_EQ(rig.clock.NowMs() - t0, 301 + 5);
}

TEST(ReadPage, AByteTooManyIsReportedAndLeftForTheNextRead) {
  SimRig rig;
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.device.Faults().extraAfterAnswer = {64};  // after the 64th page byte
  const PageRead r = rig.boot.ReadPageToCheck(0);
  EXPECT_TRUE(r.missing.none());
  EXPECT_FALSE(r.trailerMissing);
  EXPECT_TRUE(r.outOfStep);
  EXPECT_FALSE(r.Complete());
  EXPECT_TRUE(rig.port.InputWaiting()) << "nothing is discarded";
  EXPECT_NE(rig.port.ReadByte(), -1);
  EXPECT_FALSE(rig.port.InputWaiting());
}

TEST(LeaveBootloader, SendsOneByteAndReadsNothing) {
  SimRig rig;
  ASSERT_TRUE(rig.boot.EnterBootloader());
  rig.port.ClearRecords();
  const double t0 = rig.clock.NowMs();
  rig.boot.LeaveBootloader();
  EXPECT_EQ(rig.Sent(), std::vector<std::uint8_t>{CmdLeave});
  EXPECT_TRUE(rig.port.Reads().empty());
  EXPECT_DOUBLE_EQ(rig.clock.NowMs(), t0);
  EXPECT_FALSE(rig.device.InBootloader());
}

TEST(FailedPort, EveryReadFailsAtOnceAndTheEntryFailsAfterItsPauses) {
  SimRig rig;
  rig.port.SetPresent(false);
  EXPECT_FALSE(OpenAndSetUp(rig.port, rig.clock, "COM1:9600,N,8,1"));
  const double t0 = rig.clock.NowMs();
  EXPECT_EQ(rig.port.ReadByte(), -1);
  EXPECT_DOUBLE_EQ(rig.clock.NowMs(), t0);
  EXPECT_FALSE(rig.boot.EnterBootloader());
  EXPECT_DOUBLE_EQ(rig.clock.NowMs() - t0, 710);
}

}  // namespace
}  // namespace plenk::test
