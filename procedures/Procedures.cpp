#include "procedures/Procedures.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <stdexcept>

#include "image/FileImage.h"
#include "image/HexFile.h"
#include "image/ImageWriter.h"

namespace plenk {

namespace {

// Every path that follows a successful entry releases the device, exceptions included: a
// device left in its boot loader does not run its application.
class LeaveOnExit {
 public:
  explicit LeaveOnExit(Bootloader& boot) : boot_(boot) {}
  ~LeaveOnExit() { boot_.LeaveBootloader(); }

 private:
  Bootloader& boot_;
};

// Closes the file on the paths that end early; the normal path closes it itself so that an
// error on close is reported.
class CloseOnExit {
 public:
  explicit CloseOnExit(HexFile& file) : file_(file) {}
  ~CloseOnExit() {
    try {
      file_.CloseHexFile();
    } catch (const HexIoError&) {
      // An error is already on its way to the caller.
    }
  }

 private:
  HexFile& file_;
};

struct DataRecord {
  unsigned count;
  std::uint16_t address;
};

// The record's fields when it is a data record. The file was checked before the run; a
// record that fails now means the file changed under us, which the caller must hear of.
std::optional<DataRecord> AsDataRecord(const std::string& record, const HexFile& file) {
  if (RecordField(record, 8) != "00") return std::nullopt;
  if (auto fault = CheckHexRecord(record, file.LineNumber()))
    throw HexIoError("the file changed while it was read: " + fault->message);
  return DataRecord{HexToByte(RecordField(record, 2)),
                    static_cast<std::uint16_t>(256 * HexToByte(RecordField(record, 4)) +
                                               HexToByte(RecordField(record, 6)))};
}

std::uint8_t DataByte(const std::string& record, unsigned j) {
  return HexToByte(RecordField(record, 2 * j + 8));
}

bool IsEndRecord(const std::string& record) { return RecordField(record, 8) == "01"; }

// Why a run ends before its file does. Thrown at a command boundary, caught by the run, which
// then closes its log with the error result; the leave command follows as the scope ends.
struct RunStopped {
  enum class Why { Interrupted, DeviceSilent } why;
};

// The run's own bookkeeping of what the operator is told beside the log.
class Progress {
 public:
  explicit Progress(const RunOptions& options)
      : options_(options), report_(options.report != nullptr ? *options.report : own_) {}

  RunReport& Report() { return report_; }
  void Update() {
    if (options_.progress) options_.progress(report_);
  }
  // At a command boundary: the run ends here when a stop was asked for.
  void Boundary() {
    if (options_.stop != nullptr && options_.stop->Requested()) {
      report_.stopSignal = options_.stop->Signal();
      throw RunStopped{RunStopped::Why::Interrupted};
    }
  }
  // A page command that brought no byte at all: the device has stopped answering, and every
  // further command would only wait out its time-outs.
  void Check(const PageRead& read, unsigned base) {
    if (read.NoAnswer()) Silent(base);
  }
  [[noreturn]] void Silent(unsigned base) {
    report_.deviceSilent = true;
    report_.silentPage = static_cast<std::uint16_t>(base);
    throw RunStopped{RunStopped::Why::DeviceSilent};
  }

 private:
  const RunOptions& options_;
  RunReport own_;
  RunReport& report_;
};

// Reads the records until the end record, the end of the file, or stop() after a record. Each
// data record is a row of the log; onByte(address, j, value) runs for each of its bytes and
// appends it to the row. A row that a stopped run leaves is still ended, so it reaches the log.
template <typename OnByte, typename Stop>
void WalkRecords(HexFile& file, RunLog& log, OnByte onByte, Stop stop) {
  for (;;) {
    const std::string record = file.ReadHexRecord();
    if (const auto data = AsDataRecord(record, file)) {
      log.LogBeginRow(data->address);
      try {
        std::uint16_t address = data->address;
        for (unsigned j = 1; j <= data->count; ++j) onByte(address++, j, DataByte(record, j));
      } catch (const RunStopped&) {
        log.LogEndRow();
        throw;
      }
      log.LogEndRow();
    }
    if (IsEndRecord(record) || file.HexFileAtEnd() || stop()) return;
  }
}

bool InPage(unsigned address, unsigned base) {
  return address >= base && address < base + PageSize;
}

// Opens the chosen file (or the copy made beforehand) and checks it whole. Empty when the run
// must end here.
std::optional<RunResult> OpenChecked(HexFile& file, RunLog& log, const FileChooser& choose,
                                     const RunOptions& options, RunReport& report,
                                     const std::string& errorText) {
  const std::string name = choose(DialogPresetName);
  if (name.empty()) return RunResult::NoFile;
  if (options.file) {
    file.OpenHexCopy(options.file);
  } else {
    std::string problem;
    std::shared_ptr<const HexCopy> copy = HexCopy::FromFile(name, &problem);
    if (!copy) {
      report.fileProblem = problem;
      return RunResult::NoFile;
    }
    // Every format the command line reads, told by its content (a .bin by its name, at 0):
    // read whole, and handed on as the HEX records of its bytes.
    if (const FileFormat format = DetectFormat(*copy, name, FileFormat::Auto);
        format != FileFormat::Hex) {
      // Auto, not the format found: a .bin that holds HEX or S-record text is refused.
      const LoadedFile loaded = LoadFile(copy, name, FileFormat::Auto);
      if (loaded.fault) {
        log.ClearText();
        log.LogFault(loaded.contentSays
                         ? "the file " + loaded.fault->message
                         : loaded.fault->message + " (read as " + FormatName(format) + ")");
        log.LogResult(errorText);
        return RunResult::Damaged;
      }
      std::vector<std::uint8_t> bytes(FileAddressSpace);
      std::vector<ImageStretch> stretches;
      for (std::uint32_t a = 0; a < FileAddressSpace; ++a) {
        if (!loaded.image->Has(a)) continue;
        if (stretches.empty() || stretches.back().base + stretches.back().count != a)
          stretches.push_back({&bytes[a], a, 0});
        bytes[a] = loaded.image->At(a);
        ++stretches.back().count;
      }
      copy = HexCopy::FromText(WriteImageText(FileFormat::Hex, stretches, 16, "\n"));
    }
    file.OpenHexCopy(copy);
  }
  if (auto fault = CheckHexFile(file)) {
    log.ClearText();
    log.LogFault(fault->message);
    log.LogResult(errorText);
    return RunResult::Damaged;
  }
  return std::nullopt;
}

// A run that stopped before its file was open leaves the log as it was, apart from the
// status line: a result line there would stand among the rows of an earlier run.
void EndStopped(RunLog& log, bool cleared, const std::string& errorText) {
  if (cleared) {
    log.LogResult(errorText);
  } else {
    log.LogStatus(errorText);
  }
}

RunResult Stopped(const RunStopped& stop) {
  return stop.why == RunStopped::Why::Interrupted ? RunResult::Interrupted : RunResult::Failed;
}

class FlashRun {
 public:
  FlashRun(Bootloader& boot, DeviceImage& image, const RunOptions& options, Progress& progress)
      : boot_(boot), image_(image), options_(options), progress_(progress) {}

  void ReadFirstPage() { LoadPage(0); }

  // Before a byte outside the page held for writing is stored: the held page goes to the
  // device when it holds file bytes, and the byte's own page is read so that the bytes the
  // file does not set keep the device's values.
  void MoveTo(unsigned address) {
    if (InPage(address, base_)) return;
    WriteHeld();
    LoadPage(PageBase(address));
  }

  // The page held goes to the device only when the file set a byte of it: page 0 holds the
  // reset vector, and every needless write exposes it to a line error.
  void WriteHeld() {
    if (filled_) WriteAndCheck();
  }

  void Store(unsigned address, std::uint8_t value) {
    image_.FlashImage[address] = value;
    fromFile_.set(address);
    fileValue_[address] = value;
    filled_ = true;
  }

  // The page held for writing, written and read back until the two agree, PageAttempts at
  // most. A page whose own read missed a byte is not written: 0xFF would replace the
  // device's unknown bytes.
  void WriteAndCheck() {
    if (base_ >= BootAreaStart) return;  // the boot loader's area is never written
    filled_ = false;
    RunReport& report = progress_.Report();
    if (!complete_) {
      Failed(0);
      return;
    }
    const auto page = image_.FlashImage.begin() + base_;
    if (options_.skipUnchanged && ProvenUnchanged()) {
      ++report.pagesUnchanged;
      Row(0, page_outcome::Unchanged);
      Done();
      return;
    }
    for (unsigned attempt = 0; attempt < PageAttempts; ++attempt) {
      progress_.Boundary();
      if (attempt > 0) ++report.retries;
      ++report.writesSent;
      if (!boot_.WritePage(static_cast<std::uint16_t>(base_))) {
        Row(attempt + 1, page_outcome::Failed);
        progress_.Silent(base_);
      }
      const PageRead readBack = boot_.ReadPageToCheck(static_cast<std::uint16_t>(base_));
      if (readBack.NoAnswer()) Row(attempt + 1, page_outcome::Failed);
      progress_.Check(readBack, base_);
      if (readBack.Complete() &&
          std::equal(page, page + PageSize, image_.CheckBuffer.begin() + base_)) {
        ++report.pagesWritten;
        Row(attempt + 1, page_outcome::Written);
        Done();
        return;
      }
    }
    Failed(PageAttempts);
  }

  bool HasFailed() const { return failed_; }

 private:
  // The held page as the device sent it already equals the file laid over it; a second read
  // must bring the same 64 bytes whole, or one byte corrupted on the line could pass for the
  // file's value.
  bool ProvenUnchanged() {
    const auto page = image_.FlashImage.begin() + base_;
    if (!std::equal(page, page + PageSize, deviceCopy_.begin())) return false;
    progress_.Boundary();
    const PageRead again = boot_.ReadPageToCheck(static_cast<std::uint16_t>(base_));
    progress_.Check(again, base_);
    return again.Complete() &&
           std::equal(deviceCopy_.begin(), deviceCopy_.end(), image_.CheckBuffer.begin() + base_);
  }

  void LoadPage(unsigned base) {
    progress_.Boundary();
    base_ = base;
    filled_ = false;
    complete_ = false;
    if (PageFitsImage(base)) {
      const PageRead read = boot_.ReadPageToImage(static_cast<std::uint16_t>(base));
      progress_.Check(read, base);
      complete_ = read.Complete();
      std::copy_n(image_.FlashImage.begin() + base, PageSize, deviceCopy_.begin());
      // A page visited again holds file bytes written before. They go back over what the
      // device sent, so that a byte corrupted on the line in this read cannot replace them.
      for (unsigned a = base; a < base + PageSize; ++a)
        if (fromFile_[a]) image_.FlashImage[a] = fileValue_[a];
    }
  }

  void Done() {
    if (!done_[base_ / PageSize]) {
      done_.set(base_ / PageSize);
      ++progress_.Report().pagesDone;
    }
    progress_.Update();
  }

  void Row(unsigned attempts, char outcome) {
    progress_.Report().pages.push_back(
        PageRow{static_cast<std::uint16_t>(base_), static_cast<std::uint8_t>(attempts), outcome});
  }

  void Failed(unsigned attempts) {
    Row(attempts, page_outcome::Failed);
    failed_ = true;
    ++progress_.Report().pagesFailed;
    progress_.Update();
  }

  Bootloader& boot_;
  DeviceImage& image_;
  const RunOptions& options_;
  Progress& progress_;
  unsigned base_ = 0;
  std::bitset<ImageSize> fromFile_;
  std::array<std::uint8_t, ImageSize> fileValue_{};
  std::array<std::uint8_t, PageSize> deviceCopy_{};  // the held page as the device sent it
  std::bitset<ImageSize / PageSize + 1> done_;
  bool filled_ = false;
  bool complete_ = false;
  bool failed_ = false;
};

}  // namespace

void SkippedBytes::Add(std::uint16_t address) {
  ++count;
  first = std::min(first, address);
  last = std::max(last, address);
}

unsigned CountFilePages(HexFile& file, bool forFlash) {
  std::bitset<DeviceFlashSize / PageSize> pages;
  file.Rewind();
  for (;;) {
    const std::string record = file.ReadHexRecord();
    if (const auto data = AsDataRecord(record, file)) {
      for (unsigned j = 0; j < data->count; ++j) {
        const unsigned address = static_cast<std::uint16_t>(data->address + j);
        const bool counted = forFlash ? address < BootAreaStart : PageFitsImage(PageBase(address));
        if (counted) pages.set(address / PageSize);
      }
    }
    if (IsEndRecord(record) || file.HexFileAtEnd()) break;
  }
  file.Rewind();
  return static_cast<unsigned>(pages.count());
}

RunResult RunFlash(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose,
                   const RunOptions& options) {
  Progress progress(options);
  RunReport& report = progress.Report();
  if (!boot.EnterBootloader()) {
    log.LogStatus(BootErrorText);
    return RunResult::BootError;
  }
  LeaveOnExit leave(boot);
  FlashRun run(boot, image, options, progress);
  HexFile file;
  CloseOnExit closer(file);
  bool cleared = false;
  try {
    run.ReadFirstPage();
    if (auto early = OpenChecked(file, log, choose, options, report, FlashErrorText)) return *early;
    report.pagesTotal = CountFilePages(file, true);
    progress.Update();
    log.ClearText();
    cleared = true;

    // Records may come in any order: a byte the device cannot take is skipped wherever it
    // stands, and the run goes on with the rest.
    WalkRecords(
        file, log,
        [&](std::uint16_t address, unsigned j, std::uint8_t value) {
          if (address >= DeviceFlashSize) {
            report.pastDevice.Add(address);
          } else if (address >= BootAreaStart) {
            report.bootArea.Add(address);
          } else {
            run.MoveTo(address);
            run.Store(address, value);
          }
          log.LogAppendByte(j, value);
        },
        [&] { return run.HasFailed(); });
    file.CloseHexFile();
    run.WriteHeld();
  } catch (const RunStopped& stop) {
    EndStopped(log, cleared, FlashErrorText);
    return Stopped(stop);
  }
  log.LogResult(run.HasFailed() ? FlashErrorText : FlashOkText);
  return run.HasFailed() ? RunResult::Failed : RunResult::Ok;
}

RunResult RunVerify(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose,
                    const RunOptions& options) {
  Progress progress(options);
  RunReport& report = progress.Report();
  if (!boot.EnterBootloader()) {
    log.LogStatus(BootErrorText);
    return RunResult::BootError;
  }
  LeaveOnExit leave(boot);
  HexFile file;
  CloseOnExit closer(file);
  bool match = true;
  bool cleared = false;
  try {
    progress.Boundary();
    unsigned base = 0;
    PageRead page = boot.ReadPageToCheck(0);
    progress.Check(page, 0);
    bool pageCounted = false;  // page 0 was read before the file was known
    if (auto early = OpenChecked(file, log, choose, options, report, VerifyErrorText))
      return *early;
    report.pagesTotal = CountFilePages(file, false);
    progress.Update();
    log.ClearText();
    cleared = true;

    std::bitset<DeviceFlashSize / PageSize> counted;
    WalkRecords(
        file, log,
        [&](std::uint16_t address, unsigned j, std::uint8_t value) {
          if (!InPage(address, base) || !pageCounted) {
            if (!InPage(address, base)) {
              base = PageBase(address);
              if (PageFitsImage(base)) {
                progress.Boundary();
                page = boot.ReadPageToCheck(static_cast<std::uint16_t>(base));
                progress.Check(page, base);
              } else {
                // A page past the arrays is not read: all its bytes count as differing.
                page = PageRead{std::bitset<PageSize>().set(), true};
              }
            }
            pageCounted = true;
            if (PageFitsImage(base) && !counted[base / PageSize]) {
              counted.set(base / PageSize);
              report.pages.push_back(
                  PageRow{static_cast<std::uint16_t>(base), 1, page_outcome::Matched});
              ++report.pagesDone;
              progress.Update();
            }
          }
          if (address < ImageSize) image.FlashImage[address] = value;
          // A page that did not come whole and in step is no evidence of a match.
          if (page.Complete() && image.CheckBuffer[address] == value) {
            log.LogAppendByte(j, value);
          } else {
            log.LogAppendMismatch(j);
            ++report.bytesDiffering;
            for (auto row = report.pages.rbegin(); row != report.pages.rend(); ++row)
              if (row->address == PageBase(address)) {
                row->outcome = page_outcome::Differed;
                break;
              }
            match = false;
          }
        },
        [] { return false; });
    file.CloseHexFile();
  } catch (const RunStopped& stop) {
    EndStopped(log, cleared, VerifyErrorText);
    return Stopped(stop);
  }
  log.LogResult(match ? VerifyOkText : VerifyErrorText);
  return match ? RunResult::Ok : RunResult::Failed;
}

}  // namespace plenk
