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
// or the store refuses. Gives how many were added.
unsigned DrainSpool(const std::string& target, RecordStore& store,
                    std::chrono::steady_clock::time_point deadline);

}  // namespace plenk
