#include "procedures/Procedures.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>

#include "image/HexFile.h"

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

// Reads the records until the end record, the end of the file, or stop() after a record.
// Each data record is a row of the log; onByte(address, j, value) runs for each of its bytes
// and appends it to the row.
template <typename OnByte, typename Stop>
void WalkRecords(HexFile& file, RunLog& log, OnByte onByte, Stop stop) {
  for (;;) {
    const std::string record = file.ReadHexRecord();
    if (const auto data = AsDataRecord(record, file)) {
      log.LogBeginRow(data->address);
      std::uint16_t address = data->address;
      for (unsigned j = 1; j <= data->count; ++j) onByte(address++, j, DataByte(record, j));
      log.LogEndRow();
    }
    if (IsEndRecord(record) || file.HexFileAtEnd() || stop()) return;
  }
}

bool InPage(unsigned address, unsigned base) {
  return address >= base && address < base + PageSize;
}

// Opens the chosen file and checks it whole. Empty when the run must end here.
std::optional<RunResult> OpenChecked(HexFile& file, RunLog& log, const FileChooser& choose,
                                     const std::string& errorText) {
  const std::string name = choose(DialogPresetName);
  if (name.empty() || !file.OpenHexFile(name)) return RunResult::NoFile;
  if (auto fault = CheckHexFile(file)) {
    log.ClearText();
    log.LogFault(fault->message);
    log.LogResult(errorText);
    return RunResult::Damaged;
  }
  return std::nullopt;
}

// After the flash stopped at the boot area: does the rest of the file still hold bytes for
// the application area? Those were never written, so the run cannot report success.
bool ApplicationDataFollows(HexFile& file) {
  while (!file.HexFileAtEnd()) {
    const std::string record = file.ReadHexRecord();
    if (IsEndRecord(record)) return false;
    const auto data = AsDataRecord(record, file);
    if (!data) continue;
    for (unsigned j = 0; j < data->count; ++j) {
      if (static_cast<std::uint16_t>(data->address + j) < BootAreaStart) return true;
    }
  }
  return false;
}

class FlashRun {
 public:
  FlashRun(Bootloader& boot, DeviceImage& image) : boot_(boot), image_(image) {}

  void ReadFirstPage() { LoadPage(0); }

  // Before a byte outside the page held for writing is stored: the held page goes to the
  // device when it holds file bytes, and the byte's own page is read so that the bytes the
  // file does not set keep the device's values.
  void MoveTo(unsigned address) {
    if (InPage(address, base_)) return;
    if (filled_) WriteAndCheck();
    LoadPage(PageBase(address));
  }

  void Store(unsigned address, std::uint8_t value) {
    if (address >= ImageSize) return;  // no place in the arrays, and never writable anyway
    image_.FlashImage[address] = value;
    fromFile_.set(address);
    fileValue_[address] = value;
    filled_ = true;
  }

  // The page held for writing, written and read back until the two agree, PageAttempts at
  // most. A page whose own read missed a byte is not written: 0xFF would replace the
  // device's unknown bytes.
  void WriteAndCheck() {
    if (base_ >= BootAreaStart) return;  // the boot loader's own area is never written
    if (!complete_) {
      failed_ = true;
      return;
    }
    const auto page = image_.FlashImage.begin() + base_;
    for (unsigned attempt = 0; attempt < PageAttempts; ++attempt) {
      boot_.WritePage(static_cast<std::uint16_t>(base_));
      const PageRead readBack = boot_.ReadPageToCheck(static_cast<std::uint16_t>(base_));
      if (readBack.Complete() &&
          std::equal(page, page + PageSize, image_.CheckBuffer.begin() + base_))
        return;
    }
    failed_ = true;
  }

  bool Failed() const { return failed_; }
  void Fail() { failed_ = true; }

 private:
  void LoadPage(unsigned base) {
    base_ = base;
    filled_ = false;
    complete_ =
        PageFitsImage(base) && boot_.ReadPageToImage(static_cast<std::uint16_t>(base)).Complete();
    // A page visited again holds file bytes written before. They go back over what the
    // device sent, so that a byte corrupted on the line in this read cannot replace them.
    if (!PageFitsImage(base)) return;
    for (unsigned a = base; a < base + PageSize; ++a)
      if (fromFile_[a]) image_.FlashImage[a] = fileValue_[a];
  }

  Bootloader& boot_;
  DeviceImage& image_;
  unsigned base_ = 0;
  std::bitset<ImageSize> fromFile_;
  std::array<std::uint8_t, ImageSize> fileValue_{};
  bool filled_ = false;
  bool complete_ = false;
  bool failed_ = false;
};

}  // namespace

RunResult RunFlash(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose) {
  if (!boot.EnterBootloader()) {
    log.LogStatus(BootErrorText);
    return RunResult::BootError;
  }
  LeaveOnExit leave(boot);
  FlashRun run(boot, image);
  run.ReadFirstPage();

  HexFile file;
  CloseOnExit closer(file);
  if (auto early = OpenChecked(file, log, choose, FlashErrorText)) return *early;
  log.ClearText();

  bool bootAreaReached = false;
  WalkRecords(
      file, log,
      [&](std::uint16_t address, unsigned j, std::uint8_t value) {
        run.MoveTo(address);
        run.Store(address, value);
        if (address >= BootAreaStart) bootAreaReached = true;
        log.LogAppendByte(j, value);
      },
      [&] { return bootAreaReached || run.Failed(); });
  if (bootAreaReached && !run.Failed() && ApplicationDataFollows(file)) run.Fail();
  file.CloseHexFile();

  // The page still held goes to the device, unless it lies in the boot area.
  run.WriteAndCheck();
  log.LogResult(run.Failed() ? FlashErrorText : FlashOkText);
  return run.Failed() ? RunResult::Failed : RunResult::Ok;
}

RunResult RunVerify(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose) {
  if (!boot.EnterBootloader()) {
    log.LogStatus(BootErrorText);
    return RunResult::BootError;
  }
  LeaveOnExit leave(boot);
  unsigned base = 0;
  PageRead page = boot.ReadPageToCheck(0);

  HexFile file;
  CloseOnExit closer(file);
  if (auto early = OpenChecked(file, log, choose, VerifyErrorText)) return *early;
  log.ClearText();

  bool match = true;
  WalkRecords(
      file, log,
      [&](std::uint16_t address, unsigned j, std::uint8_t value) {
        if (!InPage(address, base)) {
          base = PageBase(address);
          // A page past the arrays is not read: all its missing bytes count as differing.
          page = PageFitsImage(base) ? boot.ReadPageToCheck(static_cast<std::uint16_t>(base))
                                     : PageRead{std::bitset<PageSize>().set(), true};
        }
        if (address < ImageSize) image.FlashImage[address] = value;
        // A page that did not come whole and in step is no evidence of a match.
        if (page.Complete() && image.CheckBuffer[address] == value) {
          log.LogAppendByte(j, value);
        } else {
          log.LogAppendMismatch(j);
          match = false;
        }
      },
      [] { return false; });
  file.CloseHexFile();
  log.LogResult(match ? VerifyOkText : VerifyErrorText);
  return match ? RunResult::Ok : RunResult::Failed;
}

}  // namespace plenk
