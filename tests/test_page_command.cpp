// What the page commands tell the operator after a run, worked out from the run's report and
// the command line alone: what an unfinished run left, and the command that undoes a flash.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/Arguments.h"
#include "cli/PageCommand.h"

namespace plenk {
namespace {

Invocation Parse(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const Parsed parsed = ParseArguments(words, out, err);
  EXPECT_TRUE(parsed.invocation) << err.str();
  return parsed.invocation ? *parsed.invocation : Invocation{};
}

TEST(PageCommand, AnUnfinishedRunSaysTheDeviceNeedsAFlashOnlyWhenAWriteWasSent) {
  const Invocation flash = Parse({"flash", "fw.hex"});
  const Invocation erase = Parse({"erase"});
  RunReport report;
  report.pagesTotal = 5;
  EXPECT_EQ(Unfinished(flash, report), "no page was written, so the device holds what it held before");
  EXPECT_EQ(Unfinished(erase, report), "no page was written, so the device holds what it held before");
  report.writesSent = 1;  // a write whose check never came: partly written
  EXPECT_EQ(Unfinished(flash, report), "0 of 5 pages were written, so the device needs a new flash");
  EXPECT_EQ(Unfinished(erase, report), "0 of 5 pages were written, so the device needs a new erase");
}

TEST(PageCommand, TheRollbackCommandPutsABackupBackWhereItCameFrom) {
  const Invocation plain = Parse({"flash", "fw.hex"});
  const Invocation mapped = Parse({"--com2", "/dev/ttyUSB1", "flash", "fw.hex", "-p", "COM2"});
  const struct {
    const Invocation* inv;
    std::string port, backup;
    unsigned first;
    std::string command;
  } cases[] = {
      {&plain, "/dev/ttyUSB0", "old.hex", 0x400, "plenk-update flash old.hex -p /dev/ttyUSB0"},
      {&plain, "COM1", "old.srec", 0x400, "plenk-update flash old.srec -p COM1"},
      {&plain, "COM1", "old.bin", 0x400, "plenk-update flash old.bin --offset 0x0400 -p COM1"},
      {&plain, "COM1", "old.BIN", 0, "plenk-update flash old.BIN -p COM1"},
      {&mapped, "COM2", "my old.bin", 0x40,
       "plenk-update flash 'my old.bin' --offset 0x0040 --com2 /dev/ttyUSB1 -p COM2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RollbackCommand(*c.inv, c.port, c.backup, c.first), c.command);
}

}  // namespace
}  // namespace plenk
