/*
 * Binds the bench options to a StationOptions through CLI11, which writes into it during the
 * parse, so that object must outlive the parser's use of it. The refusal check then takes the
 * filled Invocation, tests its words in a fixed order and returns the first objection.
 */
#include "cli/StationOptions.h"

#include <CLI/CLI.hpp>

#include "cli/Arguments.h"

namespace plenk {

void AddStationOptions(CLI::App& command, StationOptions& options) {
  // PositiveNumber turns down 0, so a count of 0 can only mean the option was not given.
  command.add_option("--count", options.count, "end after N boards (a batch); default: a stop")
      ->type_name("N")
      ->check(CLI::PositiveNumber)
      ->group("Options");
  command.add_flag("--quiet-bell", options.quietBell, "no bell on a failed board")
      ->group("Options");
}

std::string StationRefusal(const Invocation& inv, const std::string& trace,
                           const std::vector<std::string>& ports) {
  if (inv.command != Command::Station) return {};
  // Each board's backup would need a name of its own and a way back for that board alone.
  if (!inv.pages.backup.empty())
    return "station refuses --backup: a bench flashes boards, it keeps no copy of each";
  if (inv.pages.dryRun) return "station flashes; a dry run is flash -n";
  if (inv.file == "-")
    return "station reads its file once before the first board; give the file's name, not -";
  // The station loop puts the board's number in place of {board} before each run; without it,
  // every board would be given the same name.
  if (!trace.empty() && trace.find("{board}") == std::string::npos)
    return "station's --trace is one file per board: put {board} in its name";
  if (!trace.empty() && ports.size() > 1 && trace.find("{port}") == std::string::npos)
    return "with several ports, station's --trace needs {port} and {board} in its name";
  for (const auto& port : ports)
    if (port.rfind("replay:", 0) == 0)
      return "a replay: port replays one past run, and station waits for board after board";
  return {};
}

}  // namespace plenk
