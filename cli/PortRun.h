#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "RSCOM/FileLock.h"
#include "cli/CommandLine.h"
#include "cli/ConsoleLog.h"
#include "cli/OutputFiles.h"
#include "cli/Recording.h"
#include "cli/RunParts.h"
#include "cli/SerialsCommand.h"
#include "procedures/Procedures.h"
#include "record/RunRecord.h"
#include "shell/PortSetup.h"

namespace plenk::cli {

// One port's run: its own station (port, clock, image, boot loader), log and report.
struct PortRun {
  std::string port;
  // The port's name as a message shows it: a sim file's name could otherwise fake a line.
  std::string Named() const { return OneLine(port); }
  std::unique_ptr<Station> station;
  std::unique_ptr<ConsoleLog> log;
  std::unique_ptr<std::ofstream> logFile;
  std::unique_ptr<FileLock> simLock;  // sim:FILE: held from the load of its flash to the save
  std::string saveProblem;            // sim:FILE: why its flash could not be saved
  bool stopAsked = false;  // a stop came while the run ended for another reason (a silent device)
  RunReport report;
  RunReport shown;  // the report as the progress line last saw it
  RunResult result = RunResult::Failed;
  bool opened = false;
  int exit = exit_code::RunFailed;
  double seconds = 0;
  std::string problem;  // the port's own
  std::string note;     // what the operator is told after the run
  std::string told;     // also told after the run, but no problem (what a read wrote)
  WallClock::time_point started;
  std::chrono::system_clock::time_point startedUtc;
  std::string device;    // what the port stood for
  PortIdentity identity;
  PortFiles files;       // what the command writes for this port
  RunRecord toKeep;  // made when the run ends, kept with the other ports' records
  KeptRecord record;
  std::string trace;      // where its trace goes; empty without --trace
  std::string traceLost;  // why its trace could not be written whole
  std::unique_ptr<FileLock> traceLock;  // held while the trace is written
  std::optional<UnitShown> unit;  // --serial: the number taken (flash), next (dry run) or read (verify)
  bool unitGiven = false;         // the pool gave it to a unit (a dry run's is only the next)
};

// What the run's record needs beside the run itself.
struct RecordContext {
  RecordPlan plan;
  std::string sha256;
  long long fileSize = -1;
};

}  // namespace plenk::cli
