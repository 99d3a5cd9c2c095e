#pragma once
// plenk-update history: the runs a store keeps, as a table, CSV or JSON, or per firmware.

#include <functional>
#include <ostream>
#include <string>

#include "record/RunRecord.h"

namespace plenk {

struct HistoryQuery {
  std::string store;  // as --record takes it
  HistoryFilter filter;
  bool json = false, csv = false, stats = false;
  bool pages = false;  // each run's pages too
  // Asked as the runs are read and written: nonzero when a stop was asked for, the exit
  // status it ends with.
  std::function<int()> stopped;
};

// Writes to out; a store that cannot be read is said on err. Gives the exit status.
int ShowHistory(const HistoryQuery& query, std::ostream& out, std::ostream& err);

// The "record" field of a port's JSON object: {"id":"17"}, or {"id":null,"not_kept":"why"},
// with "spooled":"FILE" when it waits in the spool.
std::string RecordJsonValue(const std::string& id, const std::string& whyNot,
                            const std::string& spooled = {});

}  // namespace plenk
