#include "cli/EarlyEnd.h"

#include "RSCOM/StopRequest.h"
#include "cli/CommandLine.h"
#include "cli/JsonReport.h"
#include "cli/RecordOfRun.h"
#include "cli/Recording.h"
#include "record/History.h"

namespace plenk::cli {

int EarlyEnd::operator()(const std::string& problem, int status) const {
  console.Err(problem);
  // A file refused, or a unit's pool or its store that cannot give a number: the result line
  // says it as --json and the record do.
  if (status == exit_code::BadFile || status == exit_code::NotRecorded)
    console.Result(ErrorTextFor(inv), !inv.json);
  const double seconds = Seconds(WallClock::now() - began).count();
  // The result as standard output, the record and --json all say it.
  const std::string result = status == exit_code::Usage ? std::string()
                             : status > 128             ? std::string("interrupted")
                                                        : ErrorTextFor(inv);
  const auto print = [&](const std::string& port, const std::string& recordValue) {
    if (!inv.json) return;
    out << Json(inv, nullptr, status, problem, seconds, port, recordValue, result) << '\n'
        << std::flush;
    if (!out) out.clear();
  };
  if (status == exit_code::Usage) {
    print("", RecordJsonValue("", "the command ended before any run"));
    return status;
  }
  std::vector<RunRecord> records;
  for (const auto& port : ports) {
    RunRecord rec = CommonRecord(inv, record);
    rec.started = UtcIso(startedUtc);
    rec.ended = UtcIso(std::chrono::system_clock::now());
    rec.port = port;
    rec.result = result;
    rec.exitStatus = status;
    if (status > 128) rec.signal = ProcessStop().Signal();
    rec.problem = problem;
    rec.seconds = seconds;
    records.push_back(rec);
  }
  const std::vector<KeptRecord> kept = KeepRecords(record.plan, records);
  if (const std::string aside = SetAsideNote(record.plan, kept); !aside.empty())
    console.Err("plenk-update: " + aside);
  int worst = status;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string prefix = ports.size() > 1 ? OneLine(ports[i]) + " | " : "";
    // A stop that came before the record was kept is this port's end, as its record says.
    if (kept[i].stopped)
      console.Err(prefix + InterruptedBy(ProcessStop().Signal()) + " before its record was kept");
    const std::string notKept = NotKeptLine(record.plan, kept[i]);
    if (!notKept.empty()) console.Err(prefix + notKept);
    worst = std::max(worst, records[i].exitStatus);
    if (!inv.json) continue;
    out << Json(inv, nullptr, records[i].exitStatus, records[i].problem, seconds, ports[i],
                RecordJsonValue(kept[i].id, kept[i].whyNot, kept[i].spooled), records[i].result)
        << '\n'
        << std::flush;
    if (!out) out.clear();
  }
  return worst;
}

}  // namespace plenk::cli
