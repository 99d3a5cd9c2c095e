#pragma once
// flash, verify, read and erase: the command on each of its ports, from the reading of its
// file to its exit status.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/OutputFiles.h"
#include "cli/PortRun.h"
#include "cli/RunParts.h"
#include "cli/SerialsCommand.h"
#include "image/FileImage.h"

namespace plenk::cli {

// --json's objects go to out; the file "-" is read from standard input.
int RunProcedure(const Invocation& inv, Console& console, std::ostream& out);

// What the runs need once the words are checked and the file is read: the same for a
// command's ports and for each board of a station.
struct PreparedRuns {
  WallClock::time_point began;
  std::chrono::system_clock::time_point startedUtc;
  RecordContext record;
  FilePlan files;
  std::shared_ptr<const FileImage> image;
  std::unique_ptr<UnitNumbers> units;  // --serial
  std::unique_ptr<UnitGuard> guard;    // erase, flash --erase: the units' numbers they keep
  unsigned pagesTotal = 0;
};

// Plans the files, reads and checks the file, asks the pool: empty when the runs may begin,
// else the command has ended (said, recorded, --json) with that exit status.
std::optional<int> PrepareRuns(const Invocation& inv, Console& console, std::ostream& out,
                               const std::vector<std::string>& ports, PreparedRuns& prepared);

// The runs on ports, their records and units settled, --json or the table of several ports:
// the command's exit status. done, when given, gets the ports' runs.
int RunOnPorts(const Invocation& inv, Console& console, std::ostream& out, PreparedRuns& prepared,
               const std::vector<std::string>& ports, const FilePlan& files,
               std::vector<PortRun>* done = nullptr, bool namePorts = false);

}  // namespace plenk::cli
