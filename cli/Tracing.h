#pragma once
// The command line's traces: where each port's trace goes, what its header says of the run,
// and whether a replayed trace was made by the run that replays it.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RSCOM/TracingPort.h"
#include "cli/Arguments.h"
#include "sim/TraceFile.h"

namespace plenk {

// Where a port's trace goes: {port} in the name stands for the port; a folder gets a file per
// port named for it. A name another port of the command already has gets "-2", "-3", ...
// before its extension: two ports never share a trace.
std::string TracePath(const std::string& trace, const std::string& port,
                      std::set<std::string>& taken);

// The header of a port's trace: the program, the command as run, what it reads or writes
// (by file name without its folder), and the port by its kind (by its device, and this
// machine, with --trace-host).
std::vector<std::pair<std::string, std::string>> TraceHeader(const Invocation& inv,
                                                              const std::string& port,
                                                              const std::string& device,
                                                              const std::string& fileSha256);

// The names a port goes by in messages: as given, its file (sim:FILE, replay:FILE) and that
// file's folder, its path as the system resolves it, a network port's station; empty ones left
// out.
std::vector<std::string> NamesOfPort(const std::string& port);

// What a trace's marks and errors must not name without --trace-host, since the outside text
// they copy (a port's problem, a unit's record, a store's answer) may hold it: the ports' names
// (as NamesOfPort), this machine, its user, the home folder.
void KeepNamesOut(TracingPort& line, const std::vector<std::string>& ports);

// What differs between a replayed trace's run and this one (its command; the file by its
// SHA-256), said before the replay departs; empty when they agree.
std::string ReplayMismatch(const Trace& trace, const Invocation& inv,
                           const std::string& fileSha256);

}  // namespace plenk
