#include "cli/JsonReport.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/PageCommand.h"
#include "cli/RecordOfRun.h"
#include "record/History.h"

namespace plenk::cli {

// One JSON object: a port's, or with run null the command's when no port was reached (result
// null, problem the reason). The same keys either way.
std::string Json(const Invocation& inv, const PortRun* r, int exit, const std::string& problem,
                 double seconds, const std::string& port, const std::string& record,
                 const std::string& earlyResult) {
  const RunReport report = r != nullptr ? r->report : RunReport{};
  nlohmann::ordered_json o;
  o["result"] = r != nullptr             ? nlohmann::ordered_json(ResultName(*r))
                : !earlyResult.empty() ? nlohmann::ordered_json(earlyResult)
                                       : nullptr;
  o["exit"] = exit;
  o["command"] = CommandName(inv);
  o["port"] = port.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(port);
  o["file"] = inv.file;
  o["pages_total"] = report.pagesTotal;
  o["pages_done"] = report.pagesDone;
  o["pages_written"] = report.pagesWritten;
  o["pages_failed"] = report.pagesFailed;
  o["pages_unchanged"] = report.pagesUnchanged;
  o["retries"] = report.retries;
  o["bytes_skipped"] = report.bootArea.count + report.pastDevice.count;
  o["bytes_differing"] = report.bytesDiffering;
  o["device_silent"] = report.deviceSilent;
  o["interrupted"] =
      r != nullptr ? r->result == RunResult::Interrupted || r->stopAsked : exit > 128;
  o["problem"] = problem;
  o["seconds"] = std::round(seconds * 1000) / 1000;
  o["record"] = nlohmann::ordered_json::parse(record);
  // The unit's number: taken (flash), the next one (dry run), or read back (verify); given says
  // whether the pool gave it to a unit.
  o["unit"] = nullptr;
  if (r != nullptr && r->unit)
    o["unit"] = {{"pool", r->unit->pool}, {"number", r->unit->Text()}, {"given", r->unitGiven}};
  // Whether the run's trace is whole, as the record says whether it was kept.
  o["trace"] = nullptr;
  if (r != nullptr && !r->trace.empty()) {
    o["trace"] = {{"file", r->trace}, {"kept", r->traceLost.empty()}};
    if (!r->traceLost.empty()) o["trace"]["why"] = r->traceLost;
  }
  // Names come as the system gives them: bytes that are no UTF-8 become U+FFFD, so the
  // output is always valid JSON.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Json(const PortRun& r, const Invocation& inv) {
  return Json(inv, &r, r.exit, ProblemText(r), r.seconds, r.port,
              RecordJsonValue(r.record.id, r.record.whyNot, r.record.spooled));
}

}  // namespace plenk::cli
