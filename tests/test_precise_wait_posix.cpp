// The POSIX precise wait: the spin margin it learns from how late sleeps wake, and pauses that
// never end early at either end of the margin's range or when signals cut the sleep short.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RSCOM/PreciseWait.h"
#include "RSCOM/PreciseWaitPosix.h"
#include "RSCOM/SteadyClock.h"
#include "tests/PauseChecks.h"
#include "tests/SpinMarginDriver.h"

namespace plenk {
namespace {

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
    const double margin = test::Ms(SpinMargin()).count();
    EXPECT_GE(margin, k.leastMs);
    EXPECT_LE(margin, k.mostMs);
  }
}

// With the least margin almost all of a pause is slept, with the most a short pause is spun
// whole. Neither may end early.
class PauseAtMargin : public ::testing::TestWithParam<test::Margin> {
 protected:
  void SetUp() override { test::DriveSpinMargin(GetParam()); }
};

TEST_P(PauseAtMargin, WaitMsNeverReturnsEarly) { test::ExpectWaitMsNeverEarly(); }

TEST_P(PauseAtMargin, WaitMsCountsInTheClocksOwnTicksBeforeTheFirstStart) {
  test::ExpectWaitMsCountsTheClocksOwnTicksBeforeTheFirstStart();
}

TEST_P(PauseAtMargin, WaitUntilNeverReturnsBeforeItsDeadline) {
  test::ExpectWaitUntilNeverBeforeItsDeadline();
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
    EXPECT_GE(test::MsSince(before), ms) << ms;
  }
  waiting = false;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Margins, PauseAtMargin,
                         ::testing::Values(test::Margin::Least, test::Margin::Most),
                         [](const auto& info) { return test::MarginName(info.param); });

}  // namespace
}  // namespace plenk
