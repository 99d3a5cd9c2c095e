#include "cli/CommandLine.h"

#include <string>
#include <vector>

#include "RSCOM/PortList.h"
#include "RSCOM/StopRequest.h"
#include "shell/Entry.h"
#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/SerialsCommand.h"
#include "cli/RunProcedure.h"
#include "cli/StationCommand.h"
#include "record/History.h"

namespace plenk {

namespace {

int ListPorts(Console& console) {
  const std::vector<PortInfo> ports = ListSerialPorts();
  if (ports.empty()) console.Out("no serial devices found");
  for (const PortInfo& p : ports) {
    std::string line = p.device;
    if (!p.description.empty()) line += "  " + p.description;
    if (!p.alias.empty()) line += "  (" + p.alias + ")";
    line += p.accessible ? "  [you may open it]" : "  [" + p.problem + "]";
    console.Out(line);
  }
  return exit_code::Ok;
}

}  // namespace

Dispatch RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        Terminals terminals, bool windowBuilt) {
  const Parsed parsed = ParseArguments(args, out, err);
  if (!parsed.invocation) return {false, parsed.status};
  const Invocation& inv = *parsed.invocation;
  if (inv.command == Command::Window) {
    if (windowBuilt) return {true, 0};
    err << "plenk-update: this build has no window; give a command (plenk-update --help)\n";
    return {false, exit_code::Usage};
  }
  Console console(out, err, terminals.out, terminals.err && !inv.json);
  if (inv.command == Command::Ports) return {false, ListPorts(console)};
  if (inv.command == Command::History) {
    // It only reads: a stop ends it at once, with the status a stop ends any command with.
    HistoryQuery query = inv.history;
    // A write into a pipe nobody reads must not hold a stop off either.
    const StopCutsReads cut;
    query.stopped = [] {
      return ProcessStop().Requested() ? InterruptedExitStatus(ProcessStop().Signal()) : 0;
    };
    return {false, ShowHistory(query, out, err)};
  }
  if (inv.command == Command::Serials) return {false, RunSerials(inv.serials, out, err)};
  if (inv.command == Command::Station) {
    // Boards on several ports at once: no progress line, each board says its own result.
    Console bench(out, err, terminals.out, false);
    return {false, cli::RunStation(inv, bench, out, terminals.out)};
  }
  return {false, cli::RunProcedure(inv, console, out)};
}

}  // namespace plenk
