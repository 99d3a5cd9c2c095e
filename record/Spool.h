#pragma once
// Records a store could not take in time wait here, in the owner's own folder beside the
// default store, one file each, until a command or history reaches that store again.

#include <chrono>
#include <string>
#include <vector>

#include "record/RunRecord.h"

namespace plenk {

// $XDG_STATE_HOME/plenk-update/spool (or ~/.local/state/...); empty when neither is known.
std::string SpoolFolder();

// Writes the record for the store target names; gives the file. Throws RecordError.
std::string SpoolRecord(const std::string& target, const RunRecord& record);

// The files of the records waiting for target, oldest first.
std::vector<std::string> SpooledFor(const std::string& target);

// Adds what waits for target to its store, each record once (also when two commands drain
// at once, or a record reached the store after its command stopped waiting), until deadline
// or the store refuses. Gives how many were added; setAside, when given, how many entries
// were found to be no record and set aside.
unsigned DrainSpool(const std::string& target, RecordStore& store,
                    std::chrono::steady_clock::time_point deadline, unsigned* setAside = nullptr);

// The entries set aside for target (FILE.unreadable), which no drain takes.
std::vector<std::string> SetAsideFor(const std::string& target);

// The line that says how many entries were set aside for target and where; empty for none.
std::string SetAsideLine(const std::string& target, std::size_t count);

}  // namespace plenk
