#pragma once
// flash, verify, read and erase: the command on each of its ports, from the reading of its
// file to its exit status.

#include <ostream>

#include "cli/Arguments.h"
#include "cli/Console.h"

namespace plenk::cli {

// --json's objects go to out; the file "-" is read from standard input.
int RunProcedure(const Invocation& inv, Console& console, std::ostream& out);

}  // namespace plenk::cli
