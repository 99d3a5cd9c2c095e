#pragma once
// A clock whose time moves only when someone waits: WaitMs, SleepMs and a read that finds no
// byte advance it at once, so a silent device's 20-second exchange runs in microseconds.

#include "RSCOM/Clock.h"
#include "sim/SimTime.h"

namespace plenk {

class VirtualClock : public Clock, public SimTime {
 public:
  void StartClock() override { base_ = now_; }
  double ClockMs() override { return now_ - base_; }
  void WaitMs(double ms) override {
    if (ms > 0) now_ += ms;
    busyMs_ += ms > 0 ? ms : 0;
  }
  void SleepMs(unsigned ms) override {
    now_ += ms;
    sleptMs_ += ms;
  }

  double NowMs() override { return now_; }
  void PassUntil(double t) override {
    if (t > now_) now_ = t;
  }

  // Totals since construction, for tests that check the pauses.
  double BusyMs() const { return busyMs_; }
  double SleptMs() const { return sleptMs_; }

 private:
  double now_ = 0;
  double base_ = 0;
  double busyMs_ = 0;
  double sleptMs_ = 0;
};

// Real time for the simulated device behind the built-in port.
class RealSimTime : public SimTime {
 public:
  double NowMs() override;
  void PassUntil(double t) override;
};

}  // namespace plenk
