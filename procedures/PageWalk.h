#pragma once
// One walk over the device's pages, in address order, each page once: it serves flash,
// verify, read, erase and the dry run of the command line. The file comes as one FileImage
// (whatever its format), already checked whole; the walk wakes the boot loader, goes over
// the pages, and always sends the leave command once the device has answered.

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/FileImage.h"
#include "procedures/Procedures.h"

namespace plenk {

static_assert(DeviceFlashBytes == DeviceFlashSize);

constexpr unsigned DevicePages = DeviceFlashSize / PageSize;
// Reads of one page before a read gives up: as many as a write gets attempts.
constexpr unsigned PageReads = PageAttempts;
// Reads of each page a flash looks at before its first write (a unit's number): all must agree.
constexpr unsigned LookReads = 3;

enum class WalkMode {
  Flash,   // lay the file's bytes over the device's (read twice alike), write-and-check
  Verify,  // read and compare with the file
  Read,    // read each page until two reads agree
  Erase,   // 0xFF written and checked; pages already all 0xFF are only read
  DryRun,  // read and count the bytes a flash would change; nothing is written
};

// The device's bytes as the walk saw them: a byte is known only from a page that came whole
// and in step (for read and backup: from two reads that agreed).
struct DeviceBytes {
  std::array<std::uint8_t, DeviceFlashSize> value{};
  std::bitset<DeviceFlashSize> known;
};

// One page's outcome, as it ends.
struct PageOutcome {
  unsigned base = 0;
  enum class What { Written, Unchanged, Failed, Read, Unreadable } what = What::Read;
  unsigned differing = 0;  // verify and dry run: the file's bytes the device does not hold
  const DeviceBytes* device = nullptr;  // what the walk has read so far, this page included
};

struct WalkOptions {
  // Polled at command boundaries: a walk never stops inside a page write or read.
  const StopRequest* stop = nullptr;
  // Flash: pages the device already holds as the file wants them are not written.
  bool skipUnchanged = false;
  // Filled as the walk goes; progress, when set, is called after each page.
  RunReport* report = nullptr;
  std::function<void(const RunReport&)> progress;
  std::function<void(const PageOutcome&)> pageDone;
  // Flash: before the first page is written, these pages are read as a read reads them, and
  // backup is handed what came; when it gives a reason (it could not keep them), the walk
  // ends there, with nothing written.
  std::vector<unsigned> backupPages;
  std::function<std::string(const DeviceBytes&)> backup;
  // Flash, its dry run, erase and verify: called once after the backup, before the first page is
  // written (or compared), with what the device holds in beforeWritePages. Verify reads them
  // as a read does (a page that never read the same twice is left unknown); flash and the dry
  // run read each LookReads times, and a byte on which two reads differ is left unknown. When
  // it gives a reason, the walk ends there with nothing written (the device still gets its
  // leave).
  std::vector<unsigned> beforeWritePages;
  std::function<std::string(const DeviceBytes&)> beforeWrite;
};

struct WalkResult {
  RunResult result = RunResult::Failed;
  DeviceBytes device;            // what was read
  unsigned pagesDiffering = 0;   // verify and dry run
  // read, and flash of a page the file covers in part: the page that never read the same
  // twice (a flash did not write it, and ended there)
  unsigned firstUnreadable = 0;
  bool unreadable = false;
  std::string backupProblem;  // the backup's reason; then nothing was written
  bool backedUp = false;      // the backup took the pages
  std::string beforeWriteProblem;  // beforeWrite's reason; then nothing was written
  // flash: a page of beforeWritePages read otherwise before it was to be written than before
  // the first write; it was not written, and the walk ended there.
  bool lookedOtherwise = false;
  unsigned lookedPage = 0;
};

// The pages of the file's bytes a flash or a dry run reaches (below BootAreaStart), or that a
// verify reads (within the device), in address order.
std::vector<unsigned> FilePages(const FileImage& file, WalkMode mode);
// Pages first..last (page bases), in address order.
std::vector<unsigned> PageSpan(unsigned first, unsigned lastByte);
// Bytes of the file that a flash leaves: the boot area and past the device, into report.
void CountSkipped(const FileImage& file, RunReport& report);

// Enters the boot loader, walks the pages and leaves. file is only read by flash, verify and
// the dry run. BootError when the boot loader did not answer.
WalkResult WalkPages(Bootloader& boot, WalkMode mode, const FileImage& file,
                     const std::vector<unsigned>& pages, const WalkOptions& options);

}  // namespace plenk
