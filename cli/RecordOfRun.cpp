#include "cli/RecordOfRun.h"

#include <algorithm>
#include <chrono>

#include "cli/PageCommand.h"
#include "cli/Recording.h"
#include "cli/RunParts.h"

namespace plenk::cli {

// The result line the run's log ended with, as standard output and the log file show it; an
// interruption is said by its own fields (interrupted, signal, exit), not by another result.
std::string ResultName(const PortRun& run) {
  if (!run.opened) return "port did not open";
  const std::string& last = run.log->LastResult();
  if (!last.empty()) return last;
  return run.result == RunResult::Interrupted ? "interrupted" : "error";
}

// The problem of a run as every output says it: the port's own, the simulated flash's save,
// a device that fell silent, or what the operator was told after the run (a verify's
// differing bytes).
std::string ProblemText(const PortRun& run) {
  if (!run.problem.empty()) return run.problem;
  if (!run.saveProblem.empty()) return run.saveProblem;
  if (run.report.deviceSilent) return SilentText(run.report);
  if (run.result == RunResult::BootError) return BootErrorText(run.port, run.device);
  return NoteLines(run, "; ");
}

std::string NoteLines(const PortRun& run, const std::string& separator) {
  const std::string prefix = run.Named() + " | ";
  std::string lines;
  std::size_t start = 0;
  while (start <= run.note.size()) {
    const std::size_t end = std::min(run.note.find('\n', start), run.note.size());
    std::string line = run.note.substr(start, end - start);
    if (start > 0 && line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    if (!line.empty()) lines += (lines.empty() ? "" : separator) + line;
    start = end + 1;
  }
  return lines;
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
  if (inv.command == Command::Read && run.files.outSize >= 0) {
    rec.file = run.files.out;
    rec.fileSize = run.files.outSize;
    rec.sha256 = run.files.outSha256;
  }
  rec.result = ResultName(run);
  rec.exitStatus = run.exit;
  // A stop that came while the run ended otherwise (a silent device) is its signal too.
  rec.signal = r.stopSignal != 0 || !run.stopAsked ? r.stopSignal : std::max(0, ProcessStop().Signal());
  rec.problem = ProblemText(run);
  rec.seconds = run.seconds;
  rec.pages = r.pages;
  return rec;
}

}  // namespace plenk::cli
