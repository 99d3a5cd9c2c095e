#pragma once
// Whether the window can be shown at all. Qt aborts the process when its platform finds no
// display; over SSH that is the first thing a person tries, so the program asks first and says
// what to do instead.

#include <string>

namespace plenk {

// Empty when a desktop session answers (or Qt is told to draw elsewhere, as with
// QT_QPA_PLATFORM=offscreen); else why not, as a short clause ("DISPLAY is not set").
std::string WhyNoDesktop();

}  // namespace plenk
