#include "cli/RecordOfRun.h"

#include <chrono>

#include "cli/PageCommand.h"
#include "cli/Recording.h"
#include "cli/RunParts.h"

namespace plenk::cli {

std::string ResultName(const PortRun& run) {
  if (!run.opened) return "port did not open";
  if (run.result == RunResult::Interrupted) return "interrupted";
  const std::string& last = run.log->LastResult();
  return last.empty() ? "error" : last;
}

// The problem of a run as every output says it: the port's own, the simulated flash's save,
// a device that fell silent, or what the operator was told after the run (a verify's
// differing bytes).
std::string ProblemText(const PortRun& run) {
  if (!run.problem.empty()) return run.problem;
  if (!run.saveProblem.empty()) return run.saveProblem;
  if (run.report.deviceSilent) return SilentText(run.report);
  if (run.result == RunResult::BootError) return BootErrorText(run.port, run.device);
  return run.note;
}

// The parts every record of this command shares: who, where, what file.
RunRecord CommonRecord(const Invocation& inv, const RecordContext& context) {
  RunRecord rec;
  rec.host = ThisHost();
  rec.user = ThisUser();
  rec.version = PLENK_VERSION;
  rec.command = CommandName(inv);  // "flash", "dry run", "verify", "read", "erase"
  rec.options = CommandText(inv.words);
  // read's file is the one it writes; erase names none.
  rec.file = inv.command == Command::Read ? inv.pages.out : inv.file;
  rec.fileSize = context.fileSize;
  rec.sha256 = context.sha256;
  return rec;
}

RunRecord MakeRecord(const PortRun& run, const Invocation& inv, const RecordContext& context) {
  RunRecord rec = CommonRecord(inv, context);
  const RunReport& r = run.report;
  rec.started = UtcIso(run.startedUtc);
  rec.ended = UtcIso(std::chrono::system_clock::now());
  rec.port = run.port;
  rec.portResolved = run.device;
  rec.usbId = run.identity.usbId;
  rec.serial = run.identity.serial;
  rec.byId = run.identity.byId;
  rec.pagesTotal = r.pagesTotal;
  rec.pagesWritten = r.pagesWritten;
  rec.pagesUnchanged = r.pagesUnchanged;
  rec.pagesFailed = r.pagesFailed;
  rec.retries = r.retries;
  rec.bytesSkipped = r.bootArea.count + r.pastDevice.count;
  if (r.bootArea.count > 0) rec.skippedWhy = Skipped(r.bootArea, "in the boot loader's area");
  if (r.pastDevice.count > 0)
    rec.skippedWhy += (rec.skippedWhy.empty() ? "" : "; ") +
                      Skipped(r.pastDevice, "past the device's 8 KiB");
  rec.bytesDiffering = r.bytesDiffering;
  rec.result = ResultName(run);
  rec.exitStatus = run.exit;
  rec.signal = r.stopSignal;
  rec.problem = ProblemText(run);
  rec.seconds = run.seconds;
  rec.pages = r.pages;
  return rec;
}

}  // namespace plenk::cli
