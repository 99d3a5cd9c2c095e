// plenk-update's command line end to end: the real program through the real serial backend
// against plenk-devsim, the simulated device on a pseudo-terminal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "CliRig.h"
#include "SimRig.h"

namespace plenk::test {
namespace {

// Writes an image with two separate blocks, at 0x0000 and 0x0400, flashes it, then verifies it in
// a second run against the same device. The two outputs are compared with each other and the
// device's 8 KiB flash file with the image, so a run that prints success without storing the bytes
// still fails here.
TEST(CommandLine, FlashThenVerifyThroughAPseudoTerminal) {
  const std::string hex =
      HexLines(0x0000, 200) + HexLines(0x0400, 40, 0x80, 20) + EndRecord() + "\r\n";
  TempFile file(hex);
  const std::string flash = file.Dir() + "/flash.bin";
  // The 5A fill marks bytes that nobody wrote; the last checks look for it at the edges of both
  // blocks.
  DevSim sim({"--fill", "5A"}, flash);
  ASSERT_FALSE(sim.Path().empty());

  const Outcome f = RunUpdate("flash " + file.Path() + " --port " + sim.Path(), file);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(LastLine(f.out), "Flash Write OK  ");
  // 54 characters are one whole row: four address digits, two blanks, sixteen byte pairs with
  // fifteen blanks between them (47), and the newline.
  EXPECT_EQ(f.out.substr(0, 54), "0000  10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n");
  EXPECT_NE(f.out.find("\n0400  80 81"), std::string::npos);

  const Outcome v = RunUpdate("verify " + file.Path() + " --port " + sim.Path(), file);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(LastLine(v.out), "Verify OK");
  // Cuts each result line off before comparing: "Verify OK" and its newline are 10 characters,
  // "Flash Write OK" with its two trailing blanks and newline 17. What remains is the page dump,
  // which must be the same for both commands.
  EXPECT_EQ(v.out.substr(0, v.out.size() - 10), f.out.substr(0, f.out.size() - 17))
      << "the same rows";

  const std::string device = ReadAll(flash);
  // This has to be an ASSERT: the loops below index the string directly, and a shorter file would
  // be read past its end.
  ASSERT_EQ(device.size(), 8192u);
  for (unsigned a = 0; a < 200; ++a) EXPECT_EQ(std::uint8_t(device[a]), 0x10 + a) << a;
  for (unsigned a = 0; a < 40; ++a) EXPECT_EQ(std::uint8_t(device[0x400 + a]), 0x80 + a) << a;
  // 200 is 0xC8, in the page 0xC0 to 0xFF that the file fills only up to 0xC7, so the rest of that
  // page must survive the write. 0x428 is the same case behind the second block, which ends at
  // 0x427, and 0x3FF is the byte just before that block.
  EXPECT_EQ(std::uint8_t(device[200]), 0x5A) << "bytes the file does not set keep their value";
  EXPECT_EQ(std::uint8_t(device[0x3FF]), 0x5A);
  EXPECT_EQ(std::uint8_t(device[0x428]), 0x5A);
}

TEST(CommandLine, ExitStatusAndMessages) {
  const std::string good = HexLines(0, 64) + EndRecord() + "\r\n";
  std::string damaged = good;
  damaged.replace(damaged.find("\r\n:") + 2, 1, "#");  // line 2 loses its record mark
  // One run and what it must leave behind. lastOut is compared as a whole, so an empty one expects
  // no result line, while errHas is only searched for, so an empty one matches whatever was
  // printed. devsim holds options added to the common fill.
  struct Case {
    const char* name;
    std::vector<std::string> devsim;
    std::string hex;
    std::string args;  // FILE and PORT stand for the file and the device
    int status;
    const char* lastOut;
    const char* errHas;
    bool deviceUntouched;
  };
  // The statuses follow the cause: 1 when the device differs or does not take a byte, 2 when the
  // port or device is not reached, 3 for the file, 64 for the command line. The last case succeeds
  // and still expects an untouched device, because port "sim" flashes the simulated device inside
  // the program and not the one on the pseudo-terminal.
  const Case cases[] = {
      {"a damaged file writes nothing",
       {},
       damaged,
       "flash FILE --port PORT",
       3,
       "Flash Write Error",
       "line 2: ",
       true},
      {"a damaged file is not verified",
       {},
       damaged,
       "verify FILE --port PORT",
       3,
       "Verify Error",
       "line 2: ",
       true},
      {"a file cut short writes nothing",
       {},
       HexLines(0, 64),
       "flash FILE --port PORT",
       3,
       "Flash Write Error",
       "image.hex ends at line 4 without its end-of-file record: cut short? nothing was "
       "written\n",
       true},
      {"an empty file is not verified",
       {},
       "",
       "verify FILE --port PORT",
       3,
       "Verify Error",
       "image.hex holds no data byte at all; nothing was written\n",
       true},
      {"a differing device", {}, good, "verify FILE --port PORT", 1, "Verify Error", "", true},
      {"a cell that will not take its value",
       {"--stuck", "5"},
       good,
       "flash FILE --port PORT",
       1,
       "Flash Write Error",
       "",
       false},
      {"no boot loader",
       {"--silent-from", "0"},
       good,
       "flash FILE --port PORT",
       2,
       "Boot Error",
       " did not answer its entry; nothing was written. Check the wiring (TX, RX, ground, DTR "
       "and RTS), that no other program reads the port, and that the device is powered",
       true},
      {"a COM port past COM4",
       {},
       good,
       "flash FILE --port COM5",
       64,
       "",
       "COM5: only COM1 to COM4 exist",
       true},
      {"a port that does not open",
       {},
       good,
       "flash FILE --port /nonexistent/tty",
       2,
       "",
       "cannot open /nonexistent/tty: no such file",
       true},
      {"a file that does not open",
       {},
       good,
       "flash FILE.missing --port PORT",
       3,
       "Flash Write Error",
       ".missing': no such file",
       true},
      {"a directory is no file",
       {},
       good,
       "verify DIR --port PORT",
       3,
       "Verify Error",
       "': is a directory",
       true},
      {"no file", {}, good, "flash", 64, "", "FILE is required", true},
      {"a trace that cannot be written touches nothing",
       {},
       good,
       "flash FILE --port PORT --trace /dev/null/run.trace",
       64,
       "",
       "cannot make the trace folder /dev/null: Not a directory",
       true},
      {"--trace-host alone",
       {},
       good,
       "flash FILE --port PORT --trace-host",
       64,
       "",
       "--trace-host belongs to --trace",
       true},
      {"no trace of a listing", {}, good, "ports --trace x", 64, "", "--trace belongs to flash", true},
            {"an unknown verb", {}, good, "rewind FILE", 64, "", "rewind", true},
      {"the simulated device built in",
       {},
       good,
       "flash FILE --port sim",
       0,
       "Flash Write OK  ",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.hex);
    const std::string flash = file.Dir() + "/flash.bin";
    std::vector<std::string> options = {"--fill", "A5"};
    options.insert(options.end(), c.devsim.begin(), c.devsim.end());
    // A copy, since the placeholders are replaced in place and the table is const.
    std::string args = c.args;
    {
      // The simulator lives only in this block, so it has ended by the time its flash file is read
      // below.
      DevSim sim(options, flash);
      // Replaces the first occurrence only and does nothing when the key is absent. The search
      // respects case, so PORT leaves the option --port alone, and "FILE.missing" becomes the real
      // path with .missing behind it.
      auto put = [&](const std::string& key, const std::string& value) {
        const auto at = args.find(key);
        if (at != std::string::npos) args.replace(at, key.size(), value);
      };
      put("FILE", file.Path());
      put("DIR", file.Dir());
      put("PORT", sim.Path());
      const Outcome o = RunUpdate(args, file);
      EXPECT_EQ(o.status, c.status) << o.out << o.err;
      EXPECT_EQ(LastLine(o.out), c.lastOut);
      EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    }
    const std::string device = ReadAll(flash);
    ASSERT_EQ(device.size(), 8192u);
    // The fill A5 was given to every device above, so a single written byte with another value
    // makes this false.
    const bool untouched = device == std::string(8192, '\xA5');
    EXPECT_EQ(untouched, c.deviceUntouched);
  }
}

// The device holds 0x14 where the file wants 0x15, and its first read of that page brings the
// byte with a bit flipped, as 0x15: --skip-unchanged must not take the page as unchanged on
// that one read, and writes it.
TEST(CommandLine, SkipUnchangedIsNotFooledByOneCorruptedRead) {
  TempFile file(HexLines(0, 64) + EndRecord() + "\r\n");
  const std::string flash = file.Dir() + "/flash.bin";
  std::string held(8192, '\xFF');
  for (unsigned a = 0; a < 64; ++a) held[a] = static_cast<char>(0x10 + a);
  // The only byte that differs from the file, so the decision to write the page rests on it alone.
  held[5] = 0x14;
  std::ofstream(flash, std::ios::binary) << held;
  {
    // The same file is the device's starting content and the place its flash is saved to. It has
    // to be complete before the simulator starts, which holds because the temporary stream above
    // closes at the end of its statement.
    DevSim sim({"--flash", flash, "--corrupt", "0:5"}, flash);
    const Outcome o =
        RunUpdate("flash " + file.Path() + " --port " + sim.Path() + " --skip-unchanged", file);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(LastLine(o.out), "Flash Write OK  ");
  }
  const std::string device = ReadAll(flash);
  ASSERT_EQ(device.size(), 8192u);
  EXPECT_EQ(std::uint8_t(device[5]), 0x15);
}

TEST(CommandLine, APortThatVanishesMidRunEndsTheRunSoon) {
  // 640 bytes are ten pages, so after the first page write there is still most of the run left to
  // interrupt.
  TempFile file(HexLines(0, 640) + EndRecord() + "\r\n");
  const std::string events = file.Dir() + "/events";
  // Held by pointer so that the device can be destroyed in the middle of the test. The 9600 pace
  // keeps the run from finishing before that happens.
  auto sim = std::make_unique<DevSim>(
      std::vector<std::string>{"--pace", "9600", "--events", events}, file.Dir() + "/flash.bin");
  Background run("flash " + file.Path() + " --port " + sim->Path(), file, "run");
  // Past the entry, into the pages: the device has served its first page write.
  ASSERT_TRUE(AppearsIn(events, "write 1\n", 60)) << ReadAll(events);
  sim.reset();  // the device and its terminal go away
  const auto gone = std::chrono::steady_clock::now();
  const Outcome o = run.Wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
  // Status 1 and not 2: the port had opened and a page had been written, so the device may hold
  // part of the new image, which is also why the message asks for a new flash.
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(LastLine(o.out), "Flash Write Error");
  EXPECT_NE(o.err.find("the device went away during the run"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("so the device needs a new flash"), std::string::npos) << o.err;
  // Every read fails at once on a port that is gone, instead of waiting out its time-out
  // (a silent port would take minutes here).
  EXPECT_LT(seconds, 20);
}

// A network port that cannot be one is a bad argument (exit 64, nothing opened), and the
// message names the part that is wrong; a long value is cut, not echoed whole.
TEST(CommandLine, ABadNetworkPortNameSaysWhichPartIsWrong) {
  TempFile file(HexLines(0, 64) + EndRecord() + "\r\n");
  struct Case {
    std::string url;
    std::string says;
  };
  // Each entry breaks one part of the name. 127.1 and 1.2.3 are short forms that some address
  // parsers expand, so they must be refused by name and not turned into another host. The last
  // value has 10 + 70000 + 5 = 70015 characters, the count the message must give.
  const Case cases[] = {
      {"rfc2217://host:99999", "the port 99999 is out of range (1 to 65535)"},
      {"rfc2217://host:abc", "the port abc is not a number"},
      {"rfc2217://host:-1", "the port -1 is not a number"},
      {"rfc2217://user@host:3333", "a user part (user@) is not supported"},
      {"rfc2217://host:3333/path", "a path (/path) is not supported"},
      {"rfc2217://host:3333?x=1", "a query (?x=1) is not supported"},
      {"rfc2217://host", "the port is missing"},
      {"rfc2217://::1:3333", "an IPv6 address needs brackets"},
      {"rfc2217://127.1:3333", "the host 127.1 is no IPv4 address written in full"},
      {"rfc2217://1.2.3:3333", "the host 1.2.3 is no IPv4 address written in full"},
      {"rfc2217://" + std::string(70000, 'h') + ":3333", "… (70015 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    // The quotes keep a shell from giving a meaning of its own to characters such as the question
    // mark in a query.
    const Outcome o = RunUpdate("flash " + file.Path() + " -p '" + c.url + "'", file);
    EXPECT_EQ(o.status, 64) << o.err.substr(0, 400);
    EXPECT_EQ(o.out, "");
    // The first 64 characters of the value must be echoed; a shorter name appears in full, since
    // substr stops at its end.
    EXPECT_NE(o.err.find("not a network port: " + c.url.substr(0, 64)), std::string::npos)
        << o.err.substr(0, 400);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err.substr(0, 400);
    EXPECT_LT(o.err.size(), 600u) << "a long value is cut";
  }
  // The window's devices too, before any display is looked for.
  const Outcome window = RunUpdate("--com1 rfc2217://127.0.0.1:99999", file);
  EXPECT_EQ(window.status, 64) << window.err;
  EXPECT_NE(window.err.find("the port 99999 is out of range"), std::string::npos) << window.err;
}

TEST(CommandLine, ASecondProgramCannotTakeAPortInUse) {
  TempFile file(HexLines(0, 320) + EndRecord() + "\r\n");
  const std::string events = file.Dir() + "/events";
  // The pace stretches the five pages of the first run so that it still holds the port while the
  // second program tries to open it.
  DevSim sim({"--pace", "9600", "--events", events}, file.Dir() + "/flash.bin");
  Background first("flash " + file.Path() + " --port " + sim.Path(), file, "first");
  // The first program has the port once its device serves a page.
  ASSERT_TRUE(AppearsIn(events, "read 1\n", 60)) << ReadAll(events);
  const Outcome second = RunUpdate("verify " + file.Path() + " --port " + sim.Path(), file);
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find(sim.Path() + ": busy: another program has it open"), std::string::npos)
      << second.err;
  // The refused attempt must not have disturbed the transfer under way, so the first run is
  // followed to its successful end.
  const Outcome o = first.Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(LastLine(o.out), "Flash Write OK  ");
}

TEST(CommandLine, HelpAndVersion) {
  // An empty file, made only for the folder that comes with it.
  TempFile dir("");
  const Outcome help = RunUpdate("--help", dir);
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"flash FILE", "verify FILE", "ports", "--port", "sim", "64"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  const Outcome version = RunUpdate("--version", dir);
  EXPECT_EQ(version.status, 0);
  // A search with rfind from position 0 can match only at the start, so this checks the prefix and
  // leaves the version itself open.
  EXPECT_EQ(version.out.rfind("plenk-update ", 0), 0u);
  // Only the status is checked, because the list depends on the machine the test runs on.
  EXPECT_EQ(RunUpdate("ports", dir).status, 0);
}

}  // namespace
}  // namespace plenk::test
