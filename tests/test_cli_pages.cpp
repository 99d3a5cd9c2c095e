// read, erase, the dry run, the backup and the file formats, process against process: the
// real program against plenk-devsim on a pseudo-terminal, its flash checked byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <random>

#include "CliRig.h"
#include "SimRig.h"

namespace plenk::test {
namespace {

// The part of the flash below the boot loader's area: 0x1F00 bytes are 124 pages of 64, and the
// remaining 0x100 of the 8192 belong to the boot loader. A read or erase without a range stops
// here, so expected contents are cut at this size in the tests below.
constexpr unsigned AppBytes = 0x1F00;

// A flash file for plenk-devsim: 8 KiB of bytes nobody would write by chance.
std::string RandomFlash(unsigned seed) {
  // The standard fixes this generator's sequence, so the same seed gives the same flash on every
  // call. A test can therefore call RandomFlash again for its expected bytes where it kept no
  // copy.
  std::mt19937 random(seed);
  std::string bytes(8192, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A device started from the given flash, saved to flash.bin in the folder; report counts the
// commands it served.
struct Device {
  // Derives all file names from name, so two devices in one folder need different names, while a
  // loop may reuse one for a device started after the previous one ended. The starting image goes
  // to a file of its own, apart from flashFile, where the simulator saves the result. The caller's
  // options come first and the constructor adds its own behind them.
  Device(const TempFile& dir, const std::string& name, const std::string& flash,
         std::vector<std::string> options = {})
      : flashFile(dir.Dir() + "/" + name + ".bin"), report(dir.Dir() + "/" + name + ".report") {
    const std::string start = dir.Dir() + "/" + name + ".start";
    // The stream is a temporary that closes with this statement, so the image is complete on disk
    // before the simulator opens it.
    std::ofstream(start, std::ios::binary) << flash;
    options.insert(options.end(), {"--flash", start, "--report", report});
    sim = std::make_unique<DevSim>(options, flashFile);
  }
  std::string Path() const { return sim->Path(); }
  // Stops the device; its flash and its count of commands are then on disk.
  void Stop() {
    usleep(200 * 1000);  // the last leave is the last byte: let the device take it
    sim.reset();
  }
  // Meant for use after Stop, as is Report: until the simulator has ended, the files need not show
  // its final state.
  std::string Flash() const { return ReadAll(flashFile); }
  std::string Report() const { return ReadAll(report); }

  std::string flashFile, report;
  // A pointer, so that Stop can end the process while the paths stay usable for Flash and Report.
  std::unique_ptr<DevSim> sim;
};

// Reads 16 pages from one device into a file, flashes that file into a blank second device and
// compares the two. Writer and parser of a format are thus tested against each other, and the 0xFF
// beyond the span shows that nothing extra was written.
TEST(ReadCommand, RoundTripsThroughEveryOutputFormat) {
  TempFile dir("");
  const std::string original = RandomFlash(1);
  // 16 pages: every write costs the line's pauses (110 ms) even against an unpaced device.
  constexpr unsigned Span = 0x400;
  for (const char* out : {"dump.hex", "dump.srec", "dump.s19", "dump.bin", "dump32.hex"}) {
    SCOPED_TRACE(out);
    const std::string path = dir.Dir() + "/" + out;
    Device source(dir, "source", original);
    // Only the file named dump32.hex asks for longer records; the name serves as the switch.
    const std::string extra = std::string(out) == "dump32.hex" ? " --record-bytes 32" : "";
    // The range starts at 0 on purpose for dump.bin: raw binary carries no addresses, so the flash
    // below, which gives no --offset, puts its first byte at 0.
    const Outcome read =
        RunUpdate("read " + path + extra + " --range 0-0x3FF -p " + source.Path(), dir);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("Read OK"), std::string::npos) << read.out;
    EXPECT_NE(read.err.find("16 pages (0x0000–0x03FF) read into " + path), std::string::npos)
        << read.err;
    if (extra.empty() && std::string(out).find(".hex") != std::string::npos) {
      // A HEX record opens with a colon, a two-digit byte count, a four-digit address and a
      // two-digit type: 10 here means 16 data bytes, from 0x0000, type 00 for data. With
      // --record-bytes 32 the count becomes 20.
      EXPECT_EQ(ReadAll(path).substr(0, 9), ":10000000");
    }
    if (!extra.empty()) {
      EXPECT_EQ(ReadAll(path).substr(0, 9), ":20000000");
    }
    source.Stop();

    // The blank target tells copied bytes from those never written.
    Device target(dir, "target", std::string(8192, '\xFF'));
    const Outcome flash = RunUpdate("flash -q " + path + " -p " + target.Path(), dir);
    EXPECT_EQ(flash.status, 0) << flash.err;
    const Outcome verify = RunUpdate("verify -q " + path + " -p " + target.Path(), dir);
    EXPECT_EQ(verify.status, 0) << verify.err;
    target.Stop();
    const std::string copied = target.Flash();
    EXPECT_EQ(copied.substr(0, Span), original.substr(0, Span));
    EXPECT_EQ(copied.substr(Span), std::string(8192 - Span, '\xFF'));
  }
}

// Compares three extents of the same flash: --all takes the full 8 KiB with the boot area, a range
// takes just its pages, and "-" sends HEX to standard output. One device serves all the runs, and
// its report at the end proves that none of them wrote.
TEST(ReadCommand, AllOfItEqualsTheDevicesFlashAndARangeItsPages) {
  TempFile dir("");
  const std::string original = RandomFlash(2);
  Device device(dir, "dev", original);
  const std::string all = dir.Dir() + "/all.bin", part = dir.Dir() + "/part.bin";
  ASSERT_EQ(RunUpdate("read --all " + all + " -p " + device.Path(), dir).status, 0);
  EXPECT_EQ(ReadAll(all), original);
  ASSERT_EQ(RunUpdate("read --range 0x0040-0x00BF " + part + " -p " + device.Path(), dir).status,
            0);
  // 0x0040 to 0x00BF inclusive are 0x80 bytes, two pages. The file starts with the first byte of
  // the range, with no padding for the addresses below it.
  EXPECT_EQ(ReadAll(part), original.substr(0x40, 0x80));
  // To standard output, as HEX: the result line stays off it.
  const Outcome o = RunUpdate("read - --range 0-63 -p " + device.Path(), dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, 9), ":10000000");
  // The end-of-file record has to be the last line, since a result line behind it would spoil
  // output that is piped into another tool.
  EXPECT_EQ(LastLine(o.out), ":00000001FF");
  EXPECT_NE(o.err.find("Read OK"), std::string::npos);
  // Standard output that takes nothing (a full disk) leaves no copy: the read failed.
  const std::string cmd = std::string(UpdateExe) + " read - --range 0-63 --no-record -p " +
                          device.Path() + " >/dev/full 2>" + dir.Dir() + "/err";
  // Started through system so that the command itself can point standard output at /dev/full, a
  // device on which every write fails for lack of space.
  const int raw = std::system(cmd.c_str());
  const std::string err = ReadAll(dir.Dir() + "/err");
  // system returns a wait status, not the exit code, so it is unpacked first; -1 stands for an end
  // by signal and can match no expected code.
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 73) << err;
  EXPECT_NE(err.find("cannot write standard output: No space left on device"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Read Error"), std::string::npos) << err;
  device.Stop();
  // The report is complete only after Stop. The newline in the searched text ends the number, so
  // that a count such as 1 would not match 10.
  EXPECT_NE(device.Report().find("writes 0\n"), std::string::npos);
}

// Covers both outcomes of a read that does not repeat. One flipped byte costs another read and the
// output is still right, while a byte that changes each time ends the run after four reads with no
// output file.
TEST(ReadCommand, AByteFlippedOnceIsReadAgainAndOneThatNeverComesTheSameEndsIt) {
  TempFile dir("");
  const std::string original = RandomFlash(3);
  const std::string out = dir.Dir() + "/out.bin";
  {
    // The option names the read, counted from 0, and the byte within it: byte 7 of the eleventh
    // read arrives wrong.
    Device device(dir, "once", original, {"--corrupt", "10:7"});
    const Outcome o = RunUpdate("read " + out + " -p " + device.Path(), dir);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadAll(out), original.substr(0, AppBytes));
  }
  // Removes the good copy of the first run, so that the later check for a missing file speaks
  // about the second run alone.
  std::filesystem::remove(out);
  {
    Device device(dir, "noisy", original, {"--noisy", "5"});
    const Outcome o = RunUpdate("read " + out + " -p " + device.Path(), dir);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("page 0x0000 never read the same twice in 4 reads; nothing was written"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.out.find("Read Error"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
    device.Stop();
    // Even a failed read must send the leave command, exactly once, so that the device is not kept
    // in its boot loader.
    EXPECT_NE(device.Report().find("leaves 1\n"), std::string::npos) << device.Report();
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Dir()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos)
        << "no temporary file left: " << entry.path();
}

// An interrupted read must leave an existing output file unchanged, which rules out writing into
// it page by page. The signal is sent only after the device has reported serving a page, so it
// arrives during the transfer and not during start-up.
TEST(ReadCommand, CtrlCLeavesOutAsItWas) {
  TempFile dir("");
  const std::string out = dir.Dir() + "/out.hex";
  std::ofstream(out) << "the earlier backup\n";
  const std::string events = dir.Dir() + "/events";
  Device device(dir, "dev", RandomFlash(4), {"--pace", "9600", "--events", events});
  Background run("read " + out + " -p " + device.Path(), dir, "read");
  ASSERT_TRUE(AppearsIn(events, "\nread 1\n", 60)) << ReadAll(events);  // into the pages
  kill(run.Pid(), SIGINT);
  const Outcome o = run.Wait();
  // 130 is the shell's convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_NE(o.err.find("the device got its leave command; the read did not finish, so nothing "
                       "was written to " +
                       out),
            std::string::npos)
      << o.err;
  EXPECT_EQ(ReadAll(out), "the earlier backup\n");
  device.Stop();
  // The interrupt must not cut the session off: the program still sends its leave command before
  // it exits.
  EXPECT_NE(device.Report().find("leaves 1\n"), std::string::npos) << device.Report();
  for (const auto& entry : std::filesystem::directory_iterator(dir.Dir()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(ReadCommand, SeveralPortsNeedAPlaceForEach) {
  TempFile dir("");
  const std::string original = RandomFlash(5);
  // Two devices with different contents, so that files swapped between the ports would be noticed.
  Device a(dir, "a", original), b(dir, "b", RandomFlash(6));
  const std::string ports = " -p " + a.Path() + " -p " + b.Path();
  // Two ports and a single destination are refused as a usage error, as one copy would overwrite
  // the other or both would mix in one stream.
  EXPECT_EQ(RunUpdate("read " + dir.Dir() + "/one.hex" + ports, dir).status, 64);
  EXPECT_EQ(RunUpdate("read -" + ports, dir).status, 64);
  const Outcome o = RunUpdate("read " + dir.Dir() + "/dev-{port}.bin" + ports, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  // Rebuilds the file name the program is expected to make of a port: characters other than
  // letters, digits and the hyphen become underscores, and leading underscores go. "/dev/pts/3"
  // turns into "_dev_pts_3", then "dev_pts_3", and the file is dev-dev_pts_3.bin.
  auto name = [&](const std::string& port) {
    std::string safe;
    // isalnum is undefined for negative values, which a plain char can have, hence the cast.
    for (char c : port) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    while (!safe.empty() && safe[0] == '_') safe.erase(0, 1);
    return dir.Dir() + "/dev-" + safe + ".bin";
  };
  EXPECT_EQ(ReadAll(name(a.Path())), original.substr(0, AppBytes));
  EXPECT_EQ(ReadAll(name(b.Path())), RandomFlash(6).substr(0, AppBytes));
  // The folder does not exist beforehand, so the program has to make it. Both ports share the name
  // x.hex here, and the count of two shows that each still got its own file.
  const Outcome inDir = RunUpdate("read x.hex --out-dir " + dir.Dir() + "/out" + ports, dir);
  EXPECT_EQ(inDir.status, 0) << inDir.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir() + "/out"),
                          std::filesystem::directory_iterator()),
            2);
}

// Where each run of characters that are not blanks lies in a line: [first, last).
std::vector<std::pair<std::size_t, std::size_t>> Words(const std::string& line) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    // Without a further blank, find returns npos and min turns it into the line's length. For "ab
    // c" the result is [0,2) and [4,5). The end lies beyond i each time, so the loop advances.
    const std::size_t end = std::min(line.find(' ', i), line.size());
    words.emplace_back(i, end);
    i = end;
  }
  return words;
}

// A read's pages are the pages it read, its success is no problem, and the table of several
// ports has a heading over every column.
TEST(ReadCommand, ItsPagesAreThoseReadAndItsSuccessIsNoProblem) {
  TempFile dir("");
  Device a(dir, "a", RandomFlash(8)), b(dir, "b", RandomFlash(9));
  const Outcome json =
      RunUpdate("read --json --range 0-0xFF " + dir.Dir() + "/one.hex -p " + a.Path(), dir);
  // Must stop the test on failure, because the parser below throws on text that is not JSON.
  ASSERT_EQ(json.status, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  // 0x00 to 0xFF are 256 bytes, four pages.
  EXPECT_EQ(j["pages_done"], 4) << json.out;
  EXPECT_TRUE(j["problem"].is_null() || j["problem"] == "") << json.out;
  EXPECT_NE(json.err.find("4 pages (0x0000–0x00FF) read into"), std::string::npos) << json.err;

  const Outcome o = RunUpdate("read --range 0-0xFF x.hex --out-dir " + dir.Dir() + "/out -p " +
                                  a.Path() + " -p " + b.Path(),
                              dir);
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  std::string line, heading;
  std::vector<std::string> rows;
  // Lines before the heading are skipped and all after it count as rows. The size check below
  // therefore also demands that nothing follows the two ports' rows.
  while (std::getline(lines, line)) {
    if (line.rfind("port ", 0) == 0) heading = line;
    else if (!heading.empty()) rows.push_back(line);
  }
  ASSERT_FALSE(heading.empty()) << o.out;
  ASSERT_EQ(rows.size(), 2u) << o.out;
  const auto headings = Words(heading);
  // One past the last character of the heading "pages". It stays 0 if there is no such column,
  // which the ASSERT catches before it is used as a position.
  std::size_t pagesEnd = 0;
  for (const auto& [from, to] : headings)
    if (heading.substr(from, to - from) == "pages") pagesEnd = to;
  ASSERT_GT(pagesEnd, 0u) << heading;
  for (const std::string& row : rows) {
    // Every value stands under a heading.
    for (const auto& word : Words(row))
      EXPECT_TRUE(std::any_of(headings.begin(), headings.end(), [&word](const auto& h) {
        // Two half-open spans overlap when each starts before the other ends. A value needs to
        // share only one position with a heading, so left and right alignment both pass.
        return h.first < word.second && word.first < h.second;
      })) << "'" << row.substr(word.first, word.second - word.first) << "' has no heading\n"
          << heading << "\n" << row;
    // The column is right-aligned, so the value ends where its heading ends. With "pages" at
    // [10,15) and a 4 at position 14, the search backwards finds the blank at 13 and the text from
    // 14 to 15 is "4". If there is no blank, npos plus 1 wraps to 0, the start of the row.
    const std::size_t start = row.rfind(' ', pagesEnd - 1) + 1;
    EXPECT_EQ(row.substr(start, pagesEnd - start), "4") << heading << "\n" << row;
  }
}

TEST(EraseCommand, LeavesOnlyFFBelowTheBootAreaAndTheBootAreaAsItWas) {
  TempFile dir("");
  // Random bytes in 6 pages and in the boot area, 0xFF elsewhere: each write costs the line's
  // pauses (110 ms) even against an unpaced device.
  std::string original = RandomFlash(7);
  // Keeps the random bytes of pages 3, 23, 43, 63, 83, 103 and 123 and blanks the other pages
  // below the boot area. That gives the counts expected below: 7 pages written and 117 unchanged,
  // 124 together.
  for (unsigned a = 0; a < AppBytes; ++a)
    if (a / 64 % 20 != 3) original[a] = '\xFF';
  Device device(dir, "dev", original);
  const Outcome o = RunUpdate("erase --json -p " + device.Path(), dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\"pages_written\":7"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"pages_unchanged\":117"), std::string::npos) << o.out;
  // The range covers two whole pages, so its alignment is fine; it is refused because the second
  // page, from 0x1F00, lies in the boot loader's area.
  EXPECT_EQ(RunUpdate("erase --range 0x1EC0-0x1F3F -p " + device.Path(), dir).status, 64);
  device.Stop();
  const std::string flash = device.Flash();
  EXPECT_EQ(flash.substr(0, AppBytes), std::string(AppBytes, '\xFF'));
  // The boot area was filled with random bytes, so an erase that reached it would show here.
  EXPECT_EQ(flash.substr(AppBytes), original.substr(AppBytes));
}

// The file covers exactly the pages 0x80 and 0xC0. The backup taken before the write must hold
// these two and nothing else, and flashing it must bring back all 8192 bytes.
TEST(FlashCommand, BackupHoldsThePagesAsTheyWereAndRollsBack) {
  TempFile dir(HexLines(0x80, 128) + EndRecord() + "\r\n");
  const std::string original = RandomFlash(8);
  const std::string backup = dir.Dir() + "/before.hex";
  Device device(dir, "dev", original);
  const Outcome o =
      RunUpdate("flash -q " + dir.Path() + " --backup " + backup + " -p " + device.Path(), dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("are in " + backup), std::string::npos) << o.err;
  // The backup holds exactly the two pages the flash wrote, as they were.
  const std::string text = ReadAll(backup);
  // Each 64-byte page takes four records of 16 bytes, so two pages make eight lines, and the
  // end-of-file record is the ninth.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * 4 + 1) << text;
  ASSERT_EQ(RunUpdate("flash -q " + backup + " -p " + device.Path(), dir).status, 0);
  device.Stop();
  EXPECT_EQ(device.Flash(), original) << "flashing the backup rolls back";
}

// Every backup format, restored by the very command the flash printed: a firmware away from
// 0 (0x0410) leaves a raw binary backup that only its --offset puts back.
TEST(FlashCommand, ThePrintedRollbackRestoresEveryBackupFormat) {
  TempFile dir(HexLines(0x0410, 40) + EndRecord() + "\r\n");
  // The names differ because the loop shares one folder and a flash refuses a backup file that
  // already exists. Their endings choose the format.
  const struct {
    std::string name, options;
  } cases[] = {{"old.hex", ""},
               {"old.srec", ""},
               {"old.mot", ""},
               {"old.bin", ""},
               {"all.bin", " --backup-all"},
               {"all.hex", " --backup-all"}};
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name + options);
    const std::string original = RandomFlash(20);
    const std::string backup = dir.Dir() + "/" + name;
    Device device(dir, "dev", original);
    const Outcome o = RunUpdate(
        "flash -q " + dir.Path() + " --backup " + backup + options + " -p " + device.Path(), dir);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto at = o.err.find("to go back: plenk-update ");
    ASSERT_NE(at, std::string::npos) << o.err;
    // Takes the words behind the marker up to the end of that line, the arguments just as a user
    // would copy them.
    const auto from = at + std::string("to go back: plenk-update ").size();
    const std::string words = o.err.substr(from, o.err.find('\n', from) - from);
    // The firmware lies within page 0x0400, so a raw binary backup of that page starts there and
    // needs the offset to return. HEX and S-record files carry their addresses, and a binary of
    // the whole device starts at 0, so for those the option must be absent.
    EXPECT_EQ(words.find("--offset 0x0400") != std::string::npos, name == "old.bin") << words;
    // Only -q and the redirection are added. The printed words themselves must name the file and
    // the port, or the device would not be restored.
    const std::string back = std::string(UpdateExe) + " " + words + " -q >/dev/null 2>&1";
    EXPECT_EQ(std::system(back.c_str()), 0) << back;
    device.Stop();
    EXPECT_EQ(device.Flash(), original) << "the printed command restores the device";
  }
  // The way back is told, but no problem of the flash: a script that reads any problem in
  // --json as a failure sees none.
  {
    // With "sim:" and a path, the built-in simulated device keeps its flash in that file, so the
    // test needs no separate process.
    const std::string sim = dir.Dir() + "/json.bin";
    std::ofstream(sim, std::ios::binary) << RandomFlash(21);
    const Outcome j = RunUpdate(
        "flash --json " + dir.Path() + " --backup " + dir.Dir() + "/j.hex -p sim:" + sim, dir);
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.err.find("to go back: plenk-update "), std::string::npos) << j.err;
    const auto report = nlohmann::json::parse(j.out);
    EXPECT_TRUE(report["problem"].is_null() || report["problem"] == "") << j.out;
  }
  // ELF is accepted as input but not as a backup format, and the refusal is a usage error that
  // names the file.
  const Outcome elf = RunUpdate("flash " + dir.Path() + " --backup old.elf -p sim", dir);
  EXPECT_EQ(elf.status, 64) << elf.err;
  EXPECT_NE(elf.err.find("not 'old.elf'"), std::string::npos) << elf.err;
}

// The second run of the same command would replace the backup of the old firmware with one of
// the new, and the roll-back line the first printed would no longer roll back.
TEST(FlashCommand, ABackupThatExistsIsNeverReplaced) {
  TempFile dir(HexLines(0x80, 128) + EndRecord() + "\r\n");
  const std::string original = RandomFlash(22);
  const std::string sim = dir.Dir() + "/dev.bin";
  std::ofstream(sim, std::ios::binary) << original;
  const std::string backup = dir.Dir() + "/before.hex";
  const std::string command = "flash -q " + dir.Path() + " --backup " + backup + " -p sim:" + sim;
  const Outcome first = RunUpdate(command, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto at = first.err.find("to go back: plenk-update ");
  ASSERT_NE(at, std::string::npos) << first.err;
  const auto from = at + std::string("to go back: plenk-update ").size();
  const std::string rollBack = first.err.substr(from, first.err.find('\n', from) - from);
  const std::string saved = ReadAll(backup);
  const std::string flashed = ReadAll(sim);
  // The second run would write the very bytes the device already holds, so comparing contents
  // could not reveal it. The file's modification time can.
  const auto changed = std::filesystem::last_write_time(sim);
  const Outcome again = RunUpdate(command, dir);
  // 73 is the status used in these tests for an output that cannot be created; an existing backup
  // counts as one.
  EXPECT_EQ(again.status, 73) << again.err;
  EXPECT_NE(again.err.find("the backup " + backup +
                           " already exists and may hold an earlier backup; give the backup "
                           "another name, or move or remove the old one first; no device was "
                           "touched"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(ReadAll(backup), saved);
  EXPECT_EQ(ReadAll(sim), flashed);
  EXPECT_EQ(std::filesystem::last_write_time(sim), changed);
  // A link to an existing backup is refused too.
  std::filesystem::create_symlink(backup, dir.Dir() + "/link.hex");
  EXPECT_EQ(
      RunUpdate("flash -q " + dir.Path() + " --backup " + dir.Dir() + "/link.hex -p sim:" + sim,
                dir)
          .status,
      73);
  // The first run's roll-back still rolls back.
  EXPECT_EQ(RunUpdate(rollBack + " -q", dir).status, 0);
  // Restores the firmware from before the first run, which works only if the second run left the
  // backup alone.
  EXPECT_EQ(ReadAll(sim), original);
}

// Two ways for a backup to fail: one found before the device is contacted, the other only after
// its pages were read. In both the flash must not start, since it would destroy the contents the
// backup was meant to save.
TEST(FlashCommand, ABackupThatCannotBeWrittenWritesNothing) {
  TempFile dir(HexLines(0, 256) + EndRecord() + "\r\n");
  const std::string original = RandomFlash(9);
  Device device(dir, "dev", original);
  // Nobody, root included, makes files in /proc: refused before the device is reached.
  const Outcome early = RunUpdate(
      "flash " + dir.Path() + " --backup /proc/plenk-backup.hex -p " + device.Path(), dir);
  EXPECT_EQ(early.status, 73) << early.err;
  EXPECT_NE(early.err.find("cannot make a file in /proc for /proc/plenk-backup.hex"),
            std::string::npos)
      << early.err;
  EXPECT_NE(early.err.find("no device was touched"), std::string::npos) << early.err;
  // A file size limit lets the folder take a new file but stops the backup part way, once
  // the pages were read: a full disk found late.
  const std::string backup = dir.Dir() + "/old.hex";
  const std::string cmd = "trap '' XFSZ; ulimit -f 8; " + std::string(UpdateExe) + " flash " +
                          dir.Path() + " --backup " + backup + " --backup-all --no-record -p " +
                          device.Path() + " >" + dir.Dir() + "/out 2>" + dir.Dir() + "/err";
  // Ignoring XFSZ is inherited by the program, so going over the size limit makes its write fail
  // where the signal would otherwise kill it. The backup of all pages is sure to hit the limit:
  // 124 pages alone are 496 records of 43 characters, over 21,000 bytes, against at most 8 KiB.
  const int raw = std::system(cmd.c_str());
  const std::string out = ReadAll(dir.Dir() + "/out"), err = ReadAll(dir.Dir() + "/err");
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 73) << err;
  EXPECT_NE(err.find("backup to " + backup + " failed"), std::string::npos) << err;
  EXPECT_NE(err.find("nothing was written to the device"), std::string::npos) << err;
  EXPECT_NE(out.find("Flash Write Error"), std::string::npos) << out;
  // No partial file may stay under the backup's name, where it could be mistaken for a complete
  // one.
  EXPECT_FALSE(std::filesystem::exists(backup));
  device.Stop();
  EXPECT_NE(device.Report().find("writes 0\n"), std::string::npos) << device.Report();
  // Exactly one leave: the second run entered the boot loader to read the pages and left it again,
  // while the first never got that far.
  EXPECT_NE(device.Report().find("leaves 1\n"), std::string::npos) << device.Report();
  EXPECT_EQ(device.Flash(), original);
}

TEST(FlashCommand, DryRunListsThePagesThatWouldChangeAndWritesNothing) {
  std::string original = RandomFlash(10);
  // Page 0x40 as the file has it, page 0x80 with 3 bytes that differ.
  std::vector<std::uint8_t> page40(original.begin() + 0x40, original.begin() + 0x80);
  std::vector<std::uint8_t> page80(original.begin() + 0x80, original.begin() + 0xC0);
  // Flipping the lowest bit is certain to change a byte whatever its random value. The first, an
  // inner and the last byte of the page are chosen, three in all.
  page80[0] ^= 1;
  page80[7] ^= 1;
  page80[63] ^= 1;
  std::string hex;
  // Alternates records of page 0x80 and page 0x40, so the file visits each page four times and out
  // of address order. The program has to gather whole pages before it compares them.
  for (unsigned i = 0; i < 64; i += 16) {
    hex += Record(static_cast<std::uint16_t>(0x80 + i),
                  std::vector<std::uint8_t>(page80.begin() + i, page80.begin() + i + 16)) +
           "\r\n";
    hex += Record(static_cast<std::uint16_t>(0x40 + i),
                  std::vector<std::uint8_t>(page40.begin() + i, page40.begin() + i + 16)) +
           "\r\n";
  }
  TempFile dir(hex + EndRecord() + "\r\n");
  Device device(dir, "dev", original);
  const Outcome o = RunUpdate("flash -n " + dir.Path() + " -p " + device.Path(), dir);
  EXPECT_EQ(o.status, 0) << o.err;
  // The whole output is compared: page 0x40 equals the device and must not be listed, although the
  // file sets all of it.
  EXPECT_EQ(o.out,
            "0x0080  3 bytes would change\n"
            "Dry run: 1 page would change (3 bytes); nothing was written\n");
  const Outcome exit =
      RunUpdate("flash --dry-run --exit-code -q " + dir.Path() + " -p " + device.Path(), dir);
  // The same difference that gave status 0 above gives 1 with --exit-code, so a script can ask
  // whether a flash is needed.
  EXPECT_EQ(exit.status, 1) << exit.err;
  device.Stop();
  EXPECT_NE(device.Report().find("writes 0\n"), std::string::npos) << device.Report();
  EXPECT_EQ(device.Flash(), original);
}

// With -e the pages the file does not mention are blanked too. The 40 bytes from 0x0110 must stand
// alone in 0xFF up to the boot area, which keeps its random contents.
TEST(FlashCommand, EraseLeavesTheDeviceHoldingExactlyTheFile) {
  TempFile dir(HexLines(0x0110, 40) + EndRecord() + "\r\n");
  const std::string original = RandomFlash(21);
  // The built-in simulated device keeps its flash in a file: 124 page writes on virtual time.
  const std::string sim = dir.Dir() + "/sim.bin";
  std::ofstream(sim, std::ios::binary) << original;
  const Outcome o = RunUpdate("flash -e --json " + dir.Path() + " -p sim:" + sim, dir);
  EXPECT_EQ(o.status, 0) << o.err;
  // The count covers the whole area below the boot loader, 0x1F00 / 64 = 124, not just the one
  // page with data. The comma ends the number in the search.
  EXPECT_NE(o.out.find("\"pages_total\":124,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"pages_written\":124,"), std::string::npos) << o.out;
  const std::string flash = ReadAll(sim);
  std::string expected(AppBytes, '\xFF');
  for (unsigned i = 0; i < 40; ++i) expected[0x110 + i] = static_cast<char>(0x10 + i);
  EXPECT_EQ(flash.substr(0, AppBytes), expected);
  EXPECT_EQ(flash.substr(AppBytes), original.substr(AppBytes)) << "the boot area is untouched";
}

// The same 256 bytes come three times in the file. Writing record by record would write the pages
// again and again, so both the program's count and the device's own must stay at four.
TEST(FlashCommand, EachPageIsWrittenOnceHoweverOftenTheFileComesBack) {
  const std::string once = HexLines(0, 256);
  TempFile dir(once + once + once + EndRecord() + "\r\n");
  Device device(dir, "dev", RandomFlash(11));
  const Outcome o = RunUpdate("flash --json " + dir.Path() + " -p " + device.Path(), dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\"pages_total\":4,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"pages_written\":4,"), std::string::npos) << o.out;
  device.Stop();
  EXPECT_NE(device.Report().find("writes 4\n"), std::string::npos) << device.Report();
}

// One byte bent on the line in the read before a write is never written into the device: the
// bytes a page keeps of the device's come from two reads that agree. The file covers page 0 in
// part (0x00..0x0F) and sets page 0x40 in full, which is written without a read before it.
TEST(FlashCommand, AByteBentInTheReadBeforeAWriteIsNeverWritten) {
  TempFile dir(HexLines(0, 16) + HexLines(0x40, 64) + EndRecord() + "\r\n");
  const std::string original = RandomFlash(12);
  // With clean reads, page 0 takes two that agree and one read-back, and page 0x40 one read-back:
  // 4 in all. One bent read adds a third try, giving 5. With a byte that changes each time, the
  // four tries for page 0 are used up and the run ends before any write.
  const struct {
    std::vector<std::string> fault;
    int status;
    const char* reads;  // page 0's reads and read-back, page 0x40's read-back
    const char* writes;
  } cases[] = {
      // Byte 40 of page 0 lies outside the file: in the first read, then in the second.
      {{"--corrupt", "0:40"}, 0, "reads 5\n", "writes 2\n"},
      {{"--corrupt", "1:40"}, 0, "reads 5\n", "writes 2\n"},
      {{"--noisy", "40"}, 1, "reads 4\n", "writes 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault[0] + " " + c.fault[1]);
    Device device(dir, "dev", original, c.fault);
    const Outcome o = RunUpdate("flash " + dir.Path() + " -p " + device.Path(), dir);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status != 0) {
      EXPECT_NE(o.out.find("Flash Write Error"), std::string::npos) << o.out;
      EXPECT_NE(o.err.find("page 0x0000 never read the same twice in 4 reads, so the device's "
                           "bytes there that the file does not set are not known and it was not "
                           "written; no page was written, so the device holds what it held before"),
                std::string::npos)
          << o.err;
      // No page was written, so the message must not claim that some were and had been checked.
      EXPECT_EQ(o.err.find("read back as written"), std::string::npos) << o.err;
    }
    device.Stop();
    EXPECT_NE(device.Report().find(c.reads), std::string::npos) << device.Report();
    EXPECT_NE(device.Report().find(c.writes), std::string::npos) << device.Report();
    EXPECT_NE(device.Report().find("leaves 1\n"), std::string::npos) << device.Report();
    const std::string flash = device.Flash();
    for (unsigned a = 0; a < 8192; ++a) {
      // The file's bytes are expected only after a successful run. Both blocks count up from 0x10
      // at their own start, so the remainder by 0x40 serves both: address 0x45 should hold 0x15.
      // Elsewhere, and everywhere after a failure, the original byte must remain, including byte
      // 40, the one that was bent.
      const bool fileByte = c.status == 0 && (a < 0x10 || (a >= 0x40 && a < 0x80));
      ASSERT_EQ(static_cast<std::uint8_t>(flash[a]),
                static_cast<std::uint8_t>(fileByte ? 0x10 + a % 0x40 : original[a]))
          << "address " << a;
    }
  }
}

// A flash that lands no byte of the file is refused as a file fault, before the device is
// reached: the simulated device's flash file is never made.
TEST(FlashCommand, AFileTheDeviceCannotTakeAnyOfIsRefused) {
  TempFile dir(std::string(300, '\x42'), "app.bin");
  std::ofstream(dir.Dir() + "/boot.hex") << Record(0x1F00, {0xAA, 0xBB}) << "\n"
                                         << EndRecord() << "\n";
  const std::string sim = " -p sim:" + dir.Dir() + "/dev.bin --no-record";
  // 300 bytes from 0x2000 end at 0x2000 + 299 = 0x212B. From 0xFFFFFFF0 they would run beyond 32
  // bits, so the arithmetic must not wrap round to low addresses and find room there.
  const struct {
    std::string args, says;
  } cases[] = {
      {"flash " + dir.Path() + " --offset 0x2000",
       "holds no byte the device can take (300 bytes at 0x2000–0x212B past the device's 8 KiB)"},
      {"flash " + dir.Path() + " --offset 0xFFFFFFF0",
       "holds no byte the device can take (every byte lies past the device's 8 KiB)"},
      {"flash " + dir.Dir() + "/boot.hex --backup " + dir.Dir() + "/b.hex",
       "holds no byte the device can take (2 bytes at 0x1F00–0x1F01 in the boot loader's area)"},
      {"flash -n " + dir.Dir() + "/boot.hex", "holds no byte the device can take"},
      {"flash " + dir.Dir() + "/boot.hex --offset 0x100",
       "--offset places a raw binary file, and " + dir.Dir() + "/boot.hex is read as Intel HEX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunUpdate(c.args + sim, dir);
    // An offset for a HEX file is a mistake in the command line, hence 64; the other cases are the
    // fault of the file, hence 3.
    EXPECT_EQ(o.status, c.args.find("--offset 0x100") != std::string::npos ? 64 : 3) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir.Dir() + "/dev.bin"));
    // No backup may be left behind either, since there was nothing to flash.
    EXPECT_FALSE(std::filesystem::exists(dir.Dir() + "/b.hex"));
  }
}

// A file that does not fit: bytes past the device's 8 KiB (a bigger part's file, an AVR ELF's
// EEPROM at 0x810000), a HEX record whose tail would wrap to 0x0000, a text or ELF file named
// .bin. Refused before the device is reached, with where the bytes lie and what to do;
// flashed, each of them would end in an OK that a verify of the same file contradicts.
TEST(FlashCommand, AFileThatDoesNotFitTheDeviceIsRefusedBeforeItIsReached) {
  TempFile dir(HexLines(0x100, 32) + Record(0x2000, {1, 2, 3, 4}) + "\r\n" + EndRecord() + "\r\n",
               "big.hex");
  const std::string d = dir.Dir() + "/";
  // S3 records carry 32-bit addresses: two bytes at 0x40, which fit, and two at 0x810000, which do
  // not. Cutting the address to 16 bits would put the second pair at 0x0000.
  std::ofstream(d + "eeprom.s37") << "S307000000400102B5\nS30700810000AABB12\nS70500000000FA\n";
  // The second record holds four bytes from 0xFFFE, so two of them lie beyond the 16-bit range.
  std::ofstream(d + "wrap.s19") << "S104004005B6\nS107FFFE01020304F1\nS9030000FC\n";
  std::ofstream(d + "wrap.hex") << HexLines(0, 16)
                                << Record(0xFFF8, std::vector<std::uint8_t>(16, 7)) << "\r\n"
                                << EndRecord() << "\r\n";
  // 0x2100 bytes are 256 more than the device's 0x2000. With --offset 0x100 the end moves to
  // 0x2200 and 512 lie outside, as two of the cases expect.
  std::ofstream(d + "large.bin", std::ios::binary) << std::string(0x2100, '\x5A');
  std::ofstream(d + "text.bin") << HexLines(0, 16) << EndRecord() << "\r\n";
  // The leading empty line checks that HEX text is recognised even when the colon is not the first
  // character.
  std::ofstream(d + "blank-first.bin") << "\r\n" << HexLines(0, 16) << EndRecord() << "\r\n";
  // The first byte is written in octal because a hexadecimal escape would take the E that follows
  // as another digit. Zeros fill the rest, so the file can be known only by its opening bytes.
  std::ofstream(d + "elf.bin", std::ios::binary) << "\177ELF\1\1\1" << std::string(57, '\0');
  const std::string sim = " -p sim:" + d + "dev.bin --no-record";
  const std::string past = " holds bytes past the device's 8 KiB (";
  const std::string flashOnly =
      "): a file for another device? nothing was written; to flash only what the device holds "
      "(0x0000–0x1FFF), give --only-device";
  // The flash and the dry run must give the same refusal, while verify says "compared" in place of
  // "written". Some entries leave out the path or the ending and check only the part that is
  // special to them.
  const struct {
    std::string args, says;
  } cases[] = {
      {"flash " + dir.Path(), dir.Path() + past + "4 bytes at 0x2000–0x2003" + flashOnly},
      {"flash -n " + dir.Path(), dir.Path() + past + "4 bytes at 0x2000–0x2003" + flashOnly},
      {"verify " + dir.Path(),
       past + "4 bytes at 0x2000–0x2003): a file for another device? nothing was compared; to "
              "verify only what the device holds (0x0000–0x1FFF), give --only-device"},
      {"flash " + d + "eeprom.s37", past + "2 bytes at 0x810000–0x810001" + flashOnly},
      // An S1 record's tail past 0xFFFF lies past 64 KiB, never at 0x0000.
      {"flash " + d + "wrap.s19", past + "2 bytes at 0xFFFE–0xFFFF, 2 bytes at 0x10000–0x10001"},
      {"flash " + d + "large.bin", past + "256 bytes at 0x2000–0x20FF" + flashOnly},
      {"verify " + d + "large.bin --offset 0x100", past + "512 bytes at 0x2000–0x21FF"},
      {"flash " + d + "wrap.hex",
       "wrap.hex, line 2: data record at 0xFFF8 with 16 bytes runs past 0xFFFF (its last 8 "
       "would wrap to 0x0000); nothing was written"},
      {"flash " + d + "text.bin",
       "text.bin holds Intel HEX text, but its name ends in .bin (raw binary): rename it to end "
       "in .hex, or give --format hex (--format bin takes its text as bytes); nothing was "
       "written"},
      {"verify " + d + "text.bin", "rename it to end in .hex, or give --format hex"},
      {"flash " + d + "blank-first.bin", "blank-first.bin holds Intel HEX text, but its name "},
      {"flash " + d + "elf.bin",
       "elf.bin holds an ELF program, but its name ends in .bin (raw binary): rename it to end "
       "in .elf, or give --format elf (--format bin takes the whole file as bytes); nothing was "
       "written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunUpdate(c.args + sim, dir);
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find(" OK"), std::string::npos) << o.out;
    // The simulated device creates its flash file when used, so a missing file shows that the
    // refusal came first.
    EXPECT_FALSE(std::filesystem::exists(d + "dev.bin")) << "the device was reached";
  }
  // --only-device: what the device holds, flashed and verified; the rest said, not lost.
  const Outcome flash = RunUpdate("flash -q --only-device " + dir.Path() + sim, dir);
  EXPECT_EQ(flash.status, 0) << flash.err;
  EXPECT_NE(flash.err.find("4 bytes at 0x2000–0x2003 lie past the device's 8 KiB"),
            std::string::npos)
      << flash.err;
  const Outcome verify = RunUpdate("verify -q " + dir.Path() + " --only-device" + sim, dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.err.find("4 bytes at 0x2000–0x2003 lie past the device's 8 KiB and were not "
                            "compared"),
            std::string::npos)
      << verify.err;
  // The device now holds every byte of this file that fits, yet a plain verify still refuses it:
  // --only-device has to be given on each run.
  EXPECT_EQ(RunUpdate("verify -q " + dir.Path() + sim, dir).status, 3);
  // The order of these runs matters, because dev.bin keeps its contents between them. The bytes at
  // 0x40 are missing at first, so verify gives 1; after the flash in between, the same verify
  // gives 0.
  EXPECT_EQ(RunUpdate("verify -q --only-device " + d + "eeprom.s37" + sim, dir).status, 1)
      << "0x40 was not flashed from it";
  EXPECT_EQ(RunUpdate("flash -q --only-device " + d + "eeprom.s37" + sim, dir).status, 0);
  EXPECT_EQ(RunUpdate("verify -q --only-device " + d + "eeprom.s37" + sim, dir).status, 0);
  const std::string kept = ReadAll(d + "dev.bin");
  ASSERT_EQ(kept.size(), 8192u);
  EXPECT_EQ(kept.substr(0x40, 2), "\x01\x02");
  // The flash of the page at 0x40 must have left the earlier one at 0x100 in place.
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(kept[0x100 + i], static_cast<char>(0x10 + i)) << i;
  // Given its format, the text file is what it says.
  EXPECT_EQ(RunUpdate("flash -q --format hex " + d + "text.bin" + sim, dir).status, 0);
}

// The record names the command as --json does: a read, an erase or a dry run is none of
// flash or verify.
TEST(Records, NameTheCommandAsTheJsonDoes) {
  TempFile dir(HexLines(0x40, 16) + EndRecord() + "\r\n");
  const std::string db = " --record " + dir.Dir() + "/runs.sqlite";
  const std::string sim = " -p sim:" + dir.Dir() + "/dev.bin";
  // The first element is made a std::string explicitly so that all three have one type, which the
  // braced list needs. The three runs append to one database, and the history is read once after
  // them.
  for (const std::string& words : {std::string("erase --range 0x0000-0x003F"),
                                   "read " + dir.Dir() + "/r.hex --range 0-63",
                                   "flash -n " + dir.Path()}) {
    const Outcome o = RunUpdate(words + sim + db + " --json", dir);
    EXPECT_EQ(o.status, 0) << o.err;
  }
  const Outcome h = RunUpdate("history --json" + db, dir);
  EXPECT_EQ(h.status, 0) << h.err;
  // History prints a blank after the colon, unlike the compact JSON of a single run, so the
  // searched text has one too.
  for (const char* name : {"\"command\": \"erase\"", "\"command\": \"read\"",
                           "\"command\": \"dry run\""})
    EXPECT_NE(h.out.find(name), std::string::npos) << name << " in " << h.out;
  EXPECT_EQ(h.out.find("\"command\": \"verify\""), std::string::npos) << h.out;
}

TEST(VerifyCommand, SaysWhatDiffers) {
  std::string original = RandomFlash(12);
  TempFile dir(HexLines(0, 256, 0x10) + EndRecord() + "\r\n");
  // Builds the same bytes as the file, counting up from 0x10. The cast wraps the value past 0xFF,
  // so address 0xF0 holds 0x00 again.
  for (unsigned a = 0; a < 256; ++a) original[a] = static_cast<char>(0x10 + a);
  // Two differences in page 0x40 and one in page 0xC0 give the three bytes in two pages of the
  // message. The file has 0x10 + 0x41 = 0x51 at the first and 0x10 + 0xC5 = 0xD5 at the last.
  original[0x41] = 0x12;
  original[0x42] = 0x34;
  original[0xC5] = 0;
  Device device(dir, "dev", original);
  const Outcome o = RunUpdate("verify -q " + dir.Path() + " -p " + device.Path(), dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("3 bytes differ in 2 pages; first at 0x0041: device 12, file 51"),
            std::string::npos)
      << o.err;
  const Outcome v = RunUpdate("verify -v " + dir.Path() + " -p " + device.Path(), dir);
  EXPECT_NE(v.err.find("  0x00C5: device 00, file D5"), std::string::npos) << v.err;
  // Without -q the row itself is printed: differing bytes appear as "er" and their neighbours keep
  // their values.
  EXPECT_NE(v.out.find("0040  50 er er 53"), std::string::npos) << v.out;
}

TEST(Formats, SrecordsBinaryAndElfFlashAndVerify) {
  std::string data;
  // Counts from 1 to 100, so the data contains neither the 0xFF of the blank device nor the zeros
  // that the S-record file writes later.
  for (unsigned i = 0; i < 100; ++i) data += static_cast<char>(i + 1);
  TempFile dir(data, "fw.bin");
  Device device(dir, "dev", std::string(8192, '\xFF'));
  EXPECT_EQ(RunUpdate("flash -q " + dir.Path() + " --offset 0x100 -p " + device.Path(), dir).status,
            0);
  EXPECT_EQ(
      RunUpdate("verify -q " + dir.Path() + " --offset 0x100 -p " + device.Path(), dir).status, 0);
  // Has to run while the start of the flash is still blank. Raw binary is taken to start at 0
  // unless an offset is given, and there the device holds 0xFF, not 1.
  EXPECT_EQ(RunUpdate("verify -q " + dir.Path() + " -p " + device.Path(), dir).status, 1)
      << "at offset 0 the device does not hold it";
  const std::string srec = dir.Dir() + "/fw.mot";
  // One S1 record with 16 zero bytes at 0x0000. Its checksum is the complement of the sum of
  // count, address and data, here only the count 0x13, which gives EC. The next line counts the
  // data records and the last one ends the file.
  std::ofstream(srec) << "S1130000" + std::string(32, '0') + "EC\nS5030001FB\nS9030000FC\n";
  const Outcome s = RunUpdate("flash -q " + srec + " -p " + device.Path(), dir);
  EXPECT_EQ(s.status, 0) << s.err;
  // Opening the stream again truncates the file. Only the checksum digit is changed, so the
  // expected message can name both values.
  std::ofstream(srec) << "S1130000" + std::string(32, '0') + "ED\n";
  const Outcome bad = RunUpdate("flash -q " + srec + " -p " + device.Path(), dir);
  EXPECT_EQ(bad.status, 3);
  EXPECT_NE(bad.err.find(srec + ", line 1: checksum is ED, expected EC (read as Motorola "
                                "S-record); nothing was written"),
            std::string::npos)
      << bad.err;
  device.Stop();
  const std::string flash = device.Flash();
  EXPECT_EQ(flash.substr(0, 16), std::string(16, '\0'));
  // The bytes flashed first at 0x100 are still there after the S-record file went to page 0, and
  // the refused file changed nothing.
  EXPECT_EQ(flash.substr(0x100, 100), data);
}

// An ELF file as a linker writes it: objcopy makes an object of the bytes, ld places it at lma.
std::string LinkElf(const TempFile& dir, const std::string& bytes, const std::string& lma,
                    const std::string& name) {
  // The input for objcopy, which wraps the bytes as they are and renames their section to .text
  // with the flags of loadable code.
  std::ofstream(dir.Dir() + "/" + name + ".raw", std::ios::binary) << bytes;
  const std::string cmd = "cd '" + dir.Dir() + "' && objcopy -I binary -O elf64-x86-64 " +
                          "-B i386:x86-64 --rename-section " +
                          ".data=.text,alloc,load,readonly,code,contents " + name + ".raw " + name +
                          ".o && ld -n -e 0 -z noexecstack -Ttext=" + lma + " -o " + name +
                          ".elf " + name + ".o";
  // Without -n the linker could align the section to memory pages of its own; -Ttext then fixes
  // the address. EXPECT is used because ASSERT returns without a value and would not compile in a
  // function that returns a string.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return dir.Dir() + "/" + name + ".elf";
}

TEST(Formats, ElfFromTheLinkerFlashesAtItsAddressesAndOnePastTheDeviceIsRefused) {
  TempFile dir("");
  // A trial run whose only purpose is its message: a build without libelf says so, and the test is
  // then skipped instead of failing. The file x need not exist.
  const Outcome probe = RunUpdate("flash --format elf x -p sim", dir);
  if (probe.err.find("without libelf") != std::string::npos) GTEST_SKIP() << "no libelf here";
  std::string code;
  // The values run from 0xA0 to 0xC7 and repeat every 40 bytes, none of them 0xFF, so each flashed
  // byte stands out from the blank device.
  for (unsigned i = 0; i < 100; ++i) code += static_cast<char>(0xA0 + i % 40);
  const std::string app = LinkElf(dir, code, "0x200", "app");
  const std::string far = LinkElf(dir, code, "0x8000", "far");
  Device device(dir, "dev", std::string(8192, '\xFF'));
  const Outcome o = RunUpdate("flash -q " + app + " -p " + device.Path(), dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(RunUpdate("verify -q " + app + " -p " + device.Path(), dir).status, 0);
  // All of it past the device: nothing to write, so refused as the file's fault.
  const Outcome past = RunUpdate("flash -q " + far + " -p " + device.Path(), dir);
  // 100 bytes from 0x8000 end at 0x8063, so no byte lies within the 8 KiB. The message names the
  // section, which lets the user find it in the linker script.
  EXPECT_EQ(past.status, 3) << past.err;
  EXPECT_NE(past.err.find("section .text lies at 0x8000–0x8063, past the device's 8 KiB"),
            std::string::npos)
      << past.err;
  device.Stop();
  const std::string flash = device.Flash();
  EXPECT_EQ(flash.substr(0x200, 100), code);
  EXPECT_EQ(flash.substr(0, 0x200), std::string(0x200, '\xFF'));
  // 0x264 is 0x200 plus the 100 bytes. Everything from there on must be blank, so neither ELF
  // headers nor the refused second file reached the flash.
  EXPECT_EQ(flash.substr(0x264), std::string(8192 - 0x264, '\xFF'));
}

}  // namespace
}  // namespace plenk::test
