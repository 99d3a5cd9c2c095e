#pragma once
// The millisecond clock the protocol times its pauses with. Production uses the monotonic
// clock; tests hand in a virtual one so a 20-second exchange runs in microseconds.

namespace plenk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Measures the tick length and restarts the clock at 0.
  virtual void StartClock() = 0;
  // Milliseconds since the last StartClock.
  virtual double ClockMs() = 0;
  // Returns once at least ms milliseconds have passed, never earlier and only microseconds
  // later; the real clock sleeps most of the pause and busy-waits only the last stretch.
  virtual void WaitMs(double ms) = 0;
  // Gives the processor away for ms milliseconds.
  virtual void SleepMs(unsigned ms) = 0;
};

}  // namespace plenk
