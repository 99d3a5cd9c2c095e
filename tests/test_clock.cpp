// The millisecond clock on the monotonic counter, the precise wait under its pauses, and the
// virtual clock the tests run on.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RSCOM/PreciseWait.h"
#include "RSCOM/SteadyClock.h"
#include "sim/SimDevice.h"
#include "sim/SimPort.h"
#include "sim/VirtualClock.h"
#include "tests/SpinMarginDriver.h"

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

using Ms = std::chrono::duration<double, std::milli>;

double MsSince(WaitClock::time_point t) { return Ms(WaitClock::now() - t).count(); }

// A pause sleeps up to the spin margin before its end and spins the rest: with the least
// margin almost all of it is slept, with the most a short pause is spun whole. Neither may
// end early. Upper bounds are only a sanity check; how late a pause ends is measured by the
// benchmark.
class PauseAtMargin : public ::testing::TestWithParam<test::Margin> {
 protected:
  void SetUp() override { test::DriveSpinMargin(GetParam()); }
};

TEST_P(PauseAtMargin, WaitMsNeverReturnsEarly) {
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

TEST_P(PauseAtMargin, WaitMsCountsInTheClocksOwnTicksBeforeTheFirstStart) {
  // Until StartClock the clock runs on the initial tick length, slower than the counter's
  // nanoseconds: a pause of 5 clock milliseconds lasts about 6 real ones.
  SteadyClock clock;
  for (double ms : {0.3, 1.0, 5.0}) {
    const double t0 = clock.ClockMs();
    const auto before = WaitClock::now();
    clock.WaitMs(ms);
    EXPECT_GE(clock.ClockMs() - t0, ms) << ms;
    EXPECT_GE(MsSince(before), ms * 1e-6 / SteadyClock::InitialMsPerTick) << ms;
  }
}

TEST_P(PauseAtMargin, WaitUntilNeverReturnsBeforeItsDeadline) {
  for (double ms : {-1.0, 0.0, 0.005, 0.05, 0.2, 0.4, 0.7, 1.0, 3.0, 12.0}) {
    const auto deadline =
        WaitClock::now() + std::chrono::duration_cast<WaitClock::duration>(Ms(ms));
    WaitUntil(deadline);
    const auto now = WaitClock::now();
    EXPECT_GE(now, deadline) << ms;
    EXPECT_LT(Ms(now - deadline).count(), 500) << ms;
  }
}

TEST_P(PauseAtMargin, PauseOutlastsSignals) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);
  const pthread_t waiter = pthread_self();
  std::atomic<bool> waiting{true};
  std::thread interrupter([&] {
    while (waiting) {
      std::this_thread::sleep_for(std::chrono::microseconds(700));
      pthread_kill(waiter, SIGUSR1);
    }
  });
  SteadyClock clock;
  clock.StartClock();
  for (double ms : {3.0, 20.0, 50.0}) {
    const auto before = WaitClock::now();
    clock.WaitMs(ms);
    EXPECT_GE(MsSince(before), ms) << ms;
  }
  waiting = false;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Margins, PauseAtMargin,
                         ::testing::Values(test::Margin::Least, test::Margin::Most),
                         [](const auto& info) { return test::MarginName(info.param); });

TEST(SpinMargin, FollowsHowLateSleepsWake) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    microseconds usual;  // how late most sleeps wake
    microseconds rare;   // how late every fiftieth wakes
    double leastMs, mostMs;
  };
  // The margin covers all but about one sleep in a hundred, never spins less than a trifle
  // and never more than half a millisecond, however loaded the machine.
  const Case cases[] = {
      {"all on time", microseconds(0), microseconds(0), 0.005, 0.08},
      {"all 60 us late", microseconds(60), microseconds(60), 0.05, 0.12},
      {"one in fifty 300 us late", microseconds(30), microseconds(300), 0.25, 0.36},
      {"one in fifty 20 ms late", microseconds(40), microseconds(20000), 0.4, 0.5},
      {"all 3 ms late", microseconds(3000), microseconds(3000), 0.4, 0.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int i = 0; i < 20000; ++i) NoteSleepOvershoot(i % 50 == 0 ? k.rare : k.usual);
    const double margin = Ms(SpinMargin()).count();
    EXPECT_GE(margin, k.leastMs);
    EXPECT_LE(margin, k.mostMs);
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
