#pragma once
// Puts the spin margin at either end of its range, so that a test of a wait can show that the
// wait never ends early however much or little of it is spun.

#include <chrono>
#include <string>

#include "RSCOM/PreciseWaitPosix.h"

namespace plenk::test {

enum class Margin { Least, Most };

inline std::string MarginName(Margin m) { return m == Margin::Least ? "least" : "most"; }

// Sleeps that always wake on time bring the margin down to its floor; sleeps that always wake
// a second late drive it up to its cap.
inline void DriveSpinMargin(Margin m) {
  const auto late = m == Margin::Least ? std::chrono::seconds(0) : std::chrono::seconds(1);
  for (int i = 0; i < 5000; ++i) NoteSleepOvershoot(late);
}

}  // namespace plenk::test
