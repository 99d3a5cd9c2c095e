#pragma once
// The words of read, erase, the dry run, the backup and the file formats: one place that
// adds them to the commands (CLI11) and checks them once parsed.

#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace plenk {

struct PageOptions {
  // read
  std::string out;     // OUT; "-": standard output; may hold {port}
  std::string outDir;  // several ports: one file per port in DIR
  bool all = false;    // the whole 8 KiB, boot loader included
  unsigned recordBytes = 16;
  bool recordBytesGiven = false;
  // read and erase
  std::string range;  // "A-B" as given
  // flash and verify: the input's format and where a binary file lies; read: OUT's format
  std::string format;
  std::string offset;
  bool onlyDevice = false;  // bytes past the device's 8 KiB skipped, not refused
  // flash
  bool dryRun = false;
  bool erase = false;  // the application area the file does not reach set to 0xFF too
  bool exitCode = false;
  std::string backup;
  bool backupAll = false;
  // erase and flash --erase: a unit's number in the 0xFF's way is wiped too (else refused)
  bool wipeUnits = false;

  // Filled by CheckPageOptions.
  unsigned first = 0;  // first byte of the span (a page base)
  unsigned last = 0;   // last byte of the span
  std::uint32_t offsetValue = 0;
};

// The command's own options. which: "flash", "verify", "read" or "erase".
void AddPageOptions(CLI::App& command, PageOptions& options, const std::string& which);

// After parsing: empty, or why the words make no sense. Fills the span and the offset.
// several: more than one port was given.
std::string CheckPageOptions(PageOptions& options, const std::string& which, bool several);

}  // namespace plenk
