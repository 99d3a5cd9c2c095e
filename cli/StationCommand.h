#pragma once
// station: a bench that flashes every board put on its ports, hands-free. Each port waits for
// a board, flashes it through the same run as flash, says PASS or FAIL, and waits until the
// board is gone before it takes the next.

#include <ostream>

#include "cli/Arguments.h"
#include "cli/Console.h"

namespace plenk::cli {

// colour: standard output is a terminal. The exit status is 0 when every board passed.
int RunStation(const Invocation& inv, Console& console, std::ostream& out, bool colour);

}  // namespace plenk::cli
