#include "RSCOM/SteadyClock.h"

#include <chrono>
#include <thread>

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

void SteadyClock::WaitMs(double ms) {
  const double t0 = ClockMs();
  double now;
  do {
    now = ClockMs();
  } while (now < t0 + ms);
}

void SteadyClock::SleepMs(unsigned ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace plenk
