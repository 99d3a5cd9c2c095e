// The millisecond clock on the monotonic counter.

#include <gtest/gtest.h>

#include <chrono>

#include "RSCOM/SteadyClock.h"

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

TEST(SteadyClock, WaitNeverReturnsEarly) {
  SteadyClock clock;
  clock.StartClock();
  for (double ms : {0.0, -5.0, 1.0, 10.0}) {
    const auto before = std::chrono::steady_clock::now();
    const double t0 = clock.ClockMs();
    clock.WaitMs(ms);
    const double waited =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count();
    EXPECT_GE(clock.ClockMs() - t0, ms) << ms;
    EXPECT_GE(waited, ms) << ms;
  }
}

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

}  // namespace
}  // namespace plenk
