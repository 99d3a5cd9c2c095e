// verify: the pages the file reaches read in address order and compared with it; what
// differs is said on the error stream, with the first difference.

#include <algorithm>
#include <set>

#include "cli/PageCommand.h"

namespace plenk {

namespace {

// Differing bytes listed one a line with --verbose.
constexpr unsigned VerboseDifferences = 32;

std::string ByteText(std::uint8_t value) { return ByteToHex(value); }

std::string DeviceSide(const DeviceBytes& device, unsigned a) {
  if (a >= DeviceFlashSize) return "none (past its 8 KiB)";
  if (!device.known[a]) return "not read whole";
  return ByteText(device.value[a]);
}

}  // namespace

RunResult RunVerifyCommand(CommandContext& c) {
  const FileImage& file = *c.file;
  LogRows rows(file, c.log, true);
  WalkOptions walk = WalkOptionsFor(c);
  // The extra pages (a unit's number) are read as a read reads them, twice alike, before the
  // file's, and once more among them: the reads must all agree, as a fault of the line that
  // bent two reads alike could name another unit.
  std::vector<unsigned> walked = FilePages(file, WalkMode::Verify);
  for (const unsigned base : c.extraPages)
    if (std::find(walked.begin(), walked.end(), base) == walked.end()) walked.push_back(base);
  std::sort(walked.begin(), walked.end());
  DeviceBytes extra;
  if (!c.extraPages.empty()) {
    walk.beforeWritePages = c.extraPages;
    walk.beforeWrite = [&extra](const DeviceBytes& looked) {
      extra = looked;
      return std::string();
    };
  }
  const WalkResult result = WalkPages(c.boot, WalkMode::Verify, file, walked, walk);
  if (result.result == RunResult::BootError) {
    c.log.LogStatus(BootErrorText);
    return result.result;
  }
  if (result.result == RunResult::Interrupted || (walk.report && walk.report->deviceSilent)) {
    c.log.LogResult(VerifyErrorText);
    return result.result;
  }
  rows.Rest(result.device);
  std::uint64_t bytes = 0;
  std::set<unsigned> pages;
  std::vector<std::string> lines;
  for (unsigned a = 0; a < FileAddressSpace; ++a) {
    if (!file.Has(a)) continue;
    if (a < DeviceFlashSize && result.device.known[a] && result.device.value[a] == file.At(a))
      continue;
    ++bytes;
    pages.insert(PageBase(a));
    if (lines.size() < VerboseDifferences)
      lines.push_back(AddressText(a) + ": device " + DeviceSide(result.device, a) + ", file " +
                      ByteText(file.At(a)));
  }
  bytes += file.BeyondCount();
  if (bytes > 0) {
    std::string summary = std::to_string(bytes) + (bytes == 1 ? " byte differs" : " bytes differ");
    summary += " in " + std::to_string(pages.size()) + (pages.size() == 1 ? " page" : " pages");
    if (!lines.empty()) summary += "; first at " + lines.front();
    c.notes.push_back(summary);
    if (c.inv.verbose) {
      for (const auto& line : lines) c.notes.push_back("  " + line);
      if (bytes > lines.size())
        c.notes.push_back("  (" + std::to_string(bytes - lines.size()) + " more)");
    }
  }
  bool ok = result.result == RunResult::Ok;
  // A read of the file's pages that says otherwise of the number's bytes: which read the line
  // bent is not known, so neither names the unit.
  for (unsigned a = 0; a < DeviceFlashSize; ++a)
    if (extra.known[a] && result.device.known[a] && extra.value[a] != result.device.value[a])
      extra.known.reset(a);
  if (c.checkDevice && !c.checkDevice(extra, c.notes)) ok = false;
  c.log.LogResult(ok ? VerifyOkText : VerifyErrorText);
  return ok ? RunResult::Ok : RunResult::Failed;
}

}  // namespace plenk
