#pragma once
#include <cstdint>

#include "RSCOM/Clock.h"

namespace plenk {

// The clock on std::chrono::steady_clock, read as 64-bit ticks.
class SteadyClock : public Clock {
 public:
  void StartClock() override;
  double ClockMs() override;
  void WaitMs(double ms) override;
  void SleepMs(unsigned ms) override;

  double MsPerTick() const { return msPerTick_; }
  std::int64_t ClockBase() const { return clockBase_; }

  // Period of a 1.193 MHz counter, in force until the first StartClock.
  static constexpr double InitialMsPerTick = 0.000838;
  // A longer pause (30 days) sleeps only this long and spins the rest; nothing asks for one.
  static constexpr double LongestPauseMs = 30.0 * 24 * 3600 * 1000;

 private:
  double msPerTick_ = InitialMsPerTick;
  std::int64_t clockBase_ = 0;
};

}  // namespace plenk
