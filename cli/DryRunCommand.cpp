// flash --dry-run: the pages the file reaches read and compared with the file laid over
// them; which would change, and how many bytes each. Nothing is written.

#include "cli/PageCommand.h"

namespace plenk {

RunResult RunDryRunCommand(CommandContext& c) {
  // The command needs a file: c.file is dereferenced without a check.
  const FileImage& file = *c.file;
  const std::string prefix = c.several ? OneLine(c.port) + " | " : "";
  const bool lines = !c.inv.quiet && !c.inv.json;
  unsigned changing = 0, unreadable = 0, bytes = 0;
  WalkOptions walk = WalkOptionsFor(c);
  // Runs inside WalkPages and counts into the locals above, so the totals are complete only once
  // the walk has returned. Two pages differing in 3 and 1 bytes give changing 2 and bytes 4.
  walk.pageDone = [&](const PageOutcome& page) {
    if (page.what == PageOutcome::What::Unreadable) {
      ++unreadable;
      if (lines) c.console.Out(prefix + AddressText(page.base) + "  did not read whole");
    } else if (page.differing > 0) {
      ++changing;
      bytes += page.differing;
      if (lines)
        c.console.Out(prefix + AddressText(page.base) + "  " + std::to_string(page.differing) +
                      (page.differing == 1 ? " byte would change" : " bytes would change"));
    }
  };
  walk.beforeWritePages = c.beforeFirstWritePages;
  walk.beforeWrite = c.beforeFirstWrite;
  const WalkResult result =
      WalkPages(c.boot, WalkMode::DryRun, file, FilePages(file, WalkMode::DryRun), walk);
  if (result.result == RunResult::BootError) {
    c.log.LogStatus(BootErrorText);
    return result.result;
  }
  // Looked at before the general failure below, so that its own reason becomes the note.
  if (!result.beforeWriteProblem.empty()) {
    c.notes.push_back(result.beforeWriteProblem);
    c.log.LogResult(DryRunErrorText);
    return RunResult::Failed;
  }
  // A walk that did not end Ok gives no count of changes: pages that could not be compared would
  // make it too low. With unreadable at 0 this adds no note of its own.
  if (result.result != RunResult::Ok) {
    if (unreadable > 0)
      c.notes.push_back(std::to_string(unreadable) + (unreadable == 1 ? " page" : " pages") +
                        " did not read whole, or not the same twice, in " +
                        std::to_string(PageReads) + " reads, so the dry run cannot say what a flash would change there");
    c.log.LogResult(DryRunErrorText);
    return result.result;
  }
  const std::string nothing = "; nothing was written";
  if (changing == 0) {
    c.log.LogResult("Dry run: the device already holds the file" + nothing);
    return RunResult::Ok;
  }
  c.log.LogResult("Dry run: " + std::to_string(changing) + (changing == 1 ? " page" : " pages") +
                  " would change (" + std::to_string(bytes) + (bytes == 1 ? " byte)" : " bytes)") +
                  nothing);
  // With the exit-code option, pages that would change end the run as Failed although the dry run
  // itself worked, so a script can tell this from a device that already holds the file, which
  // returned Ok above.
  return c.inv.pages.exitCode ? RunResult::Failed : RunResult::Ok;
}

}  // namespace plenk
