#pragma once
// Time as the simulated device sees it: virtual in tests, the real clock on the built-in port.

namespace plenk {

class SimTime {
 public:
  virtual ~SimTime() = default;
  // Milliseconds on a clock that no StartClock resets.
  virtual double NowMs() = 0;
  // Lets time pass until t (virtual time jumps; real time sleeps).
  virtual void PassUntil(double t) = 0;
};

}  // namespace plenk
