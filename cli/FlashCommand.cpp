// flash: the file laid over the device's pages, each page written and checked once, in
// address order; with --backup the pages it will write are first read into a file. Only a page
// the file covers in part is read before its write, twice alike (or the backup's reads).

#include "cli/PageCommand.h"
#include "cli/Recording.h"
#include "RSCOM/PortMap.h"

namespace plenk {

namespace {

// Expects the page addresses in ascending order. An empty list or a single page counts as one
// stretch; 0, PageSize, 3 * PageSize does not, because the third is not one PageSize after the
// second.
bool OneStretch(const std::vector<unsigned>& pages) {
  for (std::size_t i = 1; i < pages.size(); ++i)
    if (pages[i] != pages[i - 1] + PageSize) return false;
  return true;
}

}  // namespace

// Gives the command line that flashes the backup again through the same port. firstPage is the
// lowest page in the backup and matters only for a raw binary file that does not start at address
// 0.
std::string RollbackCommand(const Invocation& inv, const std::string& port,
                            const std::string& backup, unsigned firstPage) {
  std::vector<std::string> words = {"flash", backup};
  // A raw binary file does not say where it lies.
  if (OutputFormat(backup, "") == FileFormat::Bin && firstPage != 0)
    words.insert(words.end(), {"--offset", AddressText(firstPage)});
  // The table counts from 0 and the port names from 1: COM3 is inv.com[2]. A device given for that
  // port is repeated, since the command would otherwise lose the mapping this run used.
  if (const int n = PortMap::ComNumber(port); n > 0 && !inv.com[n - 1].empty())
    words.insert(words.end(), {"--com" + std::to_string(n), inv.com[n - 1]});
  words.insert(words.end(), {"-p", port});
  return CommandText(words);
}

// Sets up one walk over the pages and then reads its outcome. The checks after it go from ends
// where nothing was written, which return at once, to failures that may come midway, which only
// add a note and fall through to the shared result line.
RunResult RunFlashCommand(CommandContext& c) {
  const FileImage& file = *c.file;
  const PageOptions& o = c.inv.pages;
  LogRows rows(file, c.log, false);
  WalkOptions walk = WalkOptionsFor(c);
  // Rows are shown only for pages known to hold the file's bytes; page.device is dereferenced for
  // these two outcomes alone.
  walk.pageDone = [&rows](const PageOutcome& page) {
    if (page.what == PageOutcome::What::Written || page.what == PageOutcome::What::Unchanged)
      rows.UpTo(page.base, *page.device);
  };
  const std::vector<unsigned> pages = FilePages(file, WalkMode::Flash);
  const std::string& backupName = c.files.backup;
  // --backup-all makes a backup even when the file leads to no page write; otherwise an empty page
  // list means no backup file.
  const bool backup = !o.backup.empty() && (o.backupAll || !pages.empty());
  if (!o.backup.empty() && !backup)
    c.notes.push_back("the flash writes no page, so nothing needed backing up into " + backupName);
  if (backup) {
    walk.backupPages = o.backupAll ? PageSpan(0, BootAreaStart - 1) : pages;
    // Called by the walk with the bytes it read. It holds walk and backupName by reference, so
    // both must live until WalkPages returns. A raw binary file carries no addresses: a gap
    // between pages would be lost and later pages would go back to the wrong place.
    walk.backup = [&walk, &backupName](const DeviceBytes& device) -> std::string {
      const FileFormat format = OutputFormat(backupName, "");
      if (format == FileFormat::Bin && !OneStretch(walk.backupPages))
        return "a raw binary backup needs pages in one stretch; give it a .hex or .srec name, "
               "or add --backup-all";
      return WriteFileWhole(backupName, DeviceText(format, device, walk.backupPages, 16));
    };
  }
  walk.beforeWritePages = c.beforeFirstWritePages;
  walk.beforeWrite = c.beforeFirstWrite;
  const WalkResult result = WalkPages(c.boot, WalkMode::Flash, file, pages, walk);
  if (result.result == RunResult::BootError) {
    c.log.LogStatus(BootErrorText);
    return result.result;
  }
  if (!result.beforeWriteProblem.empty()) {
    c.notes.push_back(result.beforeWriteProblem + "; nothing was written to the device");
    c.log.LogResult(FlashErrorText);
    return RunResult::Failed;
  }
  // No return here or in the next case: pages before this one may already be written, so the note
  // on how to go back must still be reached.
  if (result.lookedOtherwise) {
    c.notes.push_back("page " + AddressText(result.lookedPage) +
                      " read otherwise before it was to be written than when the unit's number "
                      "was looked for there, so the line may have bent one of the reads; the "
                      "page was not written");
    c.failureSaid = true;
  }
  if (result.unreadable) {
    c.notes.push_back("page " + AddressText(result.firstUnreadable) + " never read the same twice in " +
                      std::to_string(PageReads) +
                      " reads, so the device's bytes there that the file does not set are not "
                      "known and it was not written" +
                      (c.run.report != nullptr ? "; " + Unfinished(c.inv, *c.run.report) : ""));
    c.failureSaid = true;
  }
  // Ends the run with the exit status for a file that cannot be written, not the one for a failed
  // flash.
  if (!result.backupProblem.empty()) {
    c.notes.push_back("backup to " + backupName + " failed: " + result.backupProblem +
                      "; nothing was written to the device");
    c.exitStatus = CannotWriteExit;
    c.log.LogResult(FlashErrorText);
    return RunResult::Failed;
  }
  // The way back is no problem of a flash that succeeded: --json and the record keep it out.
  if (result.backedUp)
    (result.result == RunResult::Ok ? c.said : c.notes).push_back("the device's pages as they were are in " + backupName +
                      "; to go back: " +
                      RollbackCommand(c.inv, c.port, backupName, walk.backupPages.front()));
  // After a failure the remaining rows are left out, so the log does not show bytes as if they had
  // been written.
  if (result.result == RunResult::Ok) rows.Rest(result.device);
  c.log.LogResult(result.result == RunResult::Ok ? FlashOkText : FlashErrorText);
  return result.result;
}

}  // namespace plenk
