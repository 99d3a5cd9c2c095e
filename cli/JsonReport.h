#pragma once
// --json: one object per port on standard output once every run has ended, or one for the
// command when it ended before any port was reached.

#include <string>

#include "cli/Arguments.h"
#include "cli/PortRun.h"

namespace plenk::cli {

// record: the record's JSON value; earlyResult: the result when no port was reached.
std::string Json(const Invocation& inv, const PortRun* r, int exit, const std::string& problem,
                 double seconds, const std::string& port, const std::string& record,
                 const std::string& earlyResult = {});
std::string Json(const PortRun& r, const Invocation& inv);

}  // namespace plenk::cli
