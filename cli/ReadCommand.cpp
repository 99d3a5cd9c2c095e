// read: the device's pages, each read until two reads agree, into OUT, which is replaced only
// once the whole read succeeded.

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cli/PageCommand.h"

namespace plenk {

RunResult RunReadCommand(CommandContext& c) {
  const PageOptions& o = c.inv.pages;
  const std::vector<unsigned> pages = PageSpan(o.first, o.last);
  const FileImage nothing;
  const WalkResult result = WalkPages(c.boot, WalkMode::Read, nothing, pages, WalkOptionsFor(c));
  if (result.result == RunResult::BootError) {
    c.log.LogStatus(BootErrorText);
    return result.result;
  }
  const bool toStdout = o.out == "-";
  const std::string name = toStdout ? std::string("standard output") : c.files.out;
  if (result.result != RunResult::Ok) {
    if (result.unreadable)
      c.notes.push_back("page " + AddressText(result.firstUnreadable) +
                        " never read the same twice in " + std::to_string(PageReads) +
                        " reads; nothing was written to " + name);
    c.log.LogResult(ReadErrorText);
    return result.result;
  }
  if (toStdout) {
    // The stream turns line ends into the platform's own where it does.
    const int error = c.console.Data(
        DeviceText(OutputFormat("", o.format), result.device, pages, o.recordBytes, "\n"));
    // A reader that went away (a closed pipe) chose to stop reading, as for every other line;
    // a full disk or a size limit leaves a copy cut short, which is the read's failure.
    if (error != 0 && error != EPIPE) {
      c.notes.push_back("cannot write standard output: " +
                        std::generic_category().message(error) + "; what it holds is cut short");
      c.exitStatus = CannotWriteExit;
      c.log.LogResult(ReadErrorText);
      return RunResult::Failed;
    }
  } else {
    const std::string problem = WriteFileWhole(
        name, DeviceText(OutputFormat(name, o.format), result.device, pages, o.recordBytes));
    if (!problem.empty()) {
      c.notes.push_back(problem);
      c.exitStatus = CannotWriteExit;
      c.log.LogResult(ReadErrorText);
      return RunResult::Failed;
    }
    c.notes.push_back(std::to_string(pages.size()) + (pages.size() == 1 ? " page (" : " pages (") + AddressText(o.first) + "–" +
                      AddressText(o.last) + ") read into " + name);
  }
  c.log.LogResult(ReadOkText);
  return RunResult::Ok;
}

}  // namespace plenk
