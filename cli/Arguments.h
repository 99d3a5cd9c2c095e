#pragma once
// The command line's words, read with CLI11: what the user asked for, or why the words make
// no sense.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/PageOptions.h"
#include "cli/SerialsCommand.h"
#include "cli/StationOptions.h"
#include "image/UnitSerial.h"
#include "record/History.h"

namespace plenk {

enum class Command { Window, Flash, Verify, Ports, Read, Erase, History, Serials, Station };

struct Invocation {
  Command command = Command::Window;
  std::string file;                // "-": standard input
  std::vector<std::string> ports;  // empty: COM1
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  bool skipUnchanged = false;
  std::string logDir;
  std::string trace;       // --trace FILE: every port event into FILE ({port}: one per port)
  bool traceHost = false;  // the trace names the port's device and this machine
  std::string com[4];  // --com1 .. --com4: what COM1 .. COM4 stand for
  PageOptions pages;   // read, erase, the dry run, the backup, the file formats
  std::string record;  // --record: where the run's record goes
  bool noRecord = false;
  bool recordRequired = false;
  HistoryQuery history;            // the history command's
  std::optional<UnitSerialPlace> serial;  // flash, verify: --serial POOL@ADDRESS:FORMAT
  SerialsQuery serials;                   // the serials command's
  StationOptions station;                 // station's own
  std::vector<std::string> words;  // the command line as given, for the record
};

struct Parsed {
  std::optional<Invocation> invocation;  // empty: nothing to run
  int status = 0;                        // then: 0 after --help or --version, else a usage error
};

// --trace names a folder: an existing one, or a name ending in a slash.
bool IsTraceFolder(const std::string& trace);

// Help and version go to out, usage errors (with the reason) to err.
Parsed ParseArguments(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace plenk
