// read: the device's pages, each read until two reads agree, into OUT, which is replaced only
// once the whole read succeeded.

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cli/PageCommand.h"
#include "image/Sha256.h"

namespace plenk {

namespace {

// The record of a read names what it wrote: its size and SHA-256, as a flash's names its file.
void Written(PortFiles& files, const std::string& text) {
  files.outSize = static_cast<long long>(text.size());
  files.outSha256 = Sha256Hex(text);
}

}  // namespace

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
    const std::string text =
        DeviceText(OutputFormat("", o.format), result.device, pages, o.recordBytes, "\n");
    const int error = c.console.Data(text);
    if (error == 0) Written(c.files, text);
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
    const std::string text =
        DeviceText(OutputFormat(name, o.format), result.device, pages, o.recordBytes);
    const std::string problem = WriteFileWhole(name, text);
    if (!problem.empty()) {
      c.notes.push_back(problem);
      c.exitStatus = CannotWriteExit;
      c.log.LogResult(ReadErrorText);
      return RunResult::Failed;
    }
    Written(c.files, text);
    c.said.push_back(std::to_string(pages.size()) + (pages.size() == 1 ? " page (" : " pages (") + AddressText(o.first) + "–" +
                      AddressText(o.last) + ") read into " + name);
  }
  c.log.LogResult(ReadOkText);
  return RunResult::Ok;
}

}  // namespace plenk
