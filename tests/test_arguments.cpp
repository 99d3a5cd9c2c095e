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

}  // namespace
}  // namespace plenk
