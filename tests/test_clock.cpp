// The millisecond clock on the monotonic counter, and the virtual clock the tests run on.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "RSCOM/SteadyClock.h"
#include "sim/SimDevice.h"
#include "sim/SimPort.h"
#include "sim/VirtualClock.h"
#include "tests/PauseChecks.h"

namespace plenk {
namespace {

TEST(SteadyClock, StartsOnTheInitialTickLengthThenMeasuresIt) {
  SteadyClock clock;
  EXPECT_DOUBLE_EQ(clock.MsPerTick(), 0.000838);
  EXPECT_EQ(clock.ClockBase(), 0);
  clock.StartClock();
  EXPECT_DOUBLE_EQ(clock.MsPerTick(), 1e-6);  // steady_clock counts nanoseconds here
  EXPECT_NE(clock.ClockBase(), 0);
}

TEST(SteadyClock, WaitNeverReturnsEarly) { test::ExpectWaitMsNeverEarly(); }

TEST(SteadyClock, WaitCountsInTheClocksOwnTicksBeforeTheFirstStart) {
  test::ExpectWaitMsCountsTheClocksOwnTicksBeforeTheFirstStart();
}

TEST(PreciseWait, NeverReturnsBeforeItsDeadline) { test::ExpectWaitUntilNeverBeforeItsDeadline(); }

TEST(SteadyClock, RestartSetsTheClockBackWithoutChangingWaits) {
  SteadyClock clock;
  clock.StartClock();
  clock.WaitMs(20);
  EXPECT_GE(clock.ClockMs(), 20);
  clock.StartClock();
  const double afterRestart = clock.ClockMs();
  EXPECT_GE(afterRestart, 0);
  EXPECT_LT(afterRestart, 20);
  clock.WaitMs(5);
  EXPECT_GE(clock.ClockMs(), afterRestart + 5);
}

// On virtual time a pause moves the clock by exactly its length, and a read that finds no byte
// ends exactly at its time-out.
TEST(VirtualClock, PausesAndReadTimeOutsTakeExactlyTheirTime) {
  VirtualClock clock;
  SimDevice device;
  device.Faults().silentFromAnswer = 0;
  SimPort port(device, clock);
  ASSERT_TRUE(port.OpenPort("COM1:9600,N,8,1"));
  clock.StartClock();
  for (double ms : {0.0, -3.0, 0.25, 1.0, 10.0, 500.0}) {
    const double t0 = clock.ClockMs();
    clock.WaitMs(ms);
    EXPECT_DOUBLE_EQ(clock.ClockMs() - t0, ms > 0 ? ms : 0) << ms;
  }
  for (std::uint32_t c : {0u, 1u, 10u, 300u}) {
    port.SetTimeouts(c);
    const double t0 = clock.ClockMs();
    EXPECT_EQ(port.ReadByte(), -1);
    EXPECT_DOUBLE_EQ(clock.ClockMs() - t0, 1.0 + c) << c;
  }
}

}  // namespace
}  // namespace plenk
