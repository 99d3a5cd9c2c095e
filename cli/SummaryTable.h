#pragma once
// With several ports and no --json: after them all, one line per port saying how its run ended.

#include <vector>

#include "cli/Console.h"
#include "cli/PortRun.h"

namespace plenk::cli {

// read: its "pages" are the pages read; every other command's the pages written.
void PrintTable(Console& console, const std::vector<PortRun>& runs, bool units, bool read);

}  // namespace plenk::cli
