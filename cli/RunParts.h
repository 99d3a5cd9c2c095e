#pragma once
// Small pieces that several parts of a command's run on its ports share: the exit status of a
// result and the words for a stop, a Boot Error, a silent device and bytes left out. They live
// in plenk::cli because plenk already has some of these names (the procedures' BootErrorText).

#include <chrono>
#include <string>

#include "cli/Arguments.h"
#include "procedures/Procedures.h"

namespace plenk::cli {

using Seconds = std::chrono::duration<double>;
using WallClock = std::chrono::steady_clock;

int ExitFor(RunResult result, int stopSignal);
std::string Hex4(unsigned a);  // "0x1F00"
std::string BootErrorText(const std::string& port, const std::string& device);
std::string SilentText(const RunReport& r);
// "3 bytes at 0x1F00–0x1F02 lie WHY and were not written"
std::string Skipped(const SkippedBytes& b, const std::string& why);
std::string Clock(double seconds);  // "1:05"
std::string InterruptedBy(int signal);
std::string ErrorTextFor(const Invocation& inv);

}  // namespace plenk::cli
