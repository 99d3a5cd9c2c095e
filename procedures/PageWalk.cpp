#include "procedures/PageWalk.h"

#include <algorithm>
#include <optional>

namespace plenk {

namespace {

using Page = std::array<std::uint8_t, PageSize>;

// Why a walk ends before its last page. Thrown at a command boundary or after a page
// command, caught by the walk; the leave command follows as the scope ends.
struct WalkStopped {
  enum class Why { Interrupted, DeviceSilent, Failed } why;
};

class LeaveOnExit {
 public:
  explicit LeaveOnExit(Bootloader& boot) : boot_(boot) {}
  ~LeaveOnExit() { boot_.LeaveBootloader(); }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  Bootloader& boot_;
};

class Walk {
 public:
  Walk(Bootloader& boot, const FileImage& file, const WalkOptions& options, WalkResult& result)
      : boot_(boot),
        file_(file),
        options_(options),
        result_(result),
        report_(options.report != nullptr ? *options.report : own_) {}

  RunReport& Report() { return report_; }

  // One read of the page; a read that brought nothing at all means the device is gone.
  // boundary false: the read-back that belongs to a write, which a stop does not come between.
  PageRead ReadOnce(unsigned base, Page& page, bool boundary = true) {
    if (boundary) Boundary();
    ++reads_;
    const PageRead read = boot_.ReadPageInto(static_cast<std::uint16_t>(base), page.data());
    if (read.NoAnswer()) Silent(base);
    return read;
  }

  // A page command that brought no byte at all: the device has stopped answering.
  [[noreturn]] void Silent(unsigned base) {
    report_.deviceSilent = true;
    report_.silentPage = static_cast<std::uint16_t>(base);
    throw WalkStopped{WalkStopped::Why::DeviceSilent};
  }

  // Reads until one comes whole and in step, PageReads at most.
  bool ReadComplete(unsigned base, Page& page) {
    for (unsigned n = 0; n < PageReads; ++n)
      if (ReadOnce(base, page).Complete()) return true;
    return false;
  }

  // A read to trust, since the line carries no checksum: two whole reads that agree, out of
  // PageReads at most. A byte corrupted on the line in one read does not come the same way
  // in another.
  bool ReadTrusted(unsigned base, Page& page) {
    std::vector<Page> reads;
    for (unsigned n = 0; n < PageReads; ++n) {
      Page read;
      if (!ReadOnce(base, read).Complete()) continue;
      if (std::find(reads.begin(), reads.end(), read) != reads.end()) {
        page = read;
        return true;
      }
      reads.push_back(read);
    }
    return false;
  }

  // Whether a second read agrees with the first: then the device holds what came.
  bool Confirmed(unsigned base, const Page& first) {
    Page again;
    return ReadOnce(base, again).Complete() && again == first;
  }

  // The page written and read back until the two agree, PageAttempts at most.
  bool WriteAndCheck(unsigned base, const Page& page) {
    for (unsigned attempt = 0; attempt < PageAttempts; ++attempt) {
      Boundary();
      if (attempt > 0) ++report_.retries;
      ++writes_;
      ++report_.writesSent;
      if (!boot_.WritePageFrom(static_cast<std::uint16_t>(base), page.data())) Silent(base);
      Page back;
      if (ReadOnce(base, back, false).Complete() && back == page) return true;
    }
    return false;
  }

  void Keep(unsigned base, const Page& page) {
    std::copy(page.begin(), page.end(), result_.device.value.begin() + base);
    for (unsigned i = 0; i < PageSize; ++i) result_.device.known.set(base + i);
  }

  // The file's bytes laid over the device's page.
  Page LaidOver(unsigned base, Page page) const {
    for (unsigned i = 0; i < PageSize; ++i)
      if (file_.Has(base + i)) page[i] = file_.At(base + i);
    return page;
  }

  unsigned FileBytes(unsigned base) const {
    unsigned n = 0;
    for (unsigned i = 0; i < PageSize; ++i) n += file_.Has(base + i);
    return n;
  }

  unsigned Differing(unsigned base, const Page& page) const {
    unsigned n = 0;
    for (unsigned i = 0; i < PageSize; ++i)
      n += file_.Has(base + i) && file_.At(base + i) != page[i];
    return n;
  }

  void Done(unsigned base, PageOutcome::What what, unsigned differing = 0) {
    switch (what) {
      case PageOutcome::What::Written:
        ++report_.pagesWritten;
        break;
      case PageOutcome::What::Unchanged:
        ++report_.pagesUnchanged;
        break;
      case PageOutcome::What::Failed:
      case PageOutcome::What::Unreadable:
        ++report_.pagesFailed;
        break;
      case PageOutcome::What::Read:
        break;
    }
    if (what != PageOutcome::What::Failed && what != PageOutcome::What::Unreadable)
      ++report_.pagesDone;
    report_.bytesDiffering += differing;
    if (differing > 0) ++result_.pagesDiffering;
    // The page's row for the run's record: its writes, or its reads when nothing was written.
    char outcome = page_outcome::Matched;
    switch (what) {
      case PageOutcome::What::Written:
        outcome = page_outcome::Written;
        break;
      case PageOutcome::What::Unchanged:
        outcome = page_outcome::Unchanged;
        break;
      case PageOutcome::What::Failed:
      case PageOutcome::What::Unreadable:
        outcome = page_outcome::Failed;
        break;
      case PageOutcome::What::Read:
        outcome = differing > 0 ? page_outcome::Differed : page_outcome::Matched;
        break;
    }
    const unsigned attempts = writes_ > 0 ? writes_ : reads_;
    report_.pages.push_back(PageRow{static_cast<std::uint16_t>(base),
                                    static_cast<std::uint8_t>(std::min(attempts, 255u)), outcome});
    writes_ = 0;
    reads_ = 0;
    if (options_.pageDone) options_.pageDone({base, what, differing, &result_.device});
    if (options_.progress) options_.progress(report_);
  }

  // A page the file sets in full keeps nothing of the device's, so nothing is read before it
  // is written (its read-back still judges the write). A page the file covers in part keeps
  // the device's other bytes: they come only from two reads that agreed, the backup's when it
  // read the page, since one read that the line bent would be written into the device and
  // then read back as written.
  void Flash(unsigned base) {
    Page device{};
    bool known = false;  // device holds what the device has, read twice alike
    if (looked_.known[base]) {
      // Read twice alike before the first write already; one read more must say the same.
      if (!ReadComplete(base, device)) {
        Done(base, PageOutcome::What::Failed);
        throw WalkStopped{WalkStopped::Why::Failed};
      }
      for (unsigned i = 0; i < PageSize; ++i) {
        if (looked_.value[base + i] != device[i]) {
          result_.lookedOtherwise = true;
          result_.lookedPage = base;
          Done(base, PageOutcome::What::Failed);
          throw WalkStopped{WalkStopped::Why::Failed};
        }
      }
      known = true;
    } else if (result_.device.known[base]) {
      // The backup read it twice alike; pages ahead of this one were not written yet.
      std::copy(result_.device.value.begin() + base,
                result_.device.value.begin() + base + PageSize, device.begin());
      known = true;
    } else if (FileBytes(base) < PageSize) {
      if (!ReadTrusted(base, device)) {
        result_.unreadable = true;
        result_.firstUnreadable = base;
        Done(base, PageOutcome::What::Failed);
        throw WalkStopped{WalkStopped::Why::Failed};
      }
      known = true;
    } else if (options_.skipUnchanged) {
      // The read only tells whether the write can be left out: two that agree with the file.
      // One that says otherwise, or comes cut, only costs the write.
      known = ReadOnce(base, device).Complete() && device == LaidOver(base, device) &&
              Confirmed(base, device);
    }
    const Page page = LaidOver(base, device);
    if (options_.skipUnchanged && known && page == device) {
      Keep(base, device);
      Done(base, PageOutcome::What::Unchanged);
      return;
    }
    if (!WriteAndCheck(base, page)) {
      Done(base, PageOutcome::What::Failed);
      throw WalkStopped{WalkStopped::Why::Failed};
    }
    Keep(base, page);
    Done(base, PageOutcome::What::Written);
  }

  void Verify(unsigned base) {
    Page device;
    if (!ReadOnce(base, device).Complete()) {
      // Bytes that did not come whole and in step are no evidence of a match.
      Done(base, PageOutcome::What::Read, FileBytes(base));
      return;
    }
    Keep(base, device);
    Done(base, PageOutcome::What::Read, Differing(base, device));
  }

  void DryRun(unsigned base) {
    Page device;
    if (!ReadComplete(base, device)) {
      Done(base, PageOutcome::What::Unreadable, FileBytes(base));
      return;
    }
    // A page counts as holding the file only as --skip-unchanged takes it: one read that a
    // line fault bent into the file's value proves nothing, two that agree do. A page that
    // differs is one a flash writes anyway.
    if (Differing(base, device) == 0 && !Confirmed(base, device) && !ReadTrusted(base, device)) {
      Done(base, PageOutcome::What::Unreadable, FileBytes(base));
      return;
    }
    Keep(base, device);
    Done(base, PageOutcome::What::Read, Differing(base, device));
  }

  void Read(unsigned base) {
    Page device;
    if (!ReadTrusted(base, device)) {
      result_.unreadable = true;
      result_.firstUnreadable = base;
      Done(base, PageOutcome::What::Unreadable);
      throw WalkStopped{WalkStopped::Why::Failed};
    }
    Keep(base, device);
    Done(base, PageOutcome::What::Read);
  }

  void Erase(unsigned base) {
    Page erased;
    erased.fill(0xFF);
    Page device;
    if (ReadOnce(base, device).Complete() && device == erased && Confirmed(base, device)) {
      Keep(base, device);
      Done(base, PageOutcome::What::Unchanged);
      return;
    }
    if (!WriteAndCheck(base, erased)) {
      Done(base, PageOutcome::What::Failed);
      throw WalkStopped{WalkStopped::Why::Failed};
    }
    Keep(base, erased);
    Done(base, PageOutcome::What::Written);
  }

  // The pages a flash is about to change, read as a read reads them and handed to the
  // backup before anything is written.
  void Backup() {
    if (!options_.backup) return;
    for (const unsigned base : options_.backupPages) {
      Page device;
      bool trusted = false;
      try {
        trusted = ReadTrusted(base, device);
      } catch (const WalkStopped& stop) {
        // Nothing has been written: that is what the backup's failure says.
        if (stop.why == WalkStopped::Why::DeviceSilent)
          result_.backupProblem = "the device stopped answering at page " + PageName(base) +
                                  " while it was read";
        throw;
      }
      if (!trusted) {
        result_.backupProblem =
            "page " + PageName(base) + " never read the same twice, so it cannot be backed up";
        throw WalkStopped{WalkStopped::Why::Failed};
      }
      Keep(base, device);
    }
    result_.backupProblem = options_.backup(result_.device);
    if (!result_.backupProblem.empty()) throw WalkStopped{WalkStopped::Why::Failed};
    result_.backedUp = true;
  }

  // The pages as they read, before anything is written: only what read the same twice. A
  // later read of the page that says otherwise stops the walk before that page is written:
  // what was decided on them may rest on a fault of the line.
  // allAlike (a flash and its dry run, which decide a take on them): the page is read
  // LookReads times and a byte is known only when every whole read agrees on it; once two
  // reads differ, no majority makes it known.
  const DeviceBytes& Looked(const std::vector<unsigned>& pages, bool allAlike) {
    DeviceBytes& looked = looked_;
    for (const unsigned base : pages) {
      Page device;
      if (!allAlike) {
        if (!ReadTrusted(base, device)) continue;
        std::copy(device.begin(), device.end(), looked.value.begin() + base);
        for (unsigned i = 0; i < PageSize; ++i) looked.known.set(base + i);
        continue;
      }
      std::vector<Page> reads;
      for (unsigned n = 0; n < LookReads; ++n) {
        Page read;
        if (ReadOnce(base, read).Complete()) reads.push_back(read);
      }
      if (reads.size() < 2) continue;
      for (unsigned i = 0; i < PageSize; ++i) {
        const bool alike = std::all_of(reads.begin(), reads.end(),
                                       [&](const Page& r) { return r[i] == reads[0][i]; });
        if (!alike) continue;
        looked.value[base + i] = reads[0][i];
        looked.known.set(base + i);
      }
    }
    return looked;
  }

  static std::string PageName(unsigned base) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) text += Digits[(base >> shift) & 0xF];
    return text;
  }

 private:
  void Boundary() {
    if (options_.stop != nullptr && options_.stop->Requested()) {
      report_.stopSignal = options_.stop->Signal();
      throw WalkStopped{WalkStopped::Why::Interrupted};
    }
  }

  Bootloader& boot_;
  const FileImage& file_;
  const WalkOptions& options_;
  WalkResult& result_;
  RunReport own_;
  DeviceBytes looked_;  // the pages read before the first write, twice alike
  RunReport& report_;
  unsigned writes_ = 0;  // of the page in hand, for its row
  unsigned reads_ = 0;
};

}  // namespace

std::vector<unsigned> FilePages(const FileImage& file, WalkMode mode) {
  // The dry run shows what a flash would do, so it reaches the pages a flash writes.
  const bool writes = mode == WalkMode::Flash || mode == WalkMode::DryRun;
  const unsigned end = writes ? BootAreaStart : DeviceFlashSize;
  std::vector<unsigned> pages;
  for (unsigned base = 0; base < end; base += PageSize) {
    for (unsigned a = base; a < base + PageSize && a < end; ++a) {
      if (file.Has(a)) {
        pages.push_back(base);
        break;
      }
    }
  }
  return pages;
}

std::vector<unsigned> PageSpan(unsigned first, unsigned lastByte) {
  std::vector<unsigned> pages;
  for (unsigned base = PageBase(first); base <= lastByte && base < DeviceFlashSize;
       base += PageSize)
    pages.push_back(base);
  return pages;
}

void CountSkipped(const FileImage& file, RunReport& report) {
  for (unsigned a = BootAreaStart; a < FileAddressSpace; ++a) {
    if (!file.Has(a)) continue;
    (a < DeviceFlashSize ? report.bootArea : report.pastDevice).Add(static_cast<std::uint16_t>(a));
  }
}

WalkResult WalkPages(Bootloader& boot, WalkMode mode, const FileImage& file,
                     const std::vector<unsigned>& pages, const WalkOptions& options) {
  WalkResult result;
  Walk walk(boot, file, options, result);
  RunReport& report = walk.Report();
  report.pagesTotal = static_cast<unsigned>(pages.size());
  if (mode == WalkMode::Flash || mode == WalkMode::DryRun) CountSkipped(file, report);
  if (mode == WalkMode::Verify) {
    // Bytes the device does not have cannot have come from it: they count as differing.
    RunReport skipped;
    CountSkipped(file, skipped);
    report.pastDevice = skipped.pastDevice;
    report.bytesDiffering +=
        skipped.pastDevice.count + static_cast<unsigned>(std::min<std::uint64_t>(
                                       file.BeyondCount(), 0xFFFFFFFFu - skipped.pastDevice.count));
  }
  if (!boot.EnterBootloader()) {
    result.result = RunResult::BootError;
    return result;
  }
  LeaveOnExit leave(boot);
  if (options.progress) options.progress(report);
  try {
    if (mode == WalkMode::Flash) walk.Backup();
    if (mode != WalkMode::Read) {
      if (options.beforeWrite) {
        const DeviceBytes& looked = walk.Looked(options.beforeWritePages, mode != WalkMode::Verify);
        // A stop asked for already, also during the last of those reads, ends the run before
        // anything is taken for it.
        if (options.stop != nullptr && options.stop->Requested()) {
          report.stopSignal = options.stop->Signal();
          throw WalkStopped{WalkStopped::Why::Interrupted};
        }
        result.beforeWriteProblem = options.beforeWrite(looked);
        if (!result.beforeWriteProblem.empty()) throw WalkStopped{WalkStopped::Why::Failed};
      }
    }
    for (const unsigned base : pages) {
      // The boot loader's own area is never written, whoever asks.
      if ((mode == WalkMode::Flash || mode == WalkMode::Erase) && base >= BootAreaStart) continue;
      switch (mode) {
        case WalkMode::Flash:
          walk.Flash(base);
          break;
        case WalkMode::Verify:
          walk.Verify(base);
          break;
        case WalkMode::Read:
          walk.Read(base);
          break;
        case WalkMode::Erase:
          walk.Erase(base);
          break;
        case WalkMode::DryRun:
          walk.DryRun(base);
          break;
      }
    }
  } catch (const WalkStopped& stop) {
    result.result =
        stop.why == WalkStopped::Why::Interrupted ? RunResult::Interrupted : RunResult::Failed;
    return result;
  }
  if (mode == WalkMode::Verify)
    result.result = report.bytesDiffering == 0 ? RunResult::Ok : RunResult::Failed;
  else if (mode == WalkMode::DryRun)
    result.result = report.pagesFailed == 0 ? RunResult::Ok : RunResult::Failed;
  else
    result.result = RunResult::Ok;
  return result;
}

}  // namespace plenk
