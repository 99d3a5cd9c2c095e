// flash: the file laid over the device's pages, each page written and checked once, in
// address order; with --backup the pages it will write are first read into a file.

#include "cli/PageCommand.h"

namespace plenk {

namespace {

bool OneStretch(const std::vector<unsigned>& pages) {
  for (std::size_t i = 1; i < pages.size(); ++i)
    if (pages[i] != pages[i - 1] + PageSize) return false;
  return true;
}

}  // namespace

RunResult RunFlashCommand(CommandContext& c) {
  const FileImage& file = *c.file;
  const PageOptions& o = c.inv.pages;
  LogRows rows(file, c.log, false);
  WalkOptions walk = WalkOptionsFor(c);
  walk.pageDone = [&rows](const PageOutcome& page) {
    if (page.what == PageOutcome::What::Written || page.what == PageOutcome::What::Unchanged)
      rows.UpTo(page.base, *page.device);
  };
  const std::vector<unsigned> pages = FilePages(file, WalkMode::Flash);
  const std::string& backupName = c.files.backup;
  if (!o.backup.empty()) {
    walk.backupPages = o.backupAll ? PageSpan(0, BootAreaStart - 1) : pages;
    walk.backup = [&walk, &backupName](const DeviceBytes& device) -> std::string {
      const FileFormat format = OutputFormat(backupName, "");
      if (format == FileFormat::Bin && !OneStretch(walk.backupPages))
        return "a raw binary backup needs pages in one stretch; give it a .hex or .srec name, "
               "or add --backup-all";
      return WriteFileWhole(backupName, DeviceText(format, device, walk.backupPages, 16));
    };
  }
  const WalkResult result = WalkPages(c.boot, WalkMode::Flash, file, pages, walk);
  if (result.result == RunResult::BootError) {
    c.log.LogStatus(BootErrorText);
    return result.result;
  }
  if (!result.backupProblem.empty()) {
    c.notes.push_back("backup to " + backupName + " failed: " + result.backupProblem +
                      "; nothing was written to the device");
    c.exitStatus = CannotWriteExit;
    c.log.LogResult(FlashErrorText);
    return RunResult::Failed;
  }
  if (result.backedUp)
    c.notes.push_back("the device's pages as they were are in " + backupName +
                      " (flash it to go back)");
  if (result.result == RunResult::Ok) rows.Rest(result.device);
  c.log.LogResult(result.result == RunResult::Ok ? FlashOkText : FlashErrorText);
  return result.result;
}

}  // namespace plenk
