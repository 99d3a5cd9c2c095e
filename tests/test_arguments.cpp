// The command line's words as every platform reads them (this suite also runs in the Windows
// build, where CLI11 would otherwise take "/name" for an option).
#include <gtest/gtest.h>

#include <sstream>

#include "cli/Arguments.h"

namespace plenk {
namespace {

TEST(Arguments, APathWithALeadingSlashIsAFileOnEveryPlatform) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::vector<std::string> ports;
  };
  const Case cases[] = {
      {{"flash", "/home/me/fw/demo.hex", "--port", "COM1"}, "/home/me/fw/demo.hex", {"COM1"}},
      {{"verify", "/p", "-p", "/dev/ttyUSB0"}, "/p", {"/dev/ttyUSB0"}},
      {{"--port", "COM2", "flash", "/help"}, "/help", {"COM2"}},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    const Parsed parsed = ParseArguments(c.args, out, err);
    ASSERT_TRUE(parsed.invocation.has_value()) << c.file << ": " << err.str();
    EXPECT_EQ(parsed.invocation->file, c.file);
    EXPECT_EQ(parsed.invocation->ports, c.ports);
  }
  // An option written the Windows way is not one here either: it is an extra word.
  std::ostringstream out, err;
  EXPECT_FALSE(ParseArguments({"flash", "a.hex", "/port", "COM1"}, out, err).invocation);
}

// Numbers mean what they look like: 0x hexadecimal, plain digits decimal, and a leading zero
// without the x (octal to C, hexadecimal or decimal to a person) refused as ambiguous. An
// option that does not apply to the file is refused, not ignored.
TEST(Arguments, NumbersMeanWhatTheyLookLikeAndOptionsThatDoNotApplyAreRefused) {
  const struct {
    std::vector<std::string> args;
    unsigned offset, first, last;  // when taken
    std::string refused;           // else the start of the reason
  } cases[] = {
      {{"flash", "a.bin", "--offset", "0x100"}, 0x100, 0, 0, ""},
      {{"flash", "a.bin", "--offset", "256"}, 256, 0, 0, ""},
      {{"flash", "a.bin", "--offset", "0"}, 0, 0, 0, ""},
      {{"flash", "a.bin", "--offset", "0XFFFFFFFF"}, 0xFFFFFFFF, 0, 0, ""},
      {{"flash", "a.bin", "--offset", "0100"}, 0, 0, 0, "--offset 0100 is ambiguous"},
      {{"flash", "a.bin", "--offset", "0x"}, 0, 0, 0, "--offset takes an address"},
      {{"flash", "a.bin", "--offset", "0x100000000"}, 0, 0, 0, "--offset takes an address"},
      {{"flash", "a.bin", "--offset", "0b101"}, 0, 0, 0, "--offset takes an address"},
      {{"flash", "a.bin", "--offset", "1e3"}, 0, 0, 0, "--offset takes an address"},
      {{"flash", "a.hex", "--format", "srec", "--offset", "0x100"}, 0, 0, 0,
       "--offset places a raw binary file"},
      {{"read", "x.hex", "--range", "0x0100-0x01FF"}, 0, 0x100, 0x1FF, ""},
      {{"read", "x.hex", "--range", "256-511"}, 0, 256, 511, ""},
      {{"read", "x.hex", "--range", "0100-0177"}, 0, 0, 0, "--range 0100 is ambiguous"},
      {{"erase", "--range", "0-0177"}, 0, 0, 0, "--range 0177 is ambiguous"},
      // erase never suggests an end it then refuses.
      {{"erase", "--range", "0x1E00-0x1F00"}, 0, 0, 0,
       "erase never touches the boot loader's area from 0x1F00: --range runs upwards within "
       "0x0000-0x1EFF"},
      {{"erase", "--range", "0x1E00-0x2000"}, 0, 0, 0,
       "erase never touches the boot loader's area from 0x1F00: --range runs upwards within "
       "0x0000-0x1EFF"},
      {{"erase", "--range", "0x1E00-0x1EFE"}, 0, 0, 0,
       "--range must cover whole pages of 64 bytes: A a page's first byte (0x1E00), B a page's "
       "last (0x1EFF)"},
      {{"erase", "--range", "0x1E00-0x1EFF"}, 0, 0x1E00, 0x1EFF, ""},
      {{"read", "x.bin", "--record-bytes", "32"}, 0, 0, 0, "--record-bytes belongs to HEX"},
      {{"read", "x.hex", "--format", "bin", "--record-bytes", "16"}, 0, 0, 0,
       "--record-bytes belongs to HEX"},
      {{"read", "x.bin"}, 0, 0, 0x1EFF, ""},
      {{"flash", "a.hex", "--backup", "old.elf"}, 0, 0, 0, "--backup writes Intel HEX"},
      {{"flash", "a.hex", "--backup", "old"}, 0, 0, 0, "--backup writes Intel HEX"},
      {{"flash", "a.hex", "--backup", "old.S19"}, 0, 0, 0, ""},
      // An empty word names nothing: never taken for the option's default.
      {{"erase", "--range", ""}, 0, 0, 0, "--range needs a value, not an empty word"},
      {{"flash", "a.hex", "--backup", ""}, 0, 0, 0, "--backup needs a value"},
      {{"flash", "a.hex", "--trace", ""}, 0, 0, 0, "--trace needs a value"},
      {{"flash", "a.hex", "--log-dir", ""}, 0, 0, 0, "--log-dir needs a value"},
      {{"flash", "a.bin", "--offset", ""}, 0, 0, 0, "--offset needs a value"},
      {{"read", "-", "--json"}, 0, 0, 0, "read - writes the file to standard output"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.args) words += w + " ";
    SCOPED_TRACE(words);
    std::ostringstream out, err;
    const Parsed parsed = ParseArguments(c.args, out, err);
    if (!c.refused.empty()) {
      EXPECT_FALSE(parsed.invocation);
      EXPECT_EQ(parsed.status, 64);
      EXPECT_EQ(err.str().rfind("plenk-update: " + c.refused, 0), 0u) << err.str();
      continue;
    }
    ASSERT_TRUE(parsed.invocation) << err.str();
    EXPECT_EQ(parsed.invocation->pages.offsetValue, c.offset);
    EXPECT_EQ(parsed.invocation->pages.first, c.first);
    EXPECT_EQ(parsed.invocation->pages.last, c.last);
  }
}

// The habits of the usual flashing tools: a line speed, a command mistyped, a command's help.
TEST(Arguments, TheUsualToolsHabitsAreMet) {
  const struct {
    std::vector<std::string> args;
    std::string refused;  // the start of the reason; empty: taken
  } cases[] = {
      {{"flash", "fw.hex", "-b", "9600"}, ""},
      {{"-b", "9600", "verify", "fw.hex"}, ""},
      {{"read", "x.hex", "--baud=9600"}, ""},
      {{"flash", "fw.hex", "-b", "115200"},
       "--baud 115200: the boot loader's line runs at 9600 baud, fixed, and the port is always "
       "set to it; leave --baud out"},
      {{"--baud", "57600", "erase"}, "--baud 57600: the boot loader's line runs at 9600 baud"},
      {{"ports", "--baud", "9600"}, "--baud belongs to flash, verify, read or erase"},
      {{"flsh", "fw.hex"}, "'flsh' is not a command; did you mean 'flash'?"},
      {{"-p", "COM2", "verfiy", "fw.hex"}, "'verfiy' is not a command; did you mean 'verify'?"},
      {{"--port", "COM2", "--com1", "/dev/ttyUSB0", "hist"},
       "'hist' is not a command; did you mean 'history'?"},
      {{"erse", "-p", "COM1"}, "'erse' is not a command; did you mean 'erase'?"},
      {{"fw.hex"}, "'fw.hex' is not a command; the commands are flash, verify, read, erase, ports"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.args) words += w + " ";
    SCOPED_TRACE(words);
    std::ostringstream out, err;
    const Parsed parsed = ParseArguments(c.args, out, err);
    if (c.refused.empty()) {
      EXPECT_TRUE(parsed.invocation) << err.str();
      continue;
    }
    EXPECT_FALSE(parsed.invocation);
    EXPECT_EQ(parsed.status, 64);
    EXPECT_EQ(err.str().rfind("plenk-update: " + c.refused, 0), 0u) << err.str();
  }

  // A command's help: its own options first, and the program's long footer only in the
  // program's help.
  for (const char* command : {"flash", "verify", "read", "erase"}) {
    SCOPED_TRACE(command);
    std::ostringstream out, err;
    ParseArguments({command, "--help"}, out, err);
    const std::string help = out.str();
    const auto own = help.find(std::string(command) == "flash" || std::string(command) == "verify"
                                   ? "--format"
                                   : "--range");
    ASSERT_NE(own, std::string::npos) << help;
    EXPECT_LT(own, help.find("--port")) << help;
    EXPECT_EQ(help.find("Exit status:"), std::string::npos) << help;
    EXPECT_NE(help.find("plenk-update --help"), std::string::npos) << help;
  }
  std::ostringstream out, err;
  ParseArguments({"--help"}, out, err);
  EXPECT_NE(out.str().find("Exit status:"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace plenk
