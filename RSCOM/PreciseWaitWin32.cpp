#include <windows.h>

#include "RSCOM/PreciseWait.h"

namespace plenk {

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A high-resolution waitable timer (Windows 10 1803 on) sleeps to within about half a
// millisecond; older systems and Wine get the ordinary timer with the scheduler's tick
// raised to 1 ms for the life of the process.
class Sleeper {
 public:
  Sleeper() {
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
    highResolution_ = timer_ != nullptr;
    if (!highResolution_) {
      timeBeginPeriod(1);
      timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    }
  }
  ~Sleeper() {
    if (timer_ != nullptr) CloseHandle(timer_);
    if (!highResolution_) timeEndPeriod(1);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  void Sleep(WaitClock::duration d) {
    const auto hundredNs =
        std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(d)
            .count();
    if (hundredNs <= 0) return;
    LARGE_INTEGER due{};
    due.QuadPart = -hundredNs;  // relative
    if (timer_ != nullptr && SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(timer_, INFINITE);
    } else {
      ::Sleep(static_cast<DWORD>(hundredNs / 10000));
    }
  }
  bool HighResolution() const { return highResolution_; }

 private:
  HANDLE timer_ = nullptr;
  bool highResolution_ = false;
};

Sleeper& TheSleeper() {
  thread_local Sleeper sleeper;
  return sleeper;
}

}  // namespace

WaitClock::duration SpinMargin() {
  // Sleeps overshoot by up to a tick: about half a millisecond on the high-resolution timer,
  // up to a millisecond and more on the 1 ms tick.
  return TheSleeper().HighResolution() ? std::chrono::microseconds(1500)
                                       : std::chrono::microseconds(2500);
}

void WaitUntil(WaitClock::time_point deadline) {
  const auto margin = SpinMargin();
  auto now = WaitClock::now();
  if (deadline - now > margin) TheSleeper().Sleep(deadline - now - margin);
  while (WaitClock::now() < deadline) YieldProcessor();
}

}  // namespace plenk
