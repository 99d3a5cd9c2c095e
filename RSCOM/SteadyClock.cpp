#include "RSCOM/SteadyClock.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "RSCOM/PreciseWait.h"

namespace plenk {

namespace {
using Counter = std::chrono::steady_clock;

std::int64_t CounterNow() { return Counter::now().time_since_epoch().count(); }
}  // namespace

void SteadyClock::StartClock() {
  const double frequency =
      static_cast<double>(Counter::period::den) / static_cast<double>(Counter::period::num);
  msPerTick_ = 1000.0 / frequency;
  clockBase_ = CounterNow();
}

double SteadyClock::ClockMs() {
  const std::int64_t d = CounterNow() - clockBase_;
  return static_cast<double>(d) * msPerTick_;
}

// No pause may end before its time, so the wait sleeps most of it and spins only the stretch
// by which this system's sleeps may wake late; the loop then checks on the clock's own reading.
void SteadyClock::WaitMs(double ms) {
  const auto start = Counter::now();
  const double t0 = static_cast<double>(start.time_since_epoch().count() - clockBase_) * msPerTick_;
  if (ms > 0) {
    const double ticks = std::ceil(std::min(ms, LongestPauseMs) / msPerTick_);
    WaitUntil(start + Counter::duration(static_cast<Counter::rep>(ticks)));
  }
  double now;
  do {
    now = ClockMs();
  } while (now < t0 + ms);
}

// A plain sleep_for wakes on the system's tick, 15.6 ms on Windows: 25 ms would become 31.
void SteadyClock::SleepMs(unsigned ms) {
  WaitUntil(Counter::now() + std::chrono::milliseconds(ms));
}

}  // namespace plenk
