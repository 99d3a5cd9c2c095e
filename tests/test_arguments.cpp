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

}  // namespace
}  // namespace plenk
