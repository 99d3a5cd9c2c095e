#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/PortRun.h"
#include "cli/RunParts.h"

namespace plenk::cli {

// The command ends before any port is reached: the reason on standard error. A file refused
// or a stop while it was read is each port's run, on record and with --json one object per
// port (result null); a command that makes no sense is one object for the command.
struct EarlyEnd {
  const Invocation& inv;
  Console& console;
  std::ostream& out;
  const std::vector<std::string>& ports;
  const RecordContext& record;  // read as it ends: the file's size and SHA-256 may be known by then
  WallClock::time_point began;
  std::chrono::system_clock::time_point startedUtc;

  // Says why, keeps each port's record and gives the command's exit status.
  int operator()(const std::string& problem, int status) const;
};

}  // namespace plenk::cli
