#pragma once
// Flash and verify: the two things a technician does with a device. Both wake the boot
// loader, let the operator choose the HEX file, walk its records and echo them in the log,
// and always release the device again once it has answered.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/DeviceImage.h"
#include "image/HexFile.h"
#include "procedures/PageRow.h"
#include "procedures/RunLog.h"
#include "RSCOM/StopRequest.h"
#include "protocol/Bootloader.h"

namespace plenk {

inline const std::string BootErrorText = "Boot Error";
inline const std::string FlashOkText = "Flash Write OK  ";
inline const std::string FlashErrorText = "Flash Write Error";
inline const std::string VerifyOkText = "Verify OK";
inline const std::string VerifyErrorText = "Verify Error";

// Attempts of one page's write and read-back before the page counts as failed.
constexpr unsigned PageAttempts = 4;

// The name the file dialog preset and leaves when cancelled; it never opens.
inline const std::string DialogPresetName = "*.hex";

// The device's 8 KiB: addresses from here on do not exist in it.
constexpr unsigned DeviceFlashSize = 8192;

enum class RunResult {
  Ok,           // "Flash Write OK  " or "Verify OK"
  Failed,       // "Flash Write Error" or "Verify Error"
  BootError,    // the boot loader did not answer; nothing else happened
  NoFile,       // no file chosen, or it did not open; only the leave command was sent
  Damaged,      // the file was refused before anything was written
  Interrupted,  // a stop request ended the run at a command boundary; the leave was sent
};

// Bytes of the file that were not written, of one kind: how many, and the lowest and highest
// of their addresses.
struct SkippedBytes {
  unsigned count = 0;
  std::uint16_t first = 0xFFFF;
  std::uint16_t last = 0;
  void Add(std::uint16_t address);
};

// What a run did, for the operator's summary and progress.
struct RunReport {
  unsigned pagesTotal = 0;    // pages the file reaches that the run will write or read
  unsigned pagesDone = 0;     // of those, written and read back equal (flash) or read (verify)
  unsigned pagesWritten = 0;  // write-and-checks that ended with the page read back equal
  unsigned pagesFailed = 0;
  unsigned pagesUnchanged = 0;  // skipped: the device already held them
  unsigned retries = 0;         // attempts after the first
  unsigned writesSent = 0;      // page write commands sent: none, and the device is as it was
  unsigned bytesDiffering = 0;  // verify: "er" marks
  SkippedBytes bootArea;        // at or above BootAreaStart, below the device's end
  SkippedBytes pastDevice;      // past the device's 8 KiB
  bool deviceSilent = false;    // a page command brought no byte at all
  std::uint16_t silentPage = 0;  // the base of the page whose command that was
  int stopSignal = 0;           // what ended an interrupted run
  std::string fileProblem;      // why the chosen file did not open
  std::vector<PageRow> pages;   // each page written, skipped, failed or read, in turn
};

// Asks the operator for the HEX file while the device waits in its boot loader. Given the
// preset name; gives the chosen name, or the preset when cancelled.
using FileChooser = std::function<std::string(const std::string& preset)>;

struct RunOptions {
  // Polled at command boundaries: a run never stops inside a page write or read.
  const StopRequest* stop = nullptr;
  // Pages that the device already holds as the file wants them are not written: two reads
  // must agree with each other and with the file, since the line carries no checksum.
  bool skipUnchanged = false;
  // The file's bytes, copied and checked beforehand; the chooser's answer then only names it.
  std::shared_ptr<const HexCopy> file;
  // Filled as the run goes; progress, when set, is called after each page.
  RunReport* report = nullptr;
  std::function<void(const RunReport&)> progress;
};

// A HexIoError while the file is read closes the file, sends the leave command and then
// goes on to the caller.
RunResult RunFlash(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose,
                   const RunOptions& options = {});
RunResult RunVerify(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose,
                    const RunOptions& options = {});

// The pages a flash (below BootAreaStart) or a verify (within the arrays) of this file reaches.
unsigned CountFilePages(HexFile& file, bool forFlash);

}  // namespace plenk
