#pragma once
// The record of a port's run, and the result and problem that standard error, --json, the
// summary table and the record all say it with.

#include <string>

#include "cli/Arguments.h"
#include "cli/PortRun.h"
#include "record/RunRecord.h"

namespace plenk::cli {

// "port did not open", "interrupted", else the log's last result line ("error" without one).
std::string ResultName(const PortRun& run);
std::string ProblemText(const PortRun& run);
// The run's notes, one after the other with separator between, without the port's name that
// standard error puts before each line when several ports run.
std::string NoteLines(const PortRun& run, const std::string& separator);
RunRecord CommonRecord(const Invocation& inv, const RecordContext& context);
// Made as the run ends, before the records of all ports are kept together.
RunRecord MakeRecord(const PortRun& run, const Invocation& inv, const RecordContext& context);

}  // namespace plenk::cli
