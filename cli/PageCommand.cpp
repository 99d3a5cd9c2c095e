/*
 * Runs a page command by handing its context to the matching run function, and holds what
 * surrounds such a run: the command's name, its page count and the sentence for a run cut short.
 * LogRows prints the file's rows while pages get done: its constructor sorts them by the last
 * device page each one touches, UpTo prints those now complete, and Rest prints what remains. Both
 * move one shared position forward, so a row is printed once. For a read, OutputFormat picks the
 * format and DeviceText turns the device's bytes into the file's text.
 */
#include "cli/PageCommand.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "image/ImageWriter.h"

namespace plenk {

// Four hex digits, highest first: 0x1A0 gives "0x01A0". Bits above the low 16 are not shown.
std::string AddressText(unsigned value) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += Digits[(value >> shift) & 0xF];
  return text;
}

RunResult RunPageCommand(CommandContext& context) {
  switch (context.inv.command) {
    case Command::Flash:
      return context.inv.pages.dryRun ? RunDryRunCommand(context) : RunFlashCommand(context);
    case Command::Verify:
      return RunVerifyCommand(context);
    case Command::Read:
      return RunReadCommand(context);
    case Command::Erase:
      return RunEraseCommand(context);
    case Command::Window:
    case Command::Ports:
    case Command::History:
    case Command::Serials:
    case Command::Station:  // runs each board as a flash
      break;
  }
  // Reached by the commands that have no page run of their own.
  return RunResult::Failed;
}

std::string CommandName(const Invocation& inv) {
  switch (inv.command) {
    case Command::Flash:
      return inv.pages.dryRun ? "dry run" : "flash";
    case Command::Verify:
      return "verify";
    case Command::Read:
      return "read";
    case Command::Erase:
      return "erase";
    case Command::Window:
    case Command::Ports:
    case Command::History:
    case Command::Serials:
    case Command::Station:  // runs each board as a flash
      break;
  }
  return "";
}

// file must not be null for flash, dry run and verify, which take their pages from it; read and
// erase count from the page range alone and never look at it.
unsigned CommandPages(const Invocation& inv, const FileImage* file) {
  switch (inv.command) {
    case Command::Flash:
      return static_cast<unsigned>(
          FilePages(*file, inv.pages.dryRun ? WalkMode::DryRun : WalkMode::Flash).size());
    case Command::Verify:
      return static_cast<unsigned>(FilePages(*file, WalkMode::Verify).size());
    case Command::Read:
    case Command::Erase:
      return static_cast<unsigned>(PageSpan(inv.pages.first, inv.pages.last).size());
    case Command::Window:
    case Command::Ports:
    case Command::History:
    case Command::Serials:
    case Command::Station:  // runs each board as a flash
      break;
  }
  return 0;
}

std::string Unfinished(const Invocation& inv, const RunReport& r) {
  const std::string written = std::to_string(r.pagesWritten) + " of " +
                              std::to_string(r.pagesTotal) + " pages were written";
  // Only a write that was sent can have changed the device.
  const bool untouched = r.writesSent == 0;
  // The choice rests on writes sent, not on pages written: with one write sent and none counted as
  // written, a flash says "0 of N pages were written" and still asks for a new flash.
  switch (inv.command) {
    case Command::Flash:
      if (inv.pages.dryRun) return "the dry run did not finish and tells nothing";
      if (untouched) return "no page was written, so the device holds what it held before";
      return written + ", so the device needs a new flash";
    case Command::Erase:
      if (untouched) return "no page was written, so the device holds what it held before";
      return written + ", so the device needs a new erase";
    case Command::Read:
      return "the read did not finish, so nothing was written to " +
             (inv.pages.out == "-" ? std::string("standard output") : inv.pages.out);
    case Command::Verify:
    case Command::Window:
    case Command::Ports:
    case Command::History:
    case Command::Serials:
    case Command::Station:  // runs each board as a flash
      break;
  }
  return "the verify did not finish and proves nothing";
}

WalkOptions WalkOptionsFor(const CommandContext& context) {
  WalkOptions walk;
  walk.stop = context.run.stop;
  walk.skipUnchanged = context.run.skipUnchanged;
  walk.report = context.run.report;
  walk.progress = context.run.progress;
  return walk;
}

// ---- Log rows ------------------------------------------------------------------------

LogRows::LogRows(const FileImage& file, RunLog& log, bool verify)
    : file_(file), log_(log), verify_(verify) {
  const auto& rows = file.Rows();
  constexpr unsigned Never = ~0u;  // a row with no byte in the device: printed at the end
  order_.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    unsigned last = Never;
    for (unsigned j = 0; j < rows[i].count; ++j) {
      const std::uint64_t a = Address(rows[i], j);
      if (a < DeviceFlashSize) {
        const unsigned page = PageBase(static_cast<unsigned>(a));
        // Never is the largest unsigned, so a plain max would keep it for good; the first page
        // found has to replace it.
        last = last == Never ? page : std::max(last, page);
      }
    }
    order_.emplace_back(last, i);
  }
  // Stable, so rows that end in the same page keep the file's order.
  std::stable_sort(order_.begin(), order_.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
}

// A row crossing into a second page waits for the later one, when all its device bytes have been
// handled. Pages are expected in rising order: a lower base than before prints nothing new.
void LogRows::UpTo(unsigned base, const DeviceBytes& device) {
  while (next_ < order_.size() && order_[next_].first <= base)
    Print(file_.Rows()[order_[next_++].second], device);
}

void LogRows::Rest(const DeviceBytes& device) {
  while (next_ < order_.size()) Print(file_.Rows()[order_[next_++].second], device);
}

std::uint64_t LogRows::Address(const FileRow& row, unsigned j) const {
  // Added in 64 bits so the sum cannot overflow. In a file that wraps, byte 8 of a row at 0xFFF8
  // lands at address 0.
  const std::uint64_t a = std::uint64_t{row.address} + j;
  return file_.wrapsAt64K ? a % FileAddressSpace : a;
}

void LogRows::Print(const FileRow& row, const DeviceBytes& device) {
  // Bytes past the image's 64 KiB were not kept; the notice after the run counts them.
  if (row.address >= FileAddressSpace) return;
  log_.LogBeginRow(static_cast<std::uint16_t>(row.address));
  for (unsigned j = 0; j < row.count; ++j) {
    const std::uint64_t address = Address(row, j);
    // Clamped rather than cut to 32 bits, which would turn a too-high address into a low,
    // valid-looking one.
    const auto a = static_cast<std::uint32_t>(std::min<std::uint64_t>(address, 0xFFFFFFFFu));
    const std::uint8_t value = file_.At(a);
    // The size test comes first because it guards both lookups by address. A byte that was never
    // read counts as a mismatch, just like one that differs.
    if (verify_ && !(a < DeviceFlashSize && device.known[a] && device.value[a] == value))
      log_.LogAppendMismatch(j + 1);
    else
      log_.LogAppendByte(j + 1, value);
  }
  log_.LogEndRow();
}

// ---- Files ---------------------------------------------------------------------------

FileFormat OutputFormat(const std::string& name, const std::string& asked) {
  if (!asked.empty())
    if (auto format = FormatFromName(asked)) return *format;
  const auto dot = name.rfind('.');
  const auto slash = name.find_last_of("/\\");
  // The dot must come after the last slash: in "out.d/flash" it belongs to the folder, so the name
  // has no ending and the result is Hex.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ending = name.substr(dot + 1);
    for (auto& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An ELF ending is passed over, so such a name gets Hex.
    if (auto format = FormatFromName(ending); format && *format != FileFormat::Elf) return *format;
  }
  return FileFormat::Hex;
}

std::string DeviceText(FileFormat format, const DeviceBytes& device,
                       const std::vector<unsigned>& pages, unsigned recordBytes,
                       const std::string& lineEnd) {
  std::vector<ImageStretch> stretches;
  for (const unsigned base : pages) {
    // Pages that follow each other join into one stretch; a gap starts a new one, so the skipped
    // addresses are not passed on as data. The stretches point into device.value rather than
    // copying it.
    if (!stretches.empty() && stretches.back().base + stretches.back().count == base)
      stretches.back().count += PageSize;
    else
      stretches.push_back({device.value.data() + base, base, PageSize});
  }
  return WriteImageText(format, stretches, recordBytes, lineEnd);
}

}  // namespace plenk
