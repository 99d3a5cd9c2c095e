// station: a shift on plenk-devsim benches, driven board by board with the benches' signals
// and waited on through their --events logs and the station's own lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CliRig.h"

namespace plenk::test {
namespace {

// Whether text comes in the file at path after the first after, within the given seconds.
bool AppearsAfter(const std::string& path, const std::string& after, const std::string& text,
                  double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    const std::string all = "\n" + ReadAll(path);
    const auto from = all.find(after);
    if (from != std::string::npos && all.find(text, from + after.size()) != std::string::npos)
      return true;
    usleep(10 * 1000);
  }
  return false;
}

unsigned Count(const std::string& text, const std::string& what) {
  unsigned n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One bench: a plenk-devsim with no board on it until the test puts one on.
struct Bench {
  Bench(const TempFile& dir, const std::string& name, std::vector<std::string> extra = {})
      : events(dir.Dir() + "/" + name + ".events"), boards(dir.Dir() + "/" + name),
        link(dir.Dir() + "/" + name + ".port") {
    std::filesystem::create_directories(boards);
    std::vector<std::string> options = {"--bench", "--events", events, "--board-save", boards};
    options.insert(options.end(), extra.begin(), extra.end());
    sim = std::make_unique<DevSim>(options, dir.Dir() + "/" + name + ".flash");
    // The station is given a name of the test's own, as a line gives a stable by-id name: a
    // terminal's own name is taken by the next terminal made once it is gone, and a station
    // waiting for it would find another test's device there.
    std::filesystem::create_symlink(sim->Path(), link);
  }
  std::string Path() const { return link; }
  // The bench goes away, its name with it.
  void Unplug() {
    std::filesystem::remove(link);
    sim.reset();
  }

  // Board k on; waits until the station has flashed it and looked at it twice more without
  // flashing it again (two more entries answered and left); then off, until the station has
  // seen it gone (stationErr: the station's standard error).
  void Board(unsigned k, const std::string& stationErr) {
    const std::string on = "\nboard on " + std::to_string(k) + "\n";
    kill(sim->Pid(), SIGUSR1);
    ASSERT_TRUE(AppearsAfter(events, "", on, 30)) << ReadAll(events);
    ASSERT_TRUE(AppearsAfter(events, on, "\nleave 3\n", 60)) << ReadAll(events);
    kill(sim->Pid(), SIGUSR2);
    ASSERT_TRUE(AppearsAfter(events, "", "\nboard off " + std::to_string(k) + " ", 30));
    const std::string head = Path() + " | board ";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // The station's "PORT | board N is gone" lines, whatever N.
      const std::string all = ReadAll(stationErr);
      unsigned gone = 0;
      for (auto at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
        std::size_t end = at + head.size();
        while (end < all.size() && std::isdigit(static_cast<unsigned char>(all[end]))) ++end;
        if (end > at + head.size() && all.compare(end, 9, " is gone;") == 0) ++gone;
      }
      if (gone >= k) return;
      usleep(10 * 1000);
    }
    ADD_FAILURE() << "the station did not see board " << k << " gone: " << ReadAll(stationErr);
  }

  // Board k's page writes, from its "board off" line.
  int Writes(unsigned k) const {
    const std::string all = ReadAll(events);
    const std::string line = "board off " + std::to_string(k) + " writes ";
    const auto at = all.find(line);
    if (at == std::string::npos) return -1;
    std::size_t end = at + line.size();
    while (end < all.size() && std::isdigit(static_cast<unsigned char>(all[end]))) ++end;
    return end > at + line.size() ? std::stoi(all.substr(at + line.size(), end - at - line.size())) : -1;
  }

  std::uint32_t Number(unsigned k) const {
    const std::string flash = ReadAll(boards + "/board-" + std::to_string(k) + ".bin");
    if (flash.size() < 0x14) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(flash[0x10 + i]);
    return v;
  }

  std::string events, boards, link;
  std::unique_ptr<DevSim> sim;
};

// One page of firmware; each unit's number goes into the same page at 0x10.
std::string Firmware() {
  return Record(0x0000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) + "\r\n" +
         EndRecord() + "\r\n";
}

TEST(Station, ShiftOfThreeBenchesFlashesEveryBoardOnceAndSaysEachResult) {
  TempFile file(Firmware());
  const std::string store = file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate("serials create line --from 100000 --to 100999 --record " + store, file)
                .status,
            0);
  // Bench a's third board has a cell that keeps its value: that board fails.
  Bench a(file, "a", {"--board-stuck", "3:0x0005"}), b(file, "b"), c(file, "c");
  Background station("station " + file.Path() + " -p " + a.Path() + " -p " + b.Path() + " -p " +
                         c.Path() + " --serial line@0x0010:u32le --record " + store +
                         " --quiet-bell",
                     file, "station");
  const std::string err = file.Dir() + "/station.err";
  std::thread ta([&] {
    for (unsigned k = 1; k <= 5; ++k) a.Board(k, err);
  });
  std::thread tb([&] {
    for (unsigned k = 1; k <= 5; ++k) b.Board(k, err);
  });
  std::thread tc([&] {
    // Bench c goes away after its second board, its device node with it.
    for (unsigned k = 1; k <= 2; ++k) c.Board(k, err);
    const std::string gone = c.Path();
    c.Unplug();
    EXPECT_TRUE(AppearsIn(err, gone + " | its device is not there", 30)) << ReadAll(err);
  });
  ta.join();
  tb.join();
  tc.join();
  kill(station.Pid(), SIGTERM);
  const Outcome o = station.Wait();
  // One board failed: flash's status for it.
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(Count(o.out, "  PASS"), 11u) << o.out;
  EXPECT_EQ(Count(o.out, "  FAIL"), 1u) << o.out;
  EXPECT_NE(o.out.find(a.Path() + "  board"), std::string::npos);
  EXPECT_NE(o.out.find("shift: 12 boards"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("11 passed, 1 failed"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(a.Path() + ": 4 passed, 1 failed"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(b.Path() + ": 5 passed, 0 failed"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(": 2 passed, 0 failed (last said: its device is not there"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.err.find('\a'), std::string::npos) << "--quiet-bell";
  // Flashed exactly once: the page written once (the failing board: its four attempts).
  std::set<std::uint32_t> numbers;
  for (unsigned k = 1; k <= 5; ++k) {
    EXPECT_EQ(a.Writes(k), k == 3 ? 4 : 1) << "bench a, board " << k;
    EXPECT_EQ(b.Writes(k), 1) << "bench b, board " << k;
    if (k != 3) numbers.insert(a.Number(k));
    numbers.insert(b.Number(k));
  }
  for (unsigned k = 1; k <= 2; ++k) {
    EXPECT_EQ(c.Writes(k), 1) << "bench c, board " << k;
    numbers.insert(c.Number(k));
  }
  // Eleven boards passed, each with a number of its own, from the pool.
  EXPECT_EQ(numbers.size(), 11u);
  for (const auto n : numbers) EXPECT_TRUE(n >= 100000 && n <= 100011) << n;
  // Every board on record, the failed one with its result; each number on its board's record.
  const Outcome h = RunUpdate("history -n 0 --csv --record " + store, file);
  EXPECT_EQ(Count(h.out, "Flash Write OK"), 11u) << h.out;
  EXPECT_EQ(Count(h.out, "Flash Write Error"), 1u) << h.out;
  for (const auto n : numbers) EXPECT_NE(h.out.find(std::to_string(n)), std::string::npos) << n;
  const Outcome pool = RunUpdate("serials show line --record " + store, file);
  // Twelve numbers given, the failed board's kept as failed.
  EXPECT_NE(pool.out.find("given   12\n"), std::string::npos) << pool.out;
  EXPECT_NE(pool.out.find("failed  1 (1 failed"), std::string::npos) << pool.out;
}

TEST(Station, FirstStopEndsTheShiftAfterTheBoardInProgressWithItsRecord) {
  std::string hex;
  for (unsigned p = 0; p < 6; ++p) {
    std::vector<std::uint8_t> data(16, static_cast<std::uint8_t>(p));
    for (unsigned r = 0; r < 4; ++r) hex += Record(static_cast<std::uint16_t>(64 * p + 16 * r), data) + "\r\n";
  }
  TempFile file(hex + EndRecord() + "\r\n");
  const std::string store = file.Dir() + "/runs.sqlite";
  Bench a(file, "a", {"--pace", "9600"});
  Background station("station " + file.Path() + " -p " + a.Path() + " --record " + store, file,
                     "station");
  kill(a.sim->Pid(), SIGUSR1);
  ASSERT_TRUE(AppearsIn(a.events, "\nwrite 1\n", 60)) << ReadAll(a.events);
  kill(station.Pid(), SIGINT);
  const Outcome o = station.Wait();
  // The board was finished, said and recorded; every board passed: 0.
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.err.find("the shift ends after the boards in progress"), std::string::npos) << o.err;
  EXPECT_EQ(Count(o.out, "  PASS"), 1u) << o.out;
  EXPECT_NE(o.out.find("shift: 1 board"), std::string::npos) << o.out;
  kill(a.sim->Pid(), SIGUSR2);
  ASSERT_TRUE(AppearsAfter(a.events, "", "\nboard off 1 ", 30));
  EXPECT_EQ(a.Writes(1), 6);
  const Outcome h = RunUpdate("history -n 0 --csv --record " + store, file);
  EXPECT_EQ(Count(h.out, "Flash Write OK"), 1u) << h.out;
}

TEST(Station, SecondStopEndsTheBoardAtOnceWithTheLeaveCommand) {
  std::string hex;
  for (unsigned p = 0; p < 20; ++p)
    hex += Record(static_cast<std::uint16_t>(64 * p), std::vector<std::uint8_t>(16, 0x42)) + "\r\n";
  TempFile file(hex + EndRecord() + "\r\n");
  Bench a(file, "a", {"--pace", "9600"});
  Background station("station " + file.Path() + " -p " + a.Path() + " --no-record", file,
                     "station");
  kill(a.sim->Pid(), SIGUSR1);
  ASSERT_TRUE(AppearsIn(a.events, "\nwrite 1\n", 60)) << ReadAll(a.events);
  kill(station.Pid(), SIGINT);
  ASSERT_TRUE(AppearsIn(file.Dir() + "/station.err", "the shift ends after", 30));
  kill(station.Pid(), SIGINT);
  const Outcome o = station.Wait();
  EXPECT_EQ(o.status, 130) << o.out << o.err;
  EXPECT_EQ(Count(o.out, "  FAIL"), 1u) << o.out;
  // The leave came before all 20 pages were written.
  ASSERT_TRUE(AppearsIn(a.events, "\nleave 2\n", 30)) << ReadAll(a.events);
  kill(a.sim->Pid(), SIGUSR2);
  ASSERT_TRUE(AppearsAfter(a.events, "", "\nboard off 1 ", 30));
  EXPECT_LT(a.Writes(1), 20);
}

TEST(Station, CountEndsTheBatch) {
  TempFile file(Firmware());
  Bench a(file, "a");
  Background station("station " + file.Path() + " -p " + a.Path() + " --no-record --count 2",
                     file, "station");
  a.Board(1, file.Dir() + "/station.err");
  // The second board ends the batch: the station ends by itself, with the board still on.
  kill(a.sim->Pid(), SIGUSR1);
  const Outcome o = station.Wait();
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(Count(o.out, "  PASS"), 2u) << o.out;
  EXPECT_NE(o.out.find("shift: 2 boards"), std::string::npos) << o.out;
}

// A port whose device node was gone and came back (an adapter on the board itself) has
// nothing left to say of itself in the summary.
TEST(Station, APortThatIsBackSaysNothingOfItsTroubleInTheSummary) {
  TempFile file(Firmware());
  const std::string node = file.Dir() + "/node";
  DevSim sim({"--bench", "--node-with-board", "--link", node}, file.Dir() + "/f.bin");
  Background station("station " + file.Path() + " -p " + node + " --no-record --count 1", file,
                     "station");
  ASSERT_TRUE(AppearsIn(file.Dir() + "/station.err", "its device is not there", 30));
  kill(sim.Pid(), SIGUSR1);
  const Outcome o = station.Wait();
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.err.find("the port is back"), std::string::npos) << o.err;
  EXPECT_EQ(Count(o.out, "  PASS"), 1u) << o.out;
  EXPECT_EQ(o.out.find("last said"), std::string::npos) << o.out;
}

TEST(Station, RefusesWhatABenchCannotDo) {
  TempFile file(Firmware());
  const struct {
    const char* args;
    const char* said;
  } cases[] = {
      {"--backup old.hex", "station refuses --backup"},
      {"-n", "a dry run is flash -n"},
      {"--trace t.trace", "put {board} in its name"},
      {"--count 0", "--count"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunUpdate("station " + file.Path() + " -p sim " + c.args, file);
    EXPECT_EQ(o.status, 64) << c.args;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << c.args << ": " << o.err;
  }
}

}  // namespace
}  // namespace plenk::test
