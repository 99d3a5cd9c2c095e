#pragma once
// Checks that a pause on the real clock never ends early, over a table of lengths that fall on
// either side of any spin margin. Upper bounds are only a sanity check; how late pauses end is
// measured by the benchmark.

#include <gtest/gtest.h>

#include <chrono>

#include "RSCOM/PreciseWait.h"
#include "RSCOM/SteadyClock.h"

namespace plenk::test {

using Ms = std::chrono::duration<double, std::milli>;

inline double MsSince(WaitClock::time_point t) { return Ms(WaitClock::now() - t).count(); }

inline void ExpectWaitMsNeverEarly() {
  SteadyClock clock;
  clock.StartClock();
  for (double ms : {0.0, -5.0, 0.01, 0.1, 0.3, 0.45, 0.6, 1.0, 2.5, 10.0, 25.0}) {
    const auto before = WaitClock::now();
    const double t0 = clock.ClockMs();
    clock.WaitMs(ms);
    const double waited = MsSince(before);
    EXPECT_GE(clock.ClockMs() - t0, ms) << ms;
    EXPECT_GE(waited, ms) << ms;
    EXPECT_LT(waited, ms + 500) << ms;
  }
}

// Until StartClock the clock runs on the initial tick length, slower than the counter's
// nanoseconds: a pause of 5 clock milliseconds lasts about 6 real ones.
inline void ExpectWaitMsCountsTheClocksOwnTicksBeforeTheFirstStart() {
  SteadyClock clock;
  for (double ms : {0.3, 1.0, 5.0}) {
    const double t0 = clock.ClockMs();
    const auto before = WaitClock::now();
    clock.WaitMs(ms);
    EXPECT_GE(clock.ClockMs() - t0, ms) << ms;
    EXPECT_GE(MsSince(before), ms * 1e-6 / SteadyClock::InitialMsPerTick) << ms;
  }
}

inline void ExpectWaitUntilNeverBeforeItsDeadline() {
  for (double ms : {-1.0, 0.0, 0.005, 0.05, 0.2, 0.4, 0.7, 1.0, 3.0, 12.0}) {
    const auto deadline =
        WaitClock::now() + std::chrono::duration_cast<WaitClock::duration>(Ms(ms));
    WaitUntil(deadline);
    const auto now = WaitClock::now();
    EXPECT_GE(now, deadline) << ms;
    EXPECT_LT(Ms(now - deadline).count(), 500) << ms;
  }
}

}  // namespace plenk::test
