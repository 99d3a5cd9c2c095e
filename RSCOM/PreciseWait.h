#pragma once
// Waiting for a moment on the monotonic clock without spinning a whole processor: the wait
// sleeps until shortly before the deadline and spins only the last stretch, as long as this
// system's sleeps overshoot. One implementation per platform.

#include <chrono>

namespace plenk {

using WaitClock = std::chrono::steady_clock;

// Returns once deadline has passed, never earlier.
void WaitUntil(WaitClock::time_point deadline);

// How long before a deadline the sleep ends and the spin begins.
WaitClock::duration SpinMargin();

}  // namespace plenk
