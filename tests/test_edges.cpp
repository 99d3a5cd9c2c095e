// Input at the edges: huge, binary, blank, wrapping and very long files, a directory, a file
// that changes under a run. Each ends in a clear result, and no byte lands where it must not.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "PlenkUpdateU/MemoLog.h"
#include "PlenkUpdateU/TransferLog.h"
#include "SimRig.h"
#include "image/HexFile.h"
#include "procedures/Procedures.h"

namespace plenk::test {
namespace {

unsigned OpenDescriptors() {
  unsigned n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

struct Edge {
  const char* name;
  std::function<void(const std::string& path)> make;
  RunResult flash;
  RunResult verify;
  const char* logHas;  // a part of the log's text after the flash
};

void PrintTo(const Edge& e, std::ostream* os) { *os << e.name; }

class Edges : public ::testing::TestWithParam<Edge> {};

TEST_P(Edges, EndInAClearResult) {
  const Edge& e = GetParam();
  TempFile file("");
  e.make(file.Path());
  SimRig rig;
  for (unsigned a = 0; a < SimFlashSize; ++a) rig.device.Flash()[a] = static_cast<uint8_t>(a);
  const auto before = rig.device.Flash();
  TextLog text;
  MemoLog log(text);
  const FileChooser choose = [&](const std::string&) { return file.Path(); };

  EXPECT_EQ(RunFlash(rig.boot, rig.image, log, choose), e.flash);
  EXPECT_NE(text.Text().find(e.logHas), std::string::npos) << text.Text().substr(0, 300);
  EXPECT_EQ(rig.Sent().back(), CmdLeave);
  EXPECT_TRUE(std::equal(&rig.device.Flash()[BootAreaStart], rig.device.Flash().data() + 8192,
                         &before[BootAreaStart]));
  if (e.flash != RunResult::Ok) {
    for (const auto& c : rig.device.Commands()) EXPECT_NE(c.kind, SimCommand::Kind::Write);
  }
  EXPECT_EQ(RunVerify(rig.boot, rig.image, log, choose), e.verify);
  EXPECT_EQ(rig.Sent().back(), CmdLeave);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const Edge EdgeCases[] = {
    {"sixty_megabytes_without_a_line_end",
     [](const std::string& p) {
       std::ofstream f(p, std::ios::binary);
       const std::string chunk(1 << 20, '0');
       f << ':';
       for (int i = 0; i < 60; ++i) f << chunk;
     },
     RunResult::Damaged, RunResult::Damaged, "line 1: line is longer than any record"},
    {"binary_file",
     [](const std::string& p) {
       std::string bytes;
       for (unsigned i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
       Write(p, bytes);
     },
     RunResult::Damaged, RunResult::Damaged, "line 1: "},
    {"only_blanks", [](const std::string& p) { Write(p, "   \r\n \r\n\r\n      "); },
     RunResult::Damaged, RunResult::Damaged, "holds no data byte at all"},
    {"a_hex_file_of_65535_records",
     [](const std::string& p) {
       std::ofstream f(p, std::ios::binary);
       // Eight passes over the application area, each byte the same every time.
       for (unsigned r = 0; r < 65535; ++r) {
         const auto address = static_cast<std::uint16_t>(r % BootAreaStart);
         f << Record(address, {static_cast<std::uint8_t>(address * 13)}) << "\r\n";
       }
       f << EndRecord() << "\r\n";
     },
     RunResult::Ok, RunResult::Ok, "Flash Write OK  "},
    {"a_hex_file_of_65535_records_that_contradict_each_other",
     [](const std::string& p) {
       std::ofstream f(p, std::ios::binary);
       for (unsigned r = 0; r < 65535; ++r)
         f << Record(static_cast<std::uint16_t>(r % BootAreaStart),
                     {static_cast<std::uint8_t>(r / BootAreaStart)})
           << "\r\n";
       f << EndRecord() << "\r\n";
     },
     RunResult::Damaged, RunResult::Damaged,
     "line 7937: sets 0x0000 to 01, but line 1 set it to 00"},
    {"a_record_running_past_FFFF",
     [](const std::string& p) {
       Write(p, Record(0xFFFC, {1, 2, 3, 4, 5, 6, 7, 8}) + "\r\n" + EndRecord() + "\r\n");
     },
     RunResult::Damaged, RunResult::Damaged,
     "line 1: data record at 0xFFFC with 8 bytes runs past 0xFFFF (its last 4 would wrap to "
     "0x0000)"},
    {"a_file_name_that_is_a_directory",
     [](const std::string& p) {
       std::filesystem::remove(p);
       std::filesystem::create_directory(p);
     },
     RunResult::NoFile, RunResult::NoFile, ""},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Edges, ::testing::ValuesIn(EdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The copy has a bound far above any real file, so that input that never ends cannot fill the
// disk: at the bound a file is still taken, one byte past it is refused. The bound is on what
// is read, not on what the file claims, so a pipe is held to it too.
TEST(HexCopyBound, OneBytePastTheBoundIsRefused) {
  TempFile file("");
  std::filesystem::resize_file(file.Path(), MaxHexCopyBytes);  // sparse: quick to make
  std::string problem;
  auto copy = HexCopy::FromFile(file.Path(), &problem);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Size(), MaxHexCopyBytes);
  copy.reset();
  std::filesystem::resize_file(file.Path(), MaxHexCopyBytes + 1);
  EXPECT_THROW(HexCopy::FromFile(file.Path(), &problem), HexTooLarge);
  std::FILE* pipe = popen(("cat '" + file.Path() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  EXPECT_THROW(HexCopy::FromStream(pipe), HexTooLarge);
  pclose(pipe);
}

// A stop asked for while the file is copied, or while the copy is checked, ends the reading
// at once; without it the same copy reads to its end.
TEST(HexCopyBound, AStopEndsTheCopyAndItsCheck) {
  TempFile file(HexLines(0, 0x8000) + EndRecord() + "\r\n");  // more than one read
  std::string problem;
  unsigned asked = 0;
  EXPECT_THROW(HexCopy::FromFile(file.Path(), &problem, [&] { return ++asked > 1; }),
               HexInterrupted);
  EXPECT_EQ(asked, 2u) << "asked before every read, and nothing read after the stop";

  auto copy = HexCopy::FromFile(file.Path(), &problem, [] { return false; });
  ASSERT_TRUE(copy);
  bool stop = false;
  copy->InterruptReadsWhen([&] { return stop; });
  HexFile hex;
  hex.OpenHexCopy(copy);
  EXPECT_FALSE(CheckHexFile(hex));
  stop = true;
  EXPECT_THROW(CheckHexFile(hex), HexInterrupted);
  copy->InterruptReadsWhen({});
  EXPECT_FALSE(CheckHexFile(hex));
}

// The simulator counts every byte that is no part of a command, so that text of the
// program's own that strays onto the line shows (the process tests read it from
// plenk-devsim's report): outside the boot loader, and where a command byte was due.
TEST(SimDeviceStrays, BytesOutsideACommandAreCounted) {
  SimRig rig;
  const std::string text = "  12.3 ms  page";
  for (const char c : text) rig.port.SendByte(static_cast<std::uint8_t>(c));
  EXPECT_EQ(rig.device.StrayBytes(), text.size());
  ASSERT_TRUE(rig.boot.EnterBootloader());
  EXPECT_TRUE(rig.boot.ReadPageToCheck(0x40).Complete());
  rig.boot.WritePage(0x40);
  EXPECT_EQ(rig.device.StrayBytes(), text.size()) << "the commands themselves are no strays";
  for (const char c : text) rig.port.SendByte(static_cast<std::uint8_t>(c));
  EXPECT_EQ(rig.device.StrayBytes(), 2 * text.size());
  rig.boot.LeaveBootloader();
  rig.port.SendByte('x');
  EXPECT_EQ(rig.device.StrayBytes(), 2 * text.size() + 1);
}

// Changes the file on disk between the run's check of it and its reading of the records.
class ChangingLog : public MemoLog {
 public:
  ChangingLog(TransferLog& log, std::string path, std::string replacement)
      : MemoLog(log), path_(std::move(path)), replacement_(std::move(replacement)) {}
  void ClearText() override {
    MemoLog::ClearText();
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << replacement_;
  }

 private:
  std::string path_, replacement_;
};

// The run reads the copy it checked: a file broken, replaced or emptied on disk after the
// check changes nothing, and the file is not left open.
TEST(FileChangingUnderARun, TheRunUsesTheBytesItChecked) {
  const std::string good = HexLines(0, 64) + EndRecord();
  std::string broken = good;
  broken[broken.find("\r\n:") + 5] = 'Z';
  for (const bool flash : {true, false}) {
    for (const std::string& replacement : {broken, HexLines(0, 64, 0x70), std::string()}) {
      SCOPED_TRACE(flash);
      TempFile file(good);
      SimRig rig;
      if (!flash) {
        for (unsigned a = 0; a < 64; ++a)
          rig.device.Flash()[a] = static_cast<std::uint8_t>(0x10 + a);
      }
      TextLog text;
      ChangingLog log(text, file.Path(), replacement);
      const FileChooser choose = [&](const std::string&) { return file.Path(); };
      const unsigned descriptors = OpenDescriptors();
      const RunResult result = flash ? RunFlash(rig.boot, rig.image, log, choose)
                                     : RunVerify(rig.boot, rig.image, log, choose);
      EXPECT_EQ(result, RunResult::Ok);
      EXPECT_EQ(OpenDescriptors(), descriptors) << "the file or its copy was left open";
      EXPECT_EQ(rig.Sent().back(), CmdLeave);
      for (unsigned a = 0; a < 64; ++a) ASSERT_EQ(rig.device.Flash()[a], 0x10 + a) << a;
    }
  }
}

}  // namespace
}  // namespace plenk::test
