#include "RSCOM/PreciseWaitPosix.h"

#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "RSCOM/PreciseWait.h"

namespace plenk {

namespace {

using std::chrono::nanoseconds;

// The margin follows the 99th percentile of how late this machine's sleeps wake: a sleep that
// wakes later than the margin raises it by 99 steps, one that wakes within it lowers it by
// one, so it settles where one sleep in a hundred is later than the margin, within a few
// hundred sleeps. It starts at a few times the usual lateness with the timer slack low (40 to
// 60 µs where it was measured) and stays between the bounds: below them the spin saves
// nothing, above them a loaded machine would spin a processor that others are waiting for.
constexpr std::int64_t InitialMarginNs = 200'000;
constexpr std::int64_t MinMarginNs = 20'000;
constexpr std::int64_t MaxMarginNs = 500'000;
constexpr std::int64_t StepDownNs = 500;
constexpr std::int64_t StepUpNs = 99 * StepDownNs;

std::atomic<std::int64_t> marginNs{InitialMarginNs};

timespec ToTimespec(WaitClock::time_point t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

void LowerTimerSlack() {
  thread_local const bool lowered = prctl(PR_SET_TIMERSLACK, 1UL) == 0;
  static_cast<void>(lowered);
}

void NoteSleepOvershoot(std::chrono::steady_clock::duration late) {
  const std::int64_t lateNs = std::chrono::duration_cast<nanoseconds>(late).count();
  std::int64_t margin = marginNs.load(std::memory_order_relaxed);
  std::int64_t next;
  do {
    next = lateNs > margin ? margin + StepUpNs : margin - StepDownNs;
    next = next < MinMarginNs ? MinMarginNs : next > MaxMarginNs ? MaxMarginNs : next;
  } while (!marginNs.compare_exchange_weak(margin, next, std::memory_order_relaxed));
}

WaitClock::duration SpinMargin() {
  return std::chrono::duration_cast<WaitClock::duration>(
      nanoseconds(marginNs.load(std::memory_order_relaxed)));
}

// std::chrono::steady_clock reads CLOCK_MONOTONIC here, so its time points are the sleep's
// absolute times.
void WaitUntil(WaitClock::time_point deadline) {
  LowerTimerSlack();
  const auto wake = deadline - SpinMargin();
  auto now = WaitClock::now();
  if (now < wake) {
    const timespec until = ToTimespec(wake);
    int result;
    do {
      result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    } while (result == EINTR);
    now = WaitClock::now();
    if (result == 0) NoteSleepOvershoot(now - wake);
  }
  while (now < deadline) now = WaitClock::now();
}

}  // namespace plenk
