#pragma once
// What the POSIX waits share beyond PreciseWait.h: the serial backend sleeps in poll rather
// than in WaitUntil, and needs the same low timer slack and the same spin margin.

#include <chrono>

namespace plenk {

// Asks the kernel to wake this thread's timed sleeps on time instead of up to 50 µs late so
// that they can be merged with other wake-ups. Once per thread; later calls cost nothing.
void LowerTimerSlack();

// Tells the spin margin how late a sleep that was due to end at some moment actually woke.
void NoteSleepOvershoot(std::chrono::steady_clock::duration late);

}  // namespace plenk
