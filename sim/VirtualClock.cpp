/*
 * Reads the steady clock as fractional milliseconds and sleeps until a given reading of it.
 */
#include "sim/VirtualClock.h"

#include <chrono>
#include <thread>

namespace plenk {

double RealSimTime::NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void RealSimTime::PassUntil(double t) {
  using namespace std::chrono;
  const double now = NowMs();
  // At now = 100, t = 105 sleeps at least 5 ms; t = 90 returns at once.
  if (t > now) std::this_thread::sleep_for(duration<double, std::milli>(t - now));
}

}  // namespace plenk
