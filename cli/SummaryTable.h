#pragma once
// With several ports and no --json: after them all, one line per port saying how its run ended.

#include <vector>

#include "cli/Console.h"
#include "cli/PortRun.h"

namespace plenk::cli {

void PrintTable(Console& console, const std::vector<PortRun>& runs, bool units);

}  // namespace plenk::cli
