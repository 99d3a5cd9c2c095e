#pragma once
// What the command line's flash, verify, dry run, read and erase share: one port's run over
// the page walk, with its log rows, its result line and what the operator is told after.
// Each command lives in a file of its own (FlashCommand.cpp, ReadCommand.cpp, ...).

#include <functional>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/ConsoleLog.h"
#include "cli/OutputFiles.h"
#include "image/FileImage.h"
#include "image/ImageWriter.h"
#include "procedures/PageWalk.h"

namespace plenk {

inline const std::string ReadOkText = "Read OK";
inline const std::string ReadErrorText = "Read Error";
inline const std::string EraseOkText = "Erase OK";
inline const std::string EraseErrorText = "Erase Error";
inline const std::string DryRunErrorText = "Dry Run Error";

struct CommandContext {
  const Invocation& inv;
  const FileImage* file;  // flash, verify and the dry run: the file, checked whole
  Bootloader& boot;
  RunLog& log;  // the port's log, or one that saves a simulated device's flash first
  Console& console;
  std::string port;
  bool several = false;            // more than one port: lines carry the port in front
  const RunOptions& run;           // stop request, report and progress
  std::vector<std::string> notes;  // told on the error stream after the run
  int exitStatus = -1;             // when the result's own status does not say why
  PortFiles files;                 // what the command writes for this port, named and checked
  // flash: what must happen before the first page is written (a unit's number taken), told
  // what the device holds in beforeFirstWritePages; a reason refuses the write, with
  // exitStatus set by it.
  std::vector<unsigned> beforeFirstWritePages;
  std::function<std::string(const DeviceBytes&)> beforeFirstWrite;
  // verify: pages read beside the file's (twice alike, before them), and what to make of the
  // device's bytes there; false fails the verify, with what it said among the notes.
  std::vector<unsigned> extraPages;
  std::function<bool(const DeviceBytes&, std::vector<std::string>& notes)> checkDevice;
  // Told there too, but no problem of the run: what a command that succeeded did ("4 pages
  // read into unit.hex"). --json's problem and the record's stay empty for it.
  std::vector<std::string> said;
  // flash: the notes say why a page failed (it was not written), so no word of read-backs
  bool failureSaid = false;
};

// A file to write (read's OUT, a backup) could not be written.
constexpr int CannotWriteExit = 73;

// The command's run on one port.
RunResult RunPageCommand(CommandContext& context);
RunResult RunFlashCommand(CommandContext& context);
RunResult RunVerifyCommand(CommandContext& context);
RunResult RunDryRunCommand(CommandContext& context);
RunResult RunReadCommand(CommandContext& context);
RunResult RunEraseCommand(CommandContext& context);

// "flash", "verify", "dry run", "read", "erase".
std::string CommandName(const Invocation& inv);
// The command that flashes a backup back where it came from (a raw binary at its offset).
std::string RollbackCommand(const Invocation& inv, const std::string& port,
                            const std::string& backup, unsigned firstPage);
// The pages a command walks, for the progress line before the runs start.
unsigned CommandPages(const Invocation& inv, const FileImage* file);
// What an unfinished run leaves behind, for the note after an interruption or a silent device.
std::string Unfinished(const Invocation& inv, const RunReport& report);

// ---- Shared by the commands --------------------------------------------------------------

// The walk's options from the run's.
WalkOptions WalkOptionsFor(const CommandContext& context);
// The log's rows of the file's records, each once every page it reaches is done.
class LogRows {
 public:
  // verify: a byte the device does not hold as the file has it shows as "er".
  LogRows(const FileImage& file, RunLog& log, bool verify);
  // Rows whose pages are all at or below base.
  void UpTo(unsigned base, const DeviceBytes& device);
  // The rest, once the walk went over every page.
  void Rest(const DeviceBytes& device);

 private:
  void Print(const FileRow& row, const DeviceBytes& device);
  std::uint64_t Address(const FileRow& row, unsigned j) const;
  const FileImage& file_;
  RunLog& log_;
  bool verify_;
  std::vector<std::pair<unsigned, std::size_t>> order_;  // last page, row index
  std::size_t next_ = 0;
};

// The format of a file to write: --format, else its name's ending, else Intel HEX.
FileFormat OutputFormat(const std::string& name, const std::string& asked);
// The device's bytes in the pages, as a file of that format.
std::string DeviceText(FileFormat format, const DeviceBytes& device,
                       const std::vector<unsigned>& pages, unsigned recordBytes,
                       const std::string& lineEnd = TextLineEnd);
std::string AddressText(unsigned value);  // "0x1F00"

}  // namespace plenk
