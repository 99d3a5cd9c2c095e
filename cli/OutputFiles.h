#pragma once
// The files a command writes beside the device (read's OUT, the backup, the trace, a simulated
// device's flash), named for each port and checked before any device is touched: none of them
// is one of the files the command reads, none is another's, and each can be replaced whole.

#include <string>
#include <vector>

#include "cli/Arguments.h"

namespace plenk {

// One port's output files; empty where the command writes none.
struct PortFiles {
  std::string out;     // read: OUT with {port} filled in (in --out-dir when given); "-" stdout
  std::string backup;  // flash --backup
  std::string trace;   // --trace
  // read: what was written to out, once written whole (its size, -1 before, and SHA-256)
  long long outSize = -1;
  std::string outSha256;
};

struct FilePlan {
  std::vector<PortFiles> ports;  // in the order of the ports given
  std::string problem;           // why the command cannot run; empty when it can
  int status = 0;                // with a problem: the exit status
};

// The device a port name stands for, with --com1 .. --com4 applied.
std::string DeviceForPort(const Invocation& inv, const std::string& port);
// Names and checks every port's output files. store: where the run records go (a file, or a
// database's address), empty when records are off.
FilePlan PlanFiles(const Invocation& inv, const std::vector<std::string>& ports,
                   const std::string& store);

// Whether two names are one file: the same device and inode (links followed) when both
// exist, else the same path once made absolute and normal.
bool SameFile(const std::string& a, const std::string& b);
// name with {port} replaced by the port made safe for a file name.
std::string NameForPort(const std::string& name, const std::string& port);
// Empty when WriteFileWhole can replace name (it is a regular file or a FIFO, or it does not
// exist and its folder takes a new file); else why not. Nothing is changed.
std::string CheckOutputFile(const std::string& name);
// Writes text to a temporary file beside name, flushes it and renames it over name: name
// never holds part of a file. A link is followed (its target is replaced, the link stays), an
// existing file keeps its permissions, a FIFO is written through. Empty, or why it failed
// (nothing under name changed then).
std::string WriteFileWhole(const std::string& name, const std::string& text);

}  // namespace plenk
