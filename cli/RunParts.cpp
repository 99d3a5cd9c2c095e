#include "cli/RunParts.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "cli/CommandLine.h"
#include "cli/PageCommand.h"
#include "shell/Entry.h"

namespace plenk::cli {

int ExitFor(RunResult result, int stopSignal) {
  switch (result) {
    case RunResult::Ok:
      return exit_code::Ok;
    case RunResult::Failed:
      return exit_code::RunFailed;
    case RunResult::BootError:
      return exit_code::NoDevice;
    case RunResult::NoFile:
    case RunResult::Damaged:
      return exit_code::BadFile;
    case RunResult::Interrupted:
      return InterruptedExitStatus(stopSignal);
  }
  return exit_code::RunFailed;
}

std::string Hex4(unsigned a) {
  std::ostringstream s;
  s << "0x" << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << a;
  return s.str();
}

// What Boot Error means and what to check, with the port it tried.
std::string BootErrorText(const std::string& port, const std::string& device) {
  const std::string where =
      OneLine(port) + (device != port && !device.empty() ? " = " + OneLine(device) : "");
  return "the boot loader on " + where +
         " did not answer its entry; nothing was written. Check the wiring "
         "(TX, RX, ground, DTR and RTS), that no other program reads the port, "
         "and that the device is powered";
}

// The same words on standard error, in --json and in the record.
std::string SilentText(const RunReport& r) {
  return "the device stopped answering at page " + Hex4(r.silentPage);
}

std::string Skipped(const SkippedBytes& b, const std::string& why) {
  return std::to_string(b.count) + (b.count == 1 ? " byte at " : " bytes at ") + Hex4(b.first) +
         (b.count == 1 ? "" : "–" + Hex4(b.last)) + (b.count == 1 ? " lies " : " lie ") + why +
         " and " + (b.count == 1 ? "was" : "were") + " not written";
}

std::string Clock(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  std::ostringstream o;
  o << s / 60 << ':' << std::setw(2) << std::setfill('0') << s % 60;
  return o.str();
}

// "interrupted by signal 2", or without a number for a request that came without one.
std::string InterruptedBy(int signal) {
  return std::string("interrupted") + (signal > 0 ? " by signal " + std::to_string(signal) : "");
}

// The error result line of the command, which a run that could not keep its result shows.
std::string ErrorTextFor(const Invocation& inv) {
  switch (inv.command) {
    case Command::Flash:
      return inv.pages.dryRun ? DryRunErrorText : FlashErrorText;
    case Command::Verify:
      return VerifyErrorText;
    case Command::Read:
      return ReadErrorText;
    case Command::Erase:
      return EraseErrorText;
    default:
      return FlashErrorText;
  }
}

}  // namespace plenk::cli
