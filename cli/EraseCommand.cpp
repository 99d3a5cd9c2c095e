// erase: every byte of the span set to 0xFF with the write-and-check; pages that already
// hold only 0xFF are read, not written. Never the boot loader's area.

#include "cli/PageCommand.h"

namespace plenk {

RunResult RunEraseCommand(CommandContext& c) {
  const FileImage nothing;
  WalkOptions walk = WalkOptionsFor(c);
  // A unit's number in the way (a pool's place) is looked at before anything is written.
  walk.beforeWritePages = c.beforeFirstWritePages;
  walk.beforeWrite = c.beforeFirstWrite;
  const WalkResult result =
      WalkPages(c.boot, WalkMode::Erase, nothing, PageSpan(c.inv.pages.first, c.inv.pages.last), walk);
  if (result.result == RunResult::BootError) {
    c.log.LogStatus(BootErrorText);
    return result.result;
  }
  if (!result.beforeWriteProblem.empty()) {
    c.notes.push_back(result.beforeWriteProblem + "; nothing was written to the device");
    c.log.LogResult(EraseErrorText);
    return RunResult::Failed;
  }
  const RunReport& r = *c.run.report;
  if (result.result == RunResult::Failed && r.pagesFailed > 0)
    c.notes.push_back(std::to_string(r.pagesFailed) +
                      (r.pagesFailed == 1 ? " page did" : " pages did") +
                      " not read back as 0xFF; erase the device again");
  c.log.LogResult(result.result == RunResult::Ok ? EraseOkText : EraseErrorText);
  return result.result;
}

}  // namespace plenk
