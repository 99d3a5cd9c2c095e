// Unit numbers: the formats' bytes, --serial's words, pools in SQLite and in a throwaway
// PostgreSQL server taken from by many commands at once, a pool or store that fails before
// or during a command, an interrupted run, verify of a unit, and history of one.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "CliRig.h"
#include "PgRig.h"
#include "RSCOM/StopRequest.h"
#include "SimRig.h"
#include "image/DeviceImage.h"
#include "image/UnitSerial.h"
#include "record/RunRecord.h"
#include "record/Serials.h"
#include "record/Spool.h"
#include "record/SqlDb.h"

namespace plenk::test {
namespace {

std::string Quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A firmware of one page at 0x0000.
std::string OnePage() { return HexLines(0, 64, 0x10) + EndRecord() + "\r\n"; }


// A simulated device's flash as a file: 8 KiB of one value, so that what a command wrote or
// did not write shows.
std::string Flash(const TempFile& dir, const std::string& name, std::uint8_t fill = 0x00) {
  const std::string path = dir.Dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << std::string(DeviceFlashBytes, static_cast<char>(fill));
  return path;
}

std::vector<std::uint8_t> BytesAt(const std::string& flash, unsigned address, unsigned count) {
  const std::string all = ReadAll(flash);
  std::vector<std::uint8_t> bytes;
  for (unsigned i = 0; i < count && address + i < all.size(); ++i)
    bytes.push_back(static_cast<std::uint8_t>(all[address + i]));
  return bytes;
}

void PutBytes(const std::string& flash, unsigned address, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(flash, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(address);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

UnitPool PoolOf(const std::string& store, const std::string& name) {
  return SerialStore::Open(store, false)->Pool(name);
}

// ---- The formats and the words ------------------------------------------------------------

struct FormatCase {
  const char* format;
  std::uint64_t value;
  std::vector<std::uint8_t> bytes;  // as they lie in flash
};

class SerialFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SerialFormats, EncodeAndDecodeTheBytesAsTheyLie) {
  const auto f = ParseUnitSerialFormat(GetParam().format);
  ASSERT_TRUE(f);
  const auto bytes = EncodeUnitValue(GetParam().value, *f);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, GetParam().bytes);
  EXPECT_EQ(DecodeUnitValue(*bytes, *f), GetParam().value);
  // One past what the bytes hold is refused, never cut.
  if (f->Max() < ~std::uint64_t{0}) {
    EXPECT_FALSE(EncodeUnitValue(f->Max() + 1, *f));
  }
  // Erased flash holds no number, and no number is written as erased flash.
  const std::vector<std::uint8_t> erased(f->size, 0xFF);
  EXPECT_FALSE(DecodeUnitValue(erased, *f));
  if (const auto top = EncodeUnitValue(f->Max(), *f)) {
    EXPECT_NE(*top, erased);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Each, SerialFormats,
    ::testing::Values(FormatCase{"u16le", 0x1234, {0x34, 0x12}},
                      FormatCase{"u16be", 0x1234, {0x12, 0x34}},
                      FormatCase{"u32le", 100041, {0xC9, 0x86, 0x01, 0x00}},
                      FormatCase{"u32be", 100041, {0x00, 0x01, 0x86, 0xC9}},
                      FormatCase{"u48be", 0x70B3D5001000, {0x70, 0xB3, 0xD5, 0x00, 0x10, 0x00}},
                      FormatCase{"u64le", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
                      FormatCase{"u64be", 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
                      FormatCase{"dec:8", 100041, {'0', '0', '1', '0', '0', '0', '4', '1'}},
                      FormatCase{"dec:1", 7, {'7'}}),
    [](const auto& info) {
      std::string n = info.param.format;
      for (char& c : n)
        if (c == ':') c = '_';
      return n;
    });

TEST(SerialWords, ValuesPlacesAndNamesAreReadStrictly) {
  struct Value {
    const char* text;
    std::optional<std::uint64_t> value;
    bool mac;
  };
  for (const Value& v : std::vector<Value>{{"100000", 100000, false},
                                            {"0x186A0", 100000, false},
                                            {"70:B3:D5:00:10:00", 0x70B3D5001000, true},
                                            {"70-b3-d5-00-10-00", 0x70B3D5001000, true},
                                            {"0100", std::nullopt, false},
                                            {"-1", std::nullopt, false},
                                            {"12a", std::nullopt, false},
                                            {"9223372036854775806", 9223372036854775806ull, false},
                                            {"9223372036854775807", std::nullopt, false},
                                            {"9223372036854775808", std::nullopt, false},
                                            {"70:B3:D5:00:10", std::nullopt, false},
                                            {"70:B3-D5:00:10:00", std::nullopt, false},
                                            {"", std::nullopt, false}}) {
    bool mac = false;
    EXPECT_EQ(ParseUnitValue(v.text, &mac), v.value) << v.text;
    if (v.value) {
      EXPECT_EQ(mac, v.mac) << v.text;
    }
  }
  EXPECT_EQ(UnitValueText(0x70B3D500102A, true), "70:B3:D5:00:10:2A");
  EXPECT_EQ(UnitValueText(0x70B3D500102A, false), std::to_string(0x70B3D500102Aull));

  struct Place {
    const char* text;
    const char* problem;  // empty: read
  };
  for (const Place& p : std::vector<Place>{
           {"widget-rev3@0x1EF0:u32le", ""},
           {"w@7920:dec:16", ""},
           {"w@0x1EFC:u32be", ""},                    // the last four bytes below the boot area
           {"w@0x1EFD:u32be", "application area"},    // one into it
           {"w@0x1F00:u16le", "application area"},
           {"w@0xFFFFFFFF:u64le", "application area"},
           {"w@0100:u16le", "ambiguous"},
           {"w@0x1EF0:u24le", "is not one of"},
           {"w@0x1EF0:dec:0", "is not one of"},
           {"w@0x1EF0:dec:20", "is not one of"},
           {"w@0x1EF0", "POOL@ADDRESS:FORMAT"},
           {"0x1EF0:u32le", "POOL@ADDRESS:FORMAT"},
           {"@0x1EF0:u32le", "needs a name"},
           {"x';DROP TABLE runs;--@0x10:u16le", "only letters"},
           {"-w@0x10:u16le", "begins with"},
           {"w\xc3\xa4@0x10:u16le", "only letters"},
       }) {
    std::string problem;
    const auto place = ParseUnitSerialPlace(p.text, &problem);
    if (std::string(p.problem).empty()) {
      EXPECT_TRUE(place) << p.text << ": " << problem;
    } else {
      EXPECT_FALSE(place) << p.text;
      EXPECT_NE(problem.find(p.problem), std::string::npos) << p.text << ": " << problem;
    }
  }
  EXPECT_NE(UnitPoolNameProblem(std::string(65, 'a')), "");
  EXPECT_EQ(UnitPoolNameProblem(std::string(64, 'a')), "");
}

TEST(SerialWords, TheNumbersBytesMayNotOverlapTheFilesAndSayWhere) {
  FileImage file;
  for (unsigned a = 0x1EF2; a < 0x1EF4; ++a) file.Set(a, 0x55);
  std::string problem;
  const auto clash = ParseUnitSerialPlace("w@0x1EF0:u32le", &problem);
  ASSERT_TRUE(clash) << problem;
  const std::string why = UnitSerialOverlap(file, *clash);
  EXPECT_NE(why.find("0x1EF0–0x1EF3"), std::string::npos) << why;
  EXPECT_NE(why.find("at 0x1EF2–0x1EF3"), std::string::npos) << why;
  const auto clear = ParseUnitSerialPlace("w@0x1EEC:u32le", &problem);
  ASSERT_TRUE(clear) << problem;
  EXPECT_EQ(UnitSerialOverlap(file, *clear), "");
}

// ---- Through the program: where the bytes land ------------------------------------------

struct LandCase {
  const char* name;
  const char* spec;  // after the pool's name
  const char* from;  // the pool's first number
  const char* to;    // and its last, which the format holds
  unsigned address;
  std::vector<std::uint8_t> bytes;
};

class SerialLands : public ::testing::TestWithParam<LandCase> {};

// At a page's first byte, its last, and across two pages: the number is written and read back
// with the firmware, each page once, and the file's own bytes stay as they are.
TEST_P(SerialLands, AtItsPlaceWithTheFirmware) {
  const LandCase& c = GetParam();
  // The file's 60 bytes leave the end of its page free.
  constexpr unsigned FileBytes = 60;
  TempFile file(HexLines(0, FileBytes, 0x10) + EndRecord() + "\r\n");
  const std::string store = file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate(std::string("serials create p --from ") + c.from + " --to " + c.to + " --record " + store, file).status, 0);
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const Outcome o = RunUpdate(std::string("flash --json ") + file.Path() + " --serial p@" + c.spec +
                            " -p sim:" + dev + " --record " + store, file);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto json = nlohmann::json::parse(o.out);
  EXPECT_EQ(json["unit"]["pool"], "p");
  EXPECT_TRUE(json["unit"]["given"].get<bool>());
  std::set<unsigned> pages = {0};
  for (unsigned a = c.address; a < c.address + c.bytes.size(); ++a) pages.insert(PageBase(a));
  EXPECT_EQ(json["pages_written"], pages.size())
      << "the file's page and each page the number reaches, each once";
  EXPECT_EQ(BytesAt(dev, c.address, static_cast<unsigned>(c.bytes.size())), c.bytes);
  // Around it the device keeps what it had.
  const std::uint8_t before =
      c.address - 1 < FileBytes ? static_cast<std::uint8_t>(0x10 + c.address - 1) : 0xEE;
  EXPECT_EQ(BytesAt(dev, c.address - 1, 1), std::vector<std::uint8_t>{before});
  EXPECT_EQ(BytesAt(dev, c.address + static_cast<unsigned>(c.bytes.size()), 1),
            std::vector<std::uint8_t>{0xEE});
  EXPECT_EQ(BytesAt(dev, 0, 2), (std::vector<std::uint8_t>{0x10, 0x11}));
  // And verify reads it back as the unit it is.
  const Outcome v = RunUpdate(std::string("verify ") + file.Path() + " --serial p@" + c.spec + " -p sim:" +
                            dev + " --record " + store, file);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("unit " + json["unit"]["number"].get<std::string>() + " (given "),
            std::string::npos)
      << v.err;
}

INSTANTIATE_TEST_SUITE_P(
    Places, SerialLands,
    ::testing::Values(
        LandCase{"U32leInTheFilesPage", "0x003C:u32le", "100041", "100050", 0x3C,
                 {0xC9, 0x86, 0x01, 0x00}},
        LandCase{"U32leFirstByte", "0x0080:u32le", "100041", "100050", 0x80, {0xC9, 0x86, 0x01, 0x00}},
        LandCase{"U16beLastByte", "0x00BE:u16be", "0x1234", "0xFFFE", 0xBE, {0x12, 0x34}},
        LandCase{"Dec1LastByte", "0x00BF:dec:1", "7", "9", 0xBF, {'7'}},
        LandCase{"U32beAcross", "0x00BE:u32be", "100041", "4294967294", 0xBE, {0x00, 0x01, 0x86, 0xC9}},
        LandCase{"U48beMacAcross", "0x00BD:u48be", "70:B3:D5:00:10:00", "70:B3:D5:00:1F:FF", 0xBD,
                 {0x70, 0xB3, 0xD5, 0x00, 0x10, 0x00}},
        LandCase{"U64leFirst", "0x1EC0:u64le", "100041", "9223372036854775806", 0x1EC0,
                 {0xC9, 0x86, 0x01, 0, 0, 0, 0, 0}},
        LandCase{"U64beLastBelowBoot", "0x1EF8:u64be", "100041", "100041", 0x1EF8,
                 {0, 0, 0, 0, 0, 0x01, 0x86, 0xC9}},
        LandCase{"Dec8Across", "0x00BC:dec:8", "100041", "99999999", 0xBC,
                 {'0', '0', '1', '0', '0', '0', '4', '1'}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refused before any device is touched ---------------------------------------------------

struct RefusalCase {
  const char* name;
  const char* from;
  const char* to;
  const char* serial;  // --serial
  int status;
  const char* says;
};

class SerialRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SerialRefused, BeforeTheDeviceIsTouched) {
  const RefusalCase& c = GetParam();
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate(std::string("serials create p --from ") + c.from + " --to " + c.to + " --record " + store, file).status, 0);
  if (std::string(c.name) == "Exhausted") {  // its one number given
    ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x100:u16le -p sim --record " + store, file).status, 0);
  }
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  const Outcome o = RunUpdate("flash --json " + file.Path() + " --serial " + c.serial + " -p sim:" + dev +
                            " --record " + store, file);
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  EXPECT_EQ(ReadAll(dev), before) << "the device was touched";
  if (c.status != 64) {
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json["exit"], c.status);
    EXPECT_EQ(json["problem"].get<std::string>().find(c.says) != std::string::npos, true) << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Each, SerialRefused,
    ::testing::Values(
        RefusalCase{"UnknownPool", "1", "9", "q@0x100:u16le", 3, "there is no pool named q"},
        RefusalCase{"AnotherCase", "1", "9", "P@0x100:u16le", 3, "there is p, and pool names are told apart by case"},
        RefusalCase{"Exhausted", "5", "5", "p@0x100:u16le", 3, "exhausted"},
        RefusalCase{"DoesNotFitU16", "65000", "70000", "p@0x100:u16le", 3, "holds numbers up to 65534"},
        // The value whose bytes are all 0xFF would read as erased flash.
        RefusalCase{"ErasedU16", "65530", "65535", "p@0x100:u16le", 3, "all 0xFF"},
        RefusalCase{"ErasedU32", "4294967290", "4294967295", "p@0x100:u32be", 3, "all 0xFF"},
        RefusalCase{"ErasedMac", "FF:FF:FF:FF:FF:F0", "FF:FF:FF:FF:FF:FF", "p@0x100:u48be", 3,
                    "up to FF:FF:FF:FF:FF:FE"},
        RefusalCase{"DoesNotFitDec4", "1", "10000", "p@0x100:dec:4", 3, "holds numbers up to 9999"},
        RefusalCase{"OverlapsTheFile", "1", "9", "p@0x003E:u32le", 64,
                    "overlap the file's own bytes at 0x003E–0x003F"},
        RefusalCase{"InTheBootArea", "1", "9", "p@0x1F00:u16le", 64, "application area"},
        RefusalCase{"BadFormat", "1", "9", "p@0x100:u12", 64, "is not one of"}),
    [](const auto& info) { return std::string(info.param.name); });

// A store that cannot be reached: exit 4, nothing touched, and no number is spooled.
TEST(SerialStoreRefused, ADatabaseThatIsNotThereStopsTheCommand) {
  TempFile file(OnePage());
  const std::string gone = "postgresql:///postgres?host=" + file.Dir() + "/no-server&user=plenk";
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  const Outcome o = RunUpdate("flash " + file.Path() + " --serial p@0x100:u16le -p sim:" + dev +
                            " --record " + Quoted(gone), file);
  EXPECT_EQ(o.status, 4) << o.err;
  EXPECT_NE(o.err.find("cannot be used"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("Flash Write Error"), std::string::npos) << "the result line, as --json says it";
  EXPECT_EQ(ReadAll(dev), before);
  const Outcome nr = RunUpdate("flash " + file.Path() + " --serial p@0x100:u16le -p sim --no-record", file);
  EXPECT_EQ(nr.status, 64) << nr.err;
  // A replayed trace is no unit: it takes no number from a pool.
  const std::string store = file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9 --record " + store, file).status, 0);
  const Outcome replay = RunUpdate("flash " + file.Path() + " --serial p@0x100:u16le -p sim:" + dev +
                                   " -p replay:" + file.Dir() + "/t.txt --record " + store, file);
  EXPECT_EQ(replay.status, 64) << replay.err;
  EXPECT_NE(replay.err.find("replay"), std::string::npos) << replay.err;
  EXPECT_EQ(PoolOf(store, "p").given, 0u);
  EXPECT_EQ(ReadAll(dev), before);
}

// A server that takes the connection and never answers, given up on after its bound or at a
// stop: the command's records go straight to the spool, without a second wait for it.
TEST(SerialStoreRefused, ASilentServerIsAskedOnce) {
  TempFile file(OnePage());
  const std::string state = file.Dir() + "/state";
  const char* old = getenv("XDG_STATE_HOME");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "bound");
    SilentServer silent;
    ASSERT_TRUE(silent.Ok());
    const std::string target = "host=127.0.0.1 port=" + std::to_string(silent.Port()) +
                               " dbname=plenk user=line sslmode=disable";
    const std::string devA = Flash(file, "a.bin", 0xEE), devB = Flash(file, "b.bin", 0xEE);
    const std::string before = ReadAll(devA);
    Background run("flash --json " + file.Path() + " --serial p@0x100:u16le -p sim:" + devA +
                       " -p sim:" + devB + " --record " + Quoted(target),
                   file, stop ? "stopped" : "bound");
    // Every connection it makes waits to be taken: the check's is the first.
    if (stop) {
      pollfd p{silent.Fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 60000), 1);
      kill(run.Pid(), SIGINT);
    }
    const Outcome o = run.Wait();
    EXPECT_EQ(o.status, stop ? 130 : 4) << o.err;
    EXPECT_EQ(silent.Connections(), 1) << o.err;
    EXPECT_NE(o.err.find("no device was touched"), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(devA), before);
    EXPECT_EQ(ReadAll(devB), before);
    const std::string why = stop ? "stopped while the store was waited for"
                                 : "the database did not answer within 10 s";
    std::size_t shown = 0;
    for (std::size_t at = 0; (at = o.out.find("\"not_kept\":\"" + why + "\"", at)) != std::string::npos;
         ++at)
      ++shown;
    EXPECT_EQ(shown, 2u) << o.out;
    EXPECT_EQ(SpooledFor(target).size(), 2u) << "each port's record waits for the store";
  }
  if (kept) setenv("XDG_STATE_HOME", kept->c_str(), 1);
  else unsetenv("XDG_STATE_HOME");
}

// ---- Many at once ------------------------------------------------------------------------------

class SerialsAtOnce : public ::testing::TestWithParam<StoreKind> {};

// A line's busy hour: 32 commands of two ports each take from one pool at once. 64 units, 64
// different numbers, each the one its device holds, and each on record with its port and run.
// The devices hold 0 where the number goes, a number the pool never gave: each port asks the
// pool about it while the command's other port may be taking its number.
TEST_P(SerialsAtOnce, ThirtyTwoCommandsTwoPortsEachNeverShareANumber) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "many");
  ASSERT_FALSE(store.empty());
  ASSERT_EQ(RunUpdate("serials create line --from 500000 --to 599999 --record " + Quoted(store), file).status, 0);
  std::vector<std::unique_ptr<Background>> runs;
  std::vector<std::string> devices;
  for (int i = 0; i < 32; ++i) {
    const std::string a = Flash(file, "a" + std::to_string(i) + ".bin"),
                      b = Flash(file, "b" + std::to_string(i) + ".bin");
    devices.push_back(a);
    devices.push_back(b);
    runs.push_back(std::make_unique<Background>(
        "flash -q " + file.Path() + " --serial line@0x1000:u32le -p sim:" + a + " -p sim:" + b +
            " --record " + Quoted(store),
        file, "run" + std::to_string(i)));
  }
  std::string unsettled;
  for (auto& r : runs) {
    const Outcome o = r->Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    if (o.err.find("stays on record as taken") != std::string::npos) unsettled += o.err;
  }
  auto pools = SerialStore::Open(store, false);
  std::set<std::uint64_t> seen;
  for (const auto& dev : devices) {
    const auto value = DecodeUnitValue(BytesAt(dev, 0x1000, 4), *ParseUnitSerialFormat("u32le"));
    ASSERT_TRUE(value) << dev;
    EXPECT_TRUE(seen.insert(*value).second) << *value << " twice";
    const auto unit = pools->Unit("line", *value);
    ASSERT_TRUE(unit) << *value << " is not on record";
    EXPECT_EQ(unit->by.port, "sim:" + dev);
    EXPECT_EQ(unit->by.sha256.size(), 64u);
    if (unit->result != unit_result::Ok) {
      EXPECT_NE(unsettled, "") << unit->result;
    }
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(*seen.begin(), 500000u);
  EXPECT_EQ(*seen.rbegin(), 500063u) << "no number skipped";
  const UnitPool p = PoolOf(store, "line");
  EXPECT_EQ(p.given, 64u);
  EXPECT_EQ(p.Left(), 100000u - 64u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialsAtOnce,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failing in the middle of a command -------------------------------------------------------

class SerialMidCommand : public ::testing::TestWithParam<StoreKind> {};

// Three ports and two numbers: two units get one each, the third is refused before its device
// is written, with the reason; the others are flashed.
TEST_P(SerialMidCommand, APoolThatRunsOutRefusesOnlyThePortsWithoutANumber) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "runsout");
  ASSERT_FALSE(store.empty());
  ASSERT_EQ(RunUpdate("serials create two --from 10 --to 11 --record " + Quoted(store), file).status, 0);
  std::vector<std::string> devs = {Flash(file, "a.bin", 0xEE), Flash(file, "b.bin", 0xEE),
                                   Flash(file, "c.bin", 0xEE)};
  const std::string before = ReadAll(devs[0]);
  const Outcome o = RunUpdate("flash --json " + file.Path() + " --serial two@0x100:u16le -p sim:" +
                            devs[0] + " -p sim:" + devs[1] + " -p sim:" + devs[2] +
                            " --record " + Quoted(store), file);
  EXPECT_EQ(o.status, 3) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  std::map<int, int> exits;
  std::set<std::string> numbers;
  while (std::getline(lines, line)) {
    const auto j = nlohmann::json::parse(line);
    ++exits[j["exit"].get<int>()];
    if (j["exit"] == 3) {
      EXPECT_TRUE(j["unit"].is_null());
      EXPECT_NE(j["problem"].get<std::string>().find("exhausted"), std::string::npos) << line;
      const std::string port = j["port"];
      EXPECT_EQ(ReadAll(port.substr(std::string("sim:").size())), before)
          << "a device without a number was written";
    } else {
      numbers.insert(j["unit"]["number"].get<std::string>());
    }
  }
  EXPECT_EQ(exits, (std::map<int, int>{{0, 2}, {3, 1}}));
  EXPECT_EQ(numbers, (std::set<std::string>{"10", "11"}));
  const UnitPool p = PoolOf(store, "two");
  EXPECT_EQ(p.given, 2u);
  EXPECT_EQ(p.ok, 2u);
}

// The pool's store answers when the command starts, then holds its pool's row past the
// command's bound: no number, no write (exit 4), and the number is not spooled.
TEST_P(SerialMidCommand, AStoreThatStopsAnsweringRefusesTheWrite) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "stops");
  ASSERT_FALSE(store.empty());
  ASSERT_EQ(RunUpdate("serials create held --from 1 --to 9 --record " + Quoted(store), file).status, 0);
  // Reading goes on; taking waits for the lock, then gives up.
  std::unique_ptr<SqlDb> holder = GetParam().postgres ? OpenPostgres(store, "test", {}, HolderWaits)
                                                      : OpenSqlite(store, false);
  if (GetParam().postgres) {
    holder->Run("BEGIN");
    holder->Run("SELECT * FROM serial_pools WHERE name = 'held' FOR UPDATE");
  } else {
    holder->Run("BEGIN IMMEDIATE");
  }
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  const Outcome o = RunUpdate("flash " + file.Path() + " --serial held@0x100:u16le -p sim:" + dev +
                            " --record " + Quoted(store), file);
  EXPECT_EQ(o.status, 4) << o.err;
  EXPECT_NE(o.err.find("no number for this unit"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("nothing was written to the device"), std::string::npos) << o.err;
  EXPECT_EQ(ReadAll(dev), before);
  holder->Run("ROLLBACK");
  holder.reset();
  const UnitPool p = PoolOf(store, "held");
  EXPECT_EQ(p.given, 0u);
  EXPECT_EQ(p.next, 1u) << "a number went missing";
}

// A server with no connection free for the moment (its own limit, a role's) lets the take in
// once one is: the line's benches and a command's own ports each hold one.
TEST(SerialFullServer, ATakeWaitsForAFreeConnection) {
  TempFile file(OnePage());
  const std::string store = NewPgDatabase("fullserver");
  ASSERT_FALSE(store.empty());
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9 --record " + Quoted(store), file).status, 0);
  Apply(StoreKind{"postgres", true}, store,
        "DO $$ BEGIN CREATE ROLE limited LOGIN CONNECTION LIMIT 1; "
        "EXCEPTION WHEN duplicate_object THEN NULL; END $$; "
        "GRANT ALL ON ALL TABLES IN SCHEMA public TO limited; "
        "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO limited");
  std::string limited = store;
  limited.replace(limited.find("user=plenk"), 10, "user=limited");
  auto holder = OpenPostgres(limited, "holder");
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  Background run("flash -q " + file.Path() + " --serial p@0x100:u16le -p sim:" + dev +
                     " --record " + Quoted(limited),
                 file, "full");
  ASSERT_TRUE(AppearsIn(PgServer::Shared()->LogFile(), "too many connections for role \"limited\"", 60));
  holder.reset();
  const Outcome o = run.Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(BytesAt(dev, 0x100, 2), (std::vector<std::uint8_t>{0x01, 0x00}));
  EXPECT_EQ(PoolOf(store, "p").given, 1u);
  // history reads the units beside the runs: a role allowed one connection is told why they
  // are not shown, and not kept waiting for a slot its own first connection holds.
  const Outcome h = RunUpdate("history --record " + Quoted(limited), file);
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.err.find("the runs are shown without their units"), std::string::npos) << h.err;
  EXPECT_NE(h.err.find("too many connections"), std::string::npos) << h.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialMidCommand,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An interrupted run, and failed ones ----------------------------------------------------------

// A flash whose record had to wait in the spool (the store locked at its end) is still its
// unit's once the record is added: the unit's run and history --unit find it.
TEST(SerialSpooled, ARecordAddedFromTheSpoolIsStillItsUnits) {
  TempFile dir("");
  const std::string state = dir.Dir() + "/state";
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  for (const StoreKind& kind : {StoreKind{"sqlite", false}, StoreKind{"postgres", true}}) {
    SCOPED_TRACE(kind.name);
    const std::string store = MakeStore(kind, dir, "spooledunit");
    auto pools = SerialStore::Open(store, true);
    pools->CreatePool("p", 1, 9, false, "t");
    const UnitTaker by{"h", "u", "sim", "sim", "", "", "", std::string(64, 'a'), "t"};
    // The first unit's result was said when its run ended, the second's could not be (the
    // store did not answer then): the record says it.
    const std::uint64_t settled = pools->Take("p", by, "t");
    const std::uint64_t unsettled = pools->Take("p", by, "t");
    pools->Settle("p", settled, unit_result::Ok, "");  // its record not kept yet
    for (const std::uint64_t value : {settled, unsettled}) {
      RunRecord r;
      r.started = r.ended = "2026-12-17T12:00:0" + std::to_string(value) + ".000Z";  // two runs
      r.command = "flash";
      r.port = "sim";
      r.file = "fw.hex";
      r.result = "Flash Write OK  ";
      r.unitPool = "p";
      r.unitValue = value;
      r.unitTook = true;
      ASSERT_FALSE(SpoolRecord(store, r).empty());
    }
    auto records = OpenRecordStore(store);
    EXPECT_EQ(DrainSpool(store, *records, std::chrono::steady_clock::now() + std::chrono::seconds(3)), 2u);
    HistoryFilter all;
    all.limit = 0;
    const auto runs = records->Find(all);
    ASSERT_EQ(runs.size(), 2u);
    for (const std::uint64_t value : {settled, unsettled}) {
      const auto unit = pools->Unit("p", value);
      ASSERT_TRUE(unit);
      EXPECT_TRUE(unit->runId == runs[0].id || unit->runId == runs[1].id) << unit->runId;
      EXPECT_EQ(unit->result, unit_result::Ok) << value;
      HistoryFilter ofUnit;
      ofUnit.limit = 0;
      ofUnit.unit = std::to_string(value);
      EXPECT_EQ(records->Find(ofUnit).size(), 1u) << "history --unit finds the flash";
    }
  }
  unsetenv("XDG_STATE_HOME");
}

TEST(SerialInterrupted, TheNumberStaysTakenAndSaysInterrupted) {
  TempFile file(HexLines(0, 64 * 20, 0x10) + EndRecord() + "\r\n");
  const std::string store = file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9 --record " + store, file).status, 0);
  const std::string events = file.Dir() + "/events";
  DevSim sim({"--fill", "A5", "--pace", "9600", "--events", events}, file.Dir() + "/flash.bin");
  Background run("flash -q " + file.Path() + " --serial p@0x1000:u16le -p " + sim.Path() +
                     " --record " + store,
                 file, "run");
  ASSERT_TRUE(AppearsIn(events, "\nwrite 1\n", 60)) << ReadAll(events);
  kill(run.Pid(), SIGINT);
  const Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.err;
  const auto unit = SerialStore::Open(store, false)->Unit("p", 1);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->result, unit_result::Interrupted);
  EXPECT_FALSE(unit->runId.empty());
  // The next flash takes a new number; the first stays the interrupted unit's.
  const Outcome again = RunUpdate("flash -q " + file.Path() + " --serial p@0x1000:u16le -p sim --record " + store, file);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("unit 2 "), std::string::npos) << again.err;
  const UnitPool p = PoolOf(store, "p");
  EXPECT_EQ(p.given, 2u);
  EXPECT_EQ(p.ok, 1u);
  EXPECT_EQ(p.interrupted, 1u);
  const Outcome shown = RunUpdate("serials show p --json --record " + store, file);
  const auto j = nlohmann::json::parse(shown.out);
  EXPECT_EQ(j["given"], 2);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["left"], 7);
}

TEST(SerialFailed, AUnitWhoseFlashFailedKeepsItsNumberAsFailed) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9 --record " + store, file).status, 0);
  // The device's cells take nothing: every page fails to read back.
  DevSim sim({"--stuck", "5"}, file.Dir() + "/flash.bin");
  const Outcome o = RunUpdate("flash -q " + file.Path() + " --serial p@0x100:u16le -p " + sim.Path() +
                            " --record " + store, file);
  EXPECT_EQ(o.status, 1) << o.err;
  const auto unit = SerialStore::Open(store, false)->Unit("p", 1);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->result, unit_result::Failed);
  EXPECT_EQ(PoolOf(store, "p").next, 2u);
}

// A device that already holds a number the pool gave to a unit flashed OK gets no second one:
// refused before anything is written, and a flash without --serial keeps its number. One
// holding a failed unit's number, or one the pool never gave, gets the next and is told; one
// whose number's place does not read the same twice gets none.
TEST(SerialAgain, AUnitKeepsItsNumberAndAnyOtherDeviceIsToldWhatItHeld) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  const std::string serial = " --serial p@0x1EF0:u32le";
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  const std::string flash = "flash " + file.Path() + serial + " -p sim:" + dev + rec;
  ASSERT_EQ(RunUpdate(flash, file).status, 0);
  ASSERT_EQ(BytesAt(dev, 0x1EF0, 4), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  const std::string unit1 = ReadAll(dev);

  // New firmware for the same unit, with --serial: refused, nothing written, nothing taken.
  const std::string newer = file.Dir() + "/newer.hex";
  std::ofstream(newer) << HexLines(0, 64, 0x40) << EndRecord() << "\r\n";
  for (const char* how : {"flash ", "flash -n ", "flash --json "}) {
    const Outcome o = RunUpdate(std::string(how) + newer + serial + " -p sim:" + dev + rec, file);
    EXPECT_EQ(o.status, 3) << how << o.err;
    EXPECT_NE(o.err.find("already holds unit 1 (given"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("flash without --serial"), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(dev), unit1);
  }
  EXPECT_EQ(PoolOf(store, "p").given, 1u);
  // Without --serial: the firmware is new, the number stays, and verify says whose it is.
  ASSERT_EQ(RunUpdate("flash -q " + newer + " -p sim:" + dev + rec, file).status, 0);
  EXPECT_EQ(BytesAt(dev, 0, 1), (std::vector<std::uint8_t>{0x40}));
  const Outcome v = RunUpdate("verify -q " + newer + serial + " -p sim:" + dev + rec, file);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("unit 1 (given"), std::string::npos) << v.err;

  // A unit whose run never said how it ended (its record may wait in a spool) is one still.
  OpenSqlite(store, false)->Run("UPDATE serial_units SET result = 'taken' WHERE value = 1");
  const Outcome unsaid = RunUpdate(flash, file);
  EXPECT_EQ(unsaid.status, 3) << unsaid.err;
  EXPECT_NE(unsaid.err.find("already holds unit 1 (given"), std::string::npos) << unsaid.err;
  EXPECT_EQ(PoolOf(store, "p").given, 1u);

  // The pool booked the unit failed: its device gets a new number, and is told what it held.
  OpenSqlite(store, false)->Run("UPDATE serial_units SET result = 'failed' WHERE value = 1");
  const std::string logs = file.Dir() + "/logs";
  const Outcome failed = RunUpdate(flash + " --log-dir " + logs, file);
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_NE(failed.err.find("the device held unit 1 (given"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("its flash failed); it gets a new number"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("unit 2 from the pool p"), std::string::npos) << failed.err;
  EXPECT_EQ(BytesAt(dev, 0x1EF0, 4), (std::vector<std::uint8_t>{2, 0, 0, 0}));
  std::string logText;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) logText += ReadAll(entry.path().string());
  EXPECT_NE(logText.find("# the device held unit 1"), std::string::npos) << logText;

  // A number the pool never gave is no unit's: the next, said.
  PutBytes(dev, 0x1EF0, {7, 0, 0, 0});
  const Outcome never = RunUpdate(flash, file);
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_NE(never.err.find("a number the pool p never gave; it gets a number of the pool"), std::string::npos)
      << never.err;
  EXPECT_EQ(BytesAt(dev, 0x1EF0, 4), (std::vector<std::uint8_t>{3, 0, 0, 0}));

  // The number's place never reads the same twice: whether it is a unit is not known.
  DevSim noisy({"--noisy", "48"}, file.Dir() + "/noisy.bin");
  const Outcome unknown = RunUpdate("flash " + file.Path() + serial + " -p " + noisy.Path() + rec, file);
  EXPECT_EQ(unknown.status, 1) << unknown.err;
  EXPECT_NE(unknown.err.find("did not read the same in every read"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("nothing was written to the device"), std::string::npos) << unknown.err;
  const UnitPool p = PoolOf(store, "p");
  EXPECT_EQ(p.given, 3u);
  EXPECT_EQ(p.next, 4u);
}

// A unit's record names the port and machine that took it; a trace copies the unit's messages
// but names neither without --trace-host.
TEST(SerialTraced, NamesNoPortOrMachineWithoutTraceHost) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  const std::string serial = " --serial p@0x1EF0:u32le";
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + serial + " -p sim:" + dev + rec, file).status, 0);
  // verify names the unit flashed OK; a flash after a failed one gives a new number and says
  // whose the old one was.
  const std::string trace = file.Dir() + "/t.trace";
  const auto traced = [&](const std::string& command, const std::string& more) {
    OpenSqlite(store, false)->Run(command == "verify" ? "UPDATE serial_units SET result = 'OK'"
                                                      : "UPDATE serial_units SET result = 'failed'");
    const Outcome o = RunUpdate(command + " -q " + file.Path() + serial + " -p sim:" + dev + rec +
                                    " --trace " + trace + more,
                                file);
    EXPECT_EQ(o.status, 0) << command << more << o.err;
    EXPECT_NE(o.err.find(" on " + ThisHost()), std::string::npos) << o.err;
    return ReadAll(trace);
  };
  const std::string host = ThisHost();
  for (const std::string command : {"verify", "flash"}) {
    const std::string kept = traced(command, "");
    EXPECT_NE(kept.find("unit 1 (given"), std::string::npos) << kept;
    EXPECT_NE(kept.find(" to <port> on <host>"), std::string::npos) << kept;
    EXPECT_EQ(kept.find(file.Dir()), std::string::npos) << kept;
    EXPECT_EQ(kept.find(" on " + host), std::string::npos) << kept;
    const std::string named = traced(command, " --trace-host");
    EXPECT_NE(named.find(" to sim:" + dev + " on " + host), std::string::npos) << named;
  }
}

// Before a take every read of the number's place must agree: a majority of reads is no
// evidence, since a bent read may be the one that agrees with another.
TEST(SerialAgain, ReadsOfTheNumbersPlaceThatDisagreeDecideNothing) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  const std::string serial = " --serial p@0x1EF0:u32le";
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + serial + " -p sim:" + dev + rec, file).status, 0);
  const std::string unit1 = ReadAll(dev);
  const std::string newer = file.Dir() + "/newer.hex";
  std::ofstream(newer) << HexLines(0, 64, 0x40) << EndRecord() << "\r\n";
  // The reads of the number's page come first: B A A, A B A, A A B (0x1EF0 is byte 48).
  for (const char* bent : {"0:48", "1:48", "2:48"}) {
    for (const char* how : {"flash ", "flash -n "}) {
      SCOPED_TRACE(std::string(how) + bent);
      {
        DevSim sim({"--flash", dev, "--corrupt", bent}, file.Dir() + "/bent.bin");
        const Outcome o = RunUpdate(how + newer + serial + " -p " + sim.Path() + rec, file);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("did not read the same in every read"), std::string::npos) << o.err;
      }
      EXPECT_EQ(ReadAll(file.Dir() + "/bent.bin"), unit1);
    }
  }
  EXPECT_EQ(PoolOf(store, "p").given, 1u);
  EXPECT_EQ(PoolOf(store, "p").next, 2u);
}

// ---- Verify ------------------------------------------------------------------------------------

TEST(SerialVerify, SaysWhichUnitAndFailsForANumberThePoolNeverGaveOrChangedBytes) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  ASSERT_EQ(RunUpdate("serials create p --from 100041 --to 100099" + rec, file).status, 0);
  // Another line's store, whose pool has the same numbers and gave none of them.
  const std::string otherRec = " --record " + file.Dir() + "/other.sqlite";
  ASSERT_EQ(RunUpdate("serials create other --from 100041 --to 100099" + otherRec, file).status, 0);
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u32le -p sim:" + dev + rec, file).status, 0);
  const std::string verify = "verify --json " + file.Path() + " -p sim:" + dev + rec + " --serial ";

  const Outcome unit = RunUpdate(verify + "p@0x1EF0:u32le", file);
  EXPECT_EQ(unit.status, 0) << unit.err;
  EXPECT_NE(unit.err.find("unit 100041 (given 20"), std::string::npos) << unit.err;
  const auto j = nlohmann::json::parse(unit.out);
  EXPECT_EQ(j["unit"]["number"], "100041");
  EXPECT_TRUE(j["unit"]["given"].get<bool>());

  // The same number, but the pool asked about never gave it.
  const Outcome never = RunUpdate("verify --json " + file.Path() + " -p sim:" + dev + otherRec +
                                      " --serial other@0x1EF0:u32le", file);
  EXPECT_EQ(never.status, 1) << never.err;
  EXPECT_NE(never.err.find("a number the pool other never gave"), std::string::npos) << never.err;
  EXPECT_FALSE(nlohmann::json::parse(never.out)["unit"]["given"].get<bool>());

  // One byte of the number changed: the file's bytes all match, the number is no unit's.
  PutBytes(dev, 0x1EF1, {0x87});
  const Outcome changed = RunUpdate(verify + "p@0x1EF0:u32le", file);
  EXPECT_EQ(changed.status, 1) << changed.err;
  EXPECT_NE(changed.err.find("never gave"), std::string::npos) << changed.err;
  EXPECT_EQ(nlohmann::json::parse(changed.out)["bytes_differing"], 0);

  // Bytes that are no number of the format at all (a pool kept in that format at that place;
  // p itself keeps u32le).
  ASSERT_EQ(RunUpdate("serials create d --from 1 --to 99 --at 0x1EF0:dec:8" + rec, file).status, 0);
  const Outcome none = RunUpdate(verify + "d@0x1EF0:dec:8", file);
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_NE(none.err.find("holds no dec:8 number"), std::string::npos) << none.err;

  // The file's own bytes still count: one changed, and the verify fails with the number found.
  PutBytes(dev, 0x1EF1, {0x86});
  PutBytes(dev, 0x0001, {0x00});
  const Outcome differs = RunUpdate(verify + "p@0x1EF0:u32le", file);
  EXPECT_EQ(differs.status, 1) << differs.err;
  EXPECT_NE(differs.err.find("1 byte differs"), std::string::npos) << differs.err;

  // A device whose number's bytes are erased holds no unit, whatever the pool gave.
  const std::string blank = Flash(file, "blank.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --no-record -p sim:" + blank, file).status, 0);
  const Outcome erased = RunUpdate("verify --json " + file.Path() + " -p sim:" + blank + rec +
                                       " --serial p@0x1EF0:u32le", file);
  EXPECT_EQ(erased.status, 1) << erased.err;
  EXPECT_NE(erased.err.find("holds no unit number (erased bytes at 0x1EF0–0x1EF3)"), std::string::npos)
      << erased.err;

  // The port the unit was given to, as the store keeps it, cannot colour the terminal or fake
  // a line of this verify.
  const std::string odd = Flash(file, "a\x1b[31mred\nVerify OK\u202e.bin", 0xEE);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u32le -p " + Quoted("sim:" + odd) + rec, file).status, 0);
  const Outcome named = RunUpdate("verify -q " + file.Path() + " --serial p@0x1EF0:u32le -p " + Quoted("sim:" + odd) + rec, file);
  EXPECT_EQ(named.status, 0) << named.err;
  const std::string line = named.err.substr(named.err.find("unit 100042 (given"));
  EXPECT_NE(line.find("a\\x1b[31mred\\nVerify OK\\u202e.bin"), std::string::npos) << line;
  // With a second port, the name leads every line of the port and fills the table's cell.
  const std::string other = Flash(file, "other.bin", 0xEE);
  const Outcome both = RunUpdate("verify " + file.Path() + " --serial p@0x1EF0:u32le -p " +
                                     Quoted("sim:" + odd) + " -p sim:" + other + rec,
                                 file);
  for (const std::string& text : {both.out, both.err}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nVerify OK"), std::string::npos) << text;
  }
  EXPECT_NE(both.out.find("red\\nVerify OK\\u202e.bin"), std::string::npos) << both.out;
}

// A byte of the number bent on the line in one read names no other unit: the number's place is
// read twice alike, as read does.
TEST(SerialVerify, OneBentReadOfTheNumberNamesTheRightUnit) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u32le -p sim:" + dev + rec, file).status, 0);
  // The first reads are the number's; a bent read of a file byte still fails the verify.
  for (const auto& [read, status] : {std::pair{"0:48", 0}, std::pair{"1:48", 0}, std::pair{"2:48", 1}}) {
    SCOPED_TRACE(read);
    DevSim bent({"--flash", dev, "--corrupt", read}, file.Dir() + "/bent.bin");
    const Outcome v = RunUpdate("verify -q " + file.Path() + " --serial p@0x1EF0:u32le -p " + bent.Path() + rec, file);
    EXPECT_EQ(v.status, status) << v.err;
    EXPECT_NE(v.err.find("unit 1 (given"), std::string::npos) << v.err;
    EXPECT_EQ(v.err.find("never gave"), std::string::npos) << v.err;
  }
}

// The same fault of the line in both reads of the number's place can make a unit's number
// read as another; a later read of that page that says otherwise writes nothing over it, and
// names no unit in a verify.
TEST(SerialVerify, ALaterReadThatSaysOtherwiseOfTheNumberWritesAndNamesNothing) {
  // The file has bytes in the number's page, so the page is read again to lay them over.
  TempFile file(HexLines(0, 64, 0x10) + HexLines(0x1EC0, 16, 0x20) + EndRecord() + "\r\n");
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  const std::string serial = " --serial p@0x1EF0:u16le";
  ASSERT_EQ(RunUpdate("serials create p --from 300 --to 399" + rec, file).status, 0);
  const std::string unit = Flash(file, "unit.bin", 0xFF), other = Flash(file, "other.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + serial + " -p sim:" + unit + rec, file).status, 0);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + serial + " -p sim:" + other + rec, file).status, 0);
  ASSERT_EQ(BytesAt(unit, 0x1EF0, 2), (std::vector<std::uint8_t>{0x2C, 0x01}));  // 300

  // 300 with a bit of its second byte bent both times reads as a number never given.
  {
    DevSim bent({"--flash", unit, "--corrupt", "0:49", "--corrupt", "1:49", "--corrupt", "2:49"},
                file.Dir() + "/bent.bin");
    const Outcome f = RunUpdate("flash " + file.Path() + serial + " -p " + bent.Path() + rec, file);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("read otherwise"), std::string::npos) << f.err;
    // The page was never written, so no word of a read-back.
    EXPECT_EQ(f.err.find("read back as written"), std::string::npos) << f.err;
  }
  EXPECT_EQ(BytesAt(file.Dir() + "/bent.bin", 0x1EF0, 2), (std::vector<std::uint8_t>{0x2C, 0x01}));

  // With a bit of its first byte bent, it reads as the other unit's.
  DevSim bentAgain({"--flash", unit, "--corrupt", "0:48", "--corrupt", "1:48"}, file.Dir() + "/bent2.bin");
  const Outcome v = RunUpdate("verify " + file.Path() + serial + " -p " + bentAgain.Path() + rec, file);
  EXPECT_EQ(v.status, 1) << v.err;
  EXPECT_EQ(v.err.find("unit 301"), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("could not be read whole"), std::string::npos) << v.err;

  // A file that does not reach the number's page: the page is still read once more.
  const std::string elsewhere = file.Dir() + "/elsewhere.hex";
  std::ofstream(elsewhere) << HexLines(0, 64, 0x10) << EndRecord() << "\r\n";
  DevSim bentOnce({"--flash", unit, "--corrupt", "0:48", "--corrupt", "1:48"}, file.Dir() + "/bent3.bin");
  const Outcome w = RunUpdate("verify " + elsewhere + serial + " -p " + bentOnce.Path() + rec, file);
  EXPECT_EQ(w.status, 1) << w.err;
  EXPECT_EQ(w.err.find("unit 301"), std::string::npos) << w.err;
}

// ---- Dry run, history, the outputs -----------------------------------------------------------

TEST(SerialOutputs, DryRunTakesNoneAndEveryOutputCarriesThePortsNumber) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  ASSERT_EQ(RunUpdate("serials create mac --from 70:B3:D5:00:10:00 --to 70:B3:D5:00:1F:FF" + rec, file).status, 0);
  const std::string a = Flash(file, "a.bin"), b = Flash(file, "b.bin");
  const std::string ports = " -p sim:" + a + " -p sim:" + b;

  const Outcome dry = RunUpdate("flash -n " + file.Path() + " --serial mac@0x100:u48be" + ports + rec, file);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("the next unit would get 70:B3:D5:00:10:00"), std::string::npos) << dry.err;
  EXPECT_EQ(PoolOf(store, "mac").given, 0u);

  const std::string logs = file.Dir() + "/logs";
  const Outcome o = RunUpdate("flash " + file.Path() + " --serial mac@0x100:u48be" + ports + rec +
                            " --log-dir " + logs + " --trace " + file.Dir() + "/t-{port}.txt",
                        file);
  ASSERT_EQ(o.status, 0) << o.err;
  // The table at the end: each port's number.
  std::set<std::string> inTable;
  for (const char* mac : {"70:B3:D5:00:10:00", "70:B3:D5:00:10:01"})
    if (o.out.find(mac) != std::string::npos) inTable.insert(mac);
  EXPECT_EQ(inTable.size(), 2u) << o.out;
  // Each log file: the pool in its header, then the number taken.
  unsigned logsWithUnit = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    const std::string text = ReadAll(e.path().string());
    EXPECT_NE(text.find("# serial mac@0x100:u48be"), std::string::npos) << text;
    logsWithUnit += text.find("# unit 70:B3:D5:00:10:0") != std::string::npos;
  }
  EXPECT_EQ(logsWithUnit, 2u);
  // Each trace.
  unsigned tracesWithUnit = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.Dir()))
    if (e.path().filename().string().rfind("t-", 0) == 0)
      tracesWithUnit += ReadAll(e.path().string()).find("unit 70:B3:D5:00:10:0") != std::string::npos;
  EXPECT_EQ(tracesWithUnit, 2u);

  // history --unit: the flash of that unit and its verify; the table and JSON name it.
  const Outcome v = RunUpdate("verify -q " + file.Path() + " --serial mac@0x100:u48be -p sim:" + a + rec, file);
  ASSERT_EQ(v.status, 0) << v.err;
  const std::string number = v.err.substr(v.err.find("unit ") + 5, 17);
  const Outcome h = RunUpdate("history --json --unit " + number + rec, file);
  ASSERT_EQ(h.status, 0) << h.err;
  const auto runs = nlohmann::json::parse(h.out);
  ASSERT_EQ(runs.size(), 2u) << h.out;
  std::set<std::string> commands;
  for (const auto& r : runs) {
    commands.insert(r["command"].get<std::string>());
    EXPECT_EQ(r["unit"], number);
    EXPECT_EQ(r["unit_pool"], "mac");
  }
  EXPECT_EQ(commands, (std::set<std::string>{"flash", "verify"}));
  const Outcome table = RunUpdate("history" + rec, file);
  EXPECT_NE(table.out.find(" unit "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(number), std::string::npos) << table.out;
  const Outcome bad = RunUpdate("history --unit 12x" + rec, file);
  EXPECT_EQ(bad.status, 64) << bad.err;
}

TEST(SerialPools, CreateShowAndRefuse) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{
           {"serials create w --from 100000 --to 199999" + rec, 0, "100000 numbers"},
           {"serials create w --from 1 --to 2" + rec, 3, "already"},
           {"serials create v --from 9 --to 1" + rec, 64, "lies past"},
           // No number in two pools, and no second pool by a slip of case.
           {"serials create v --from 199999 --to 200001" + rec, 3, "holds 100000 to 199999 already"},
           {"serials create v --from 1 --to 100000" + rec, 3, "two pools over one number"},
           {"serials create W --from 300000 --to 300001" + rec, 3, "differs only in case"},
           {"serials create v --from 200000 --to 200001" + rec, 0, "2 numbers"},
           {"serials create v --from 012 --to 20" + rec, 64, "is no number"},
           {"serials create 'v;DROP TABLE serial_pools' --from 1 --to 2" + rec, 64, "only letters"},
           {"serials show nope" + rec, 3, "no pool named nope"},
           {"serials show w --record ''", 64, "needs a value"},
           {"serials show w --record " + file.Dir() + "/none.sqlite", 3, "no pool named w"},
           {"serials create w2 --from 1 --to 2 --record 'postgresql://u:secret@h/db'", 64, "password"},
           {"serials show w" + rec, 0, "left    100000"},
       }) {
    const Outcome o = RunUpdate(c.args, file);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    EXPECT_NE((o.out + o.err).find(c.says), std::string::npos) << c.args << "\n" << o.out << o.err;
    EXPECT_EQ(o.err.find("secret"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(file.Dir() + "/none.sqlite")) << "show made a store";
}

// The roles as the README grants them: the owner makes the tables and the pool, a bench takes
// numbers, a reader shows the pool and verifies.
TEST(SerialGrants, TheDocumentedGrantsAreEnoughForABench) {
  TempFile file(OnePage());
  const std::string admin = NewPgDatabase("serialgrants");
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(RunUpdate("serials create g --from 1 --to 99 --record " + Quoted(admin), file).status, 0);
  OpenRecordStore(admin);  // the runs' tables, by the owner
  const std::string bench = "sbench_" + std::to_string(getpid()),
                    reader = "sreader_" + std::to_string(getpid());
  const std::string sql =
      "CREATE ROLE " + bench + " LOGIN; CREATE ROLE " + reader + " LOGIN; " +
      "GRANT INSERT, SELECT ON runs, pages TO " + bench + "; " +
      "GRANT SELECT ON runs, pages, schema_version TO " + bench + ", " + reader + "; " +
      "GRANT SELECT, UPDATE ON serial_pools TO " + bench + "; " +
      "GRANT SELECT, INSERT, UPDATE ON serial_units TO " + bench + "; " +
      "GRANT SELECT, INSERT ON serial_runs TO " + bench + "; " +
      "GRANT SELECT ON serial_pools, serial_units, serial_runs TO " + reader + ";";
  ASSERT_EQ(std::system(("psql " + Quoted(admin) + " -q -v ON_ERROR_STOP=1 -c " + Quoted(sql) +
                         " >/dev/null").c_str()),
            0);
  const auto as = [&](const std::string& role) {
    return admin.substr(0, admin.find("&user=")) + "&user=" + role;
  };
  const std::string dev = Flash(file, "dev.bin");
  const Outcome kept = RunUpdate("flash -q " + file.Path() + " --serial g@0x100:u16le -p sim:" + dev +
                               " --record-required --record " + Quoted(as(bench)), file);
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.err.find("stays on record"), std::string::npos) << kept.err;
  const Outcome shown = RunUpdate("serials show g --json --record " + Quoted(as(reader)), file);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out)["ok"], 1);
  const Outcome v = RunUpdate("verify -q " + file.Path() + " --serial g@0x100:u16le -p sim:" + dev +
                            " --record " + Quoted(as(bench)), file);
  EXPECT_EQ(v.status, 0) << v.err;
  // A reader may take nothing.
  const Outcome refused = RunUpdate("flash -q " + file.Path() + " --serial g@0x100:u16le -p sim --record " +
                                  Quoted(as(reader)), file);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("does not grant this role UPDATE on serial_pools"), std::string::npos)
      << refused.err;
}

// A bench's role that lacks one grant a flash --serial needs is refused before any device is
// touched, with the grant named: found only at the take or the record, it would leave a unit
// written and its number unsettled.
TEST(SerialGrants, AMissingGrantIsNamedBeforeAnyDeviceIsTouched) {
  TempFile file(OnePage());
  const std::string admin = NewPgDatabase("serialgrantsmissing");
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(RunUpdate("serials create g --from 1 --to 99 --record " + Quoted(admin), file).status, 0);
  OpenRecordStore(admin);
  const auto as = [&](const std::string& role) {
    return admin.substr(0, admin.find("&user=")) + "&user=" + role;
  };
  const struct {
    const char* revoke;
    const char* table;
    const char* named;
  } cases[] = {{"UPDATE", "serial_units", "UPDATE on serial_units"},
               {"INSERT", "serial_runs", "INSERT on serial_runs"},
               {"INSERT", "runs", "INSERT on runs"},
               {"UPDATE", "serial_pools", "UPDATE on serial_pools"},
               {"SELECT", "runs", "SELECT on runs"}};
  const std::string dev = Flash(file, "dev.bin");
  const std::string before = ReadAll(dev);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string role = "sgrant" + std::to_string(n++) + "_" + std::to_string(getpid());
    const std::string sql =
        "CREATE ROLE " + role + " LOGIN; " +
        "GRANT INSERT, SELECT ON runs, pages TO " + role + "; " +
        "GRANT SELECT ON schema_version TO " + role + "; " +
        "GRANT SELECT, UPDATE ON serial_pools TO " + role + "; " +
        "GRANT SELECT, INSERT, UPDATE ON serial_units TO " + role + "; " +
        "GRANT SELECT, INSERT ON serial_runs TO " + role + "; " +
        "REVOKE " + c.revoke + " ON " + c.table + " FROM " + role + ";";
    ASSERT_EQ(std::system(("psql " + Quoted(admin) + " -q -v ON_ERROR_STOP=1 -c " + Quoted(sql) +
                           " >/dev/null").c_str()),
              0);
    const Outcome o = RunUpdate("flash -q " + file.Path() + " --serial g@0x100:u16le -p sim:" + dev +
                                    " --record " + Quoted(as(role)),
                                file);
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_NE(o.err.find(std::string("does not grant this role ") + c.named), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("no device was touched"), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(dev), before);
  }
  EXPECT_EQ(PoolOf(admin, "g").given, 0u);
}

class SerialPoolStore : public ::testing::TestWithParam<StoreKind> {};

// A number whose run never said how it ended (the store was gone by then) stays taken, is
// never given again, and counts as not OK; a pool is made once, whoever makes it.
TEST_P(SerialPoolStore, ANumberNeverSettledCountsAsNotOk) {
  TempFile dir("");
  const std::string store = MakeStore(GetParam(), dir, "unsettled");
  ASSERT_FALSE(store.empty());
  auto pools = SerialStore::Open(store, true);
  pools->CreatePool("p", 7, 9, false, "2026-12-16T12:00:00.000Z");
  try {
    pools->CreatePool("p", 1, 2, false, "2026-12-16T12:00:00.000Z");
    ADD_FAILURE() << "a pool was made twice";
  } catch (const SerialError& e) {
    EXPECT_EQ(e.kind(), SerialError::Kind::Pool);
  }
  const UnitTaker by{"h", "u", "sim", "sim", "", "", "", std::string(64, 'a'), "t"};
  EXPECT_EQ(pools->Take("p", by, "t1"), 7u);
  EXPECT_EQ(pools->Take("p", by, "t2"), 8u);
  pools->Settle("p", 8, unit_result::Ok, "");
  const UnitPool p = pools->Pool("p");
  EXPECT_EQ(p.given, 2u);
  EXPECT_EQ(p.ok, 1u);
  EXPECT_EQ(p.unsettled, 1u);
  EXPECT_EQ(p.Left(), 1u);
  EXPECT_EQ(pools->Unit("p", 7)->result, unit_result::Taken);
  EXPECT_FALSE(pools->Unit("p", 9));
  const Outcome shown = RunUpdate("serials show p --json --record " + Quoted(store), dir);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out)["failed"], 1);
  // The largest numbers a pool keeps: the pool moves past its last without overflowing.
  const std::uint64_t top = *ParseUnitValue("9223372036854775806");
  pools->CreatePool("top", top - 1, top, false, "2026-12-16T12:00:00.000Z");
  EXPECT_EQ(pools->Take("top", by, "t"), top - 1);
  EXPECT_EQ(pools->Take("top", by, "t"), top);
  EXPECT_THROW(pools->Take("top", by, "t"), SerialError);
  EXPECT_EQ(pools->Pool("top").Left(), 0u);
  EXPECT_EQ(pools->Take("p", by, "t3"), 9u);
  try {
    pools->Take("p", by, "t4");
    ADD_FAILURE() << "an exhausted pool gave a number";
  } catch (const SerialError& e) {
    EXPECT_EQ(e.kind(), SerialError::Kind::Pool);
    EXPECT_NE(std::string(e.what()).find("exhausted"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialPoolStore,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });


class SerialNewerStore : public ::testing::TestWithParam<StoreKind> {};

// A store a newer program keeps: its pools may be kept otherwise, so nothing is taken from
// them, nothing added, nothing shown, and no device is touched.
TEST_P(SerialNewerStore, GivesNoNumberAndMakesNoPool) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "newerschema");
  ASSERT_FALSE(store.empty());
  const std::string rec = " --record " + Quoted(store);
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  OpenRecordStore(store);  // the runs' tables and their version
  const auto setVersion = [&](int v) {
    auto db = GetParam().postgres ? OpenPostgres(store, "s") : OpenSqlite(store, false);
    db->Run("UPDATE schema_version SET version = " + std::to_string(v));
  };
  setVersion(RecordSchemaVersion + 7);
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  const std::string newer = "newer than this program's " + std::to_string(RecordSchemaVersion);
  for (const std::string& args : {
           "flash -q " + file.Path() + " --serial p@0x100:u16le -p sim:" + dev + rec,
           "serials create q --from 100 --to 200" + rec,
           "serials show p" + rec,
       }) {
    const Outcome o = RunUpdate(args, file);
    EXPECT_EQ(o.status, 4) << args << "\n" << o.err;
    EXPECT_NE(o.err.find(newer), std::string::npos) << args << "\n" << o.err;
  }
  EXPECT_EQ(ReadAll(dev), before) << "the device was touched";
  setVersion(RecordSchemaVersion);
  EXPECT_EQ(PoolOf(store, "p").given, 0u);
  EXPECT_THROW(PoolOf(store, "q"), SerialError);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialNewerStore,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A take whose server stops answering (its backend frozen while it waits on the pool's row,
// which another session holds) ends within its bound, and at once when a stop is asked for;
// the command then knows the store is not to be asked again. A stop while the row is merely
// held leaves a store that answers.
TEST(SerialFrozenServer, ATakeEndsWithinItsBoundOrAtAStop) {
  const std::string store = NewPgDatabase("frozenserver");
  ASSERT_FALSE(store.empty());
  SerialStore::Open(store, true)->CreatePool("p", 1, 9, false, "2026-12-16T12:00:00.000Z");
  struct Case {
    const char* name;
    bool freeze;
    bool stop;
    const char* says;
    bool unreached;
  };
  for (const Case& c :
       {Case{"bound", true, false, "did not answer within", true},
        Case{"stop", true, true, "stopped while the store was waited for", true},
        Case{"held", false, true, "stopped while the store was waited for", false}}) {
    SCOPED_TRACE(c.name);
    auto holder = OpenPostgres(store, "holder", {}, HolderWaits);
    holder->Run("BEGIN");
    holder->Run("SELECT next_value FROM serial_pools WHERE name = 'p' FOR UPDATE");
    auto pools = SerialStore::Open(store, true);
    std::promise<std::string> ended;
    auto why = ended.get_future();
    std::thread taker([&] {
      try {
        const UnitTaker by{"h", "u", "sim", "sim", "", "", "", std::string(64, 'a'), "t"};
        pools->Take("p", by, "t");
        ended.set_value("a number was given");
      } catch (const SerialError& e) {
        ended.set_value(e.kind() != SerialError::Kind::Store ? "not the store's fault"
                                                             : std::string(e.what()) +
                                                                   (e.unreached() ? " (unreached)" : ""));
      }
    });
    // The taker's backend, once it waits on the row (asked outside the holder's transaction,
    // which would see the activity as it was when it began).
    auto watcher = OpenPostgres(store, "watcher");
    int pid = 0;
    while (pid == 0 && why.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const auto rows = watcher->Run(
          "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
          "datname = current_database()");
      if (!rows.empty() && rows[0][0]) pid = std::stoi(*rows[0][0]);
    }
    ASSERT_NE(pid, 0) << why.get();
    if (c.freeze) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
    }
    if (c.stop) ProcessStop().Request(SIGTERM);
    const std::string said = why.get();
    taker.join();
    if (c.freeze) kill(pid, SIGCONT);
    ProcessStop().Reset();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("(unreached)") != std::string::npos, c.unreached) << said;
    holder->Run("ROLLBACK");
  }
  // Nothing was taken by either.
  EXPECT_EQ(PoolOf(store, "p").given, 0u);
}


// A take after the command's check waits for a server that is being restarted (its socket
// gone for a moment); the check itself does not wait for a server that is not there.
TEST(SerialServerRestart, ATakeWaitsForTheServerToComeBack) {
  const std::string store = NewPgDatabase("restarting");
  ASSERT_FALSE(store.empty());
  SerialStore::Open(store, true)->CreatePool("p", 1, 9, false, "2026-12-16T12:00:00.000Z");
  PgServer* server = PgServer::Shared();
  ASSERT_TRUE(server->Stop());
  EXPECT_THROW(SerialStore::Open(store, true, SerialStore::Wait::Take), SerialError);
  std::promise<std::string> taken;
  auto took = taken.get_future();
  std::thread taker([&] {
    try {
      const UnitTaker by{"h", "u", "sim", "sim", "", "", "", std::string(64, 'a'), "t"};
      taken.set_value(std::to_string(
          SerialStore::Open(store, true, SerialStore::Wait::Reached)->Take("p", by, "t")));
    } catch (const std::exception& e) {
      taken.set_value(e.what());
    }
  });
  ASSERT_TRUE(server->Restart());
  EXPECT_EQ(took.get(), "1");
  taker.join();
}

// A bench stopped inside its take (Ctrl-Z) does not hold the pool's row for the others: the
// server ends its session, and nothing is taken by it.
TEST(SerialStoppedBench, DoesNotHoldThePool) {
  const std::string store = NewPgDatabase("stoppedbench");
  ASSERT_FALSE(store.empty());
  SerialStore::Open(store, true)->CreatePool("p", 1, 9, false, "2026-12-16T12:00:00.000Z");
  auto stalled = OpenPostgres(store, "stalled", {}, PgWaits{10000, 10000});
  stalled->Run("BEGIN");
  stalled->Run("UPDATE serial_pools SET next_value = next_value + 1 WHERE name = 'p'");
  const UnitTaker by{"h", "u", "sim", "sim", "", "", "", std::string(64, 'a'), "t"};
  EXPECT_EQ(SerialStore::Open(store, true)->Take("p", by, "t"), 1u);
  EXPECT_THROW(stalled->Run("COMMIT"), RecordError);
  EXPECT_EQ(PoolOf(store, "p").given, 1u);
}

// A stop while a port of several waits for its number: each port's problem, in --json and its
// log file, is its own words on one line, never standard error's lines with their port names.
TEST(SerialStopWhileTaking, EachPortsProblemIsOneLineOfItsOwn) {
  const std::string store = NewPgDatabase("stopwhiletaking");
  ASSERT_FALSE(store.empty());
  TempFile file(OnePage());
  SerialStore::Open(store, true)->CreatePool("p", 1, 9, false, "2026-12-16T12:00:00.000Z");
  auto holder = OpenPostgres(store, "holder", {}, HolderWaits);
  holder->Run("BEGIN");
  holder->Run("SELECT next_value FROM serial_pools WHERE name = 'p' FOR UPDATE");
  const std::string a = Flash(file, "a.bin", 0xFF), b = Flash(file, "b.bin", 0xFF);
  const std::string logs = file.Dir() + "/logs";
  Background run("flash --json " + file.Path() + " --serial p@0x100:u16le -p sim:" + a + " -p sim:" + b +
                     " --log-dir " + logs + " --record " + Quoted(store),
                 file, "run");
  auto watcher = OpenPostgres(store, "watcher");
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i)
    waiting = !watcher->Run("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                            "datname = current_database()").empty();
  ASSERT_TRUE(waiting);
  kill(run.Pid(), SIGINT);
  const Outcome o = run.Wait();
  holder->Run("ROLLBACK");
  EXPECT_EQ(o.status, 130) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  unsigned ports = 0;
  while (std::getline(lines, line)) {
    const std::string problem = nlohmann::json::parse(line)["problem"].get<std::string>();
    ++ports;
    EXPECT_NE(problem, "");
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    EXPECT_EQ(problem.find(" | "), std::string::npos) << problem;
  }
  EXPECT_EQ(ports, 2u) << o.out;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    std::istringstream log(ReadAll(entry.path().string()));
    while (std::getline(log, line)) EXPECT_NE(line.rfind("sim:", 0), 0u) << line;
  }
  EXPECT_EQ(PoolOf(store, "p").given, 0u);
}

// A stop that comes while the pools' store is waited for (a server that takes the connection
// and never answers) ends the command as a stop, with no device touched.
TEST(SerialStoreWait, AStopWhileTheStoreIsCheckedEndsAsAStop) {
  TempFile file(OnePage());
  const int port = 5400 + getpid() % 500;
  const std::string socketPath = file.Dir() + "/.s.PGSQL." + std::to_string(port);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const std::string silent = "postgresql:///plenk?host=" + file.Dir() + "&port=" + std::to_string(port);
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  Background run("flash --json " + file.Path() + " --serial p@0x100:u16le -p sim:" + dev +
                     " --record " + Quoted(silent),
                 file, "run");
  // The command is connecting once its connection arrives.
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 60000), 1) << "the command never reached the store";
  const int conn = accept(listener, nullptr, nullptr);
  kill(run.Pid(), SIGTERM);
  const Outcome o = run.Wait();
  if (conn >= 0) close(conn);
  close(listener);
  EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["exit"], 128 + SIGTERM);
  EXPECT_TRUE(j["interrupted"].get<bool>()) << o.out;
  EXPECT_NE(o.err.find("interrupted by signal 15"), std::string::npos) << o.err;
  EXPECT_EQ(ReadAll(dev), before) << "the device was touched";
}

// What a store holds, to see that a refused command left it as it was: the file's bytes, or
// the database's tables with the rows of each.
std::string StoreContents(const StoreKind& kind, const std::string& target) {
  if (!kind.postgres) return ReadAll(target) + (std::filesystem::exists(target + "-wal") ? "+wal" : "");
  const std::string sql =
      "SELECT string_agg(c.relname || ':' || c.relkind::text || ':' || (xpath('/row/n/text()', "
      "query_to_xml('SELECT count(*) AS n FROM ' || quote_ident(c.relname), false, true, '')))[1]::text, "
      "',' ORDER BY c.relname) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'v')";
  const std::string out = ::testing::TempDir() + "/contents-" + std::to_string(getpid());
  EXPECT_EQ(std::system(("psql " + Quoted(target) + " -At -c " + Quoted(sql) + " >" + out).c_str()), 0);
  const std::string contents = ReadAll(out);
  std::filesystem::remove(out);
  return contents;
}

class SerialStoreJudged : public ::testing::TestWithParam<StoreKind> {};

// The pools judge the store as the records do, with one judgement: a store that is not this
// program's (another program's tables, ours put out of shape, a version table of no version
// or of several) is refused by serials create and show, by flash and verify --serial (a dry
// run too) and by history alike, with exit 4 and the reason; no device is touched and nothing
// is written into it. A fresh store the pools are made in is whole for the records too.
TEST_P(SerialStoreJudged, OneJudgementForPoolsAndRecords) {
  const StoreKind kind = GetParam();
  TempFile file(OnePage());
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  {
    const std::string fresh = MakeStore(kind, file, "judgedfresh");
    ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9 --record " + Quoted(fresh), file).status, 0);
    auto db = kind.postgres ? OpenPostgres(fresh, "s") : OpenSqlite(fresh, true);
    const auto versions = db->Run("SELECT version FROM schema_version");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0][0], std::to_string(RecordSchemaVersion));
    const Outcome h = RunUpdate("history --record " + Quoted(fresh), file);
    EXPECT_EQ(h.status, 0) << h.err;
    // A store an earlier build made pools in holds them without a version: still this
    // program's, and whole again at its next write.
    Apply(kind, fresh, "DROP TABLE pages; DROP TABLE runs; DROP TABLE schema_version");
    const Outcome shown = RunUpdate("serials show p --record " + Quoted(fresh), file);
    EXPECT_EQ(shown.status, 0) << shown.err;
    const Outcome taken = RunUpdate("flash -q " + file.Path() + " --serial p@0x100:u16le -p sim:" +
                                        Flash(file, "other.bin") + " --record " + Quoted(fresh),
                                    file);
    EXPECT_EQ(taken.status, 0) << taken.err;
    auto again = kind.postgres ? OpenPostgres(fresh, "s") : OpenSqlite(fresh, true);
    EXPECT_EQ(again->Run("SELECT version FROM schema_version").size(), 1u);
    EXPECT_EQ(PoolOf(fresh, "p").given, 1u);
  }
  const std::string poolsTable =
      "CREATE TABLE serial_pools (name TEXT PRIMARY KEY, first_value BIGINT NOT NULL, "
      "last_value BIGINT NOT NULL, next_value BIGINT NOT NULL, shown_as TEXT NOT NULL, "
      "created TEXT NOT NULL";
  struct Case {
    const char* name;
    bool fromStore;  // a store of ours with the pool p, or nothing
    std::string sqlite, postgres;
    std::string why;
  };
  const std::string notOurs = "not this program's store: ";
  const std::vector<Case> cases = {
      {"another program's tables", false, "CREATE TABLE users (id INTEGER, name TEXT)", "",
       notOurs + "it holds another program's tables"},
      {"a pools table with a column more", false,
       poolsTable + ", note TEXT); INSERT INTO serial_pools VALUES ('p', 1, 9, 1, 'number', 'x', 'y')",
       poolsTable + ", note TEXT); INSERT INTO serial_pools VALUES ('p', 1, 9, 1, 'number', 'x', 'y')",
       notOurs + "its serial_pools table has a column note of another program's"},
      {"a pools table alone", false, poolsTable + ")", poolsTable + ")",
       notOurs + "it has a serial_pools table but no serial_units table"},
      {"a units table short of a column", true, "ALTER TABLE serial_units DROP COLUMN sha256",
       "ALTER TABLE serial_units DROP COLUMN sha256", notOurs + "its serial_units table has no column sha256"},
      {"the pools a view", true,
       "ALTER TABLE serial_pools RENAME TO sp2; CREATE VIEW serial_pools AS SELECT * FROM sp2",
       "ALTER TABLE serial_pools RENAME TO sp2; CREATE VIEW serial_pools AS SELECT * FROM sp2",
       notOurs + "its serial_pools is a view, not a table"},
      {"the runs with a column more", true, "ALTER TABLE runs ADD COLUMN note TEXT",
       "ALTER TABLE runs ADD COLUMN note TEXT", notOurs + "its runs table has a column note of another program's"},
      {"the version with a column more", true, "ALTER TABLE schema_version ADD COLUMN note TEXT",
       "ALTER TABLE schema_version ADD COLUMN note TEXT",
       notOurs + "its schema_version table has a column note of another program's"},
      {"an empty version table", true, "DELETE FROM schema_version", "DELETE FROM schema_version",
       "the store's schema_version table is empty"},
      // One that would set a pool back, inside the take, and give a number twice.
      {"a trigger on the units", true,
       "CREATE TRIGGER back AFTER INSERT ON serial_units BEGIN UPDATE serial_pools SET "
       "next_value = new.value WHERE name = new.pool; END",
       "CREATE FUNCTION back() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN UPDATE serial_pools SET "
       "next_value = new.value WHERE name = new.pool; RETURN NULL; END'; CREATE TRIGGER back AFTER "
       "INSERT ON serial_units FOR EACH ROW EXECUTE FUNCTION back()",
       notOurs + "its tables have a trigger or rule of another program's (back)"},
      // SQLite keeps a trigger's table name as written: SERIAL_UNITS is serial_units.
      {"a trigger on the units, named in capitals", true,
       "CREATE TRIGGER up AFTER INSERT ON SERIAL_UNITS BEGIN UPDATE serial_pools SET "
       "next_value = new.value WHERE name = new.pool; END",
       "CREATE FUNCTION up() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN UPDATE serial_pools SET "
       "next_value = new.value WHERE name = new.pool; RETURN NULL; END'; CREATE TRIGGER up AFTER "
       "INSERT ON SERIAL_UNITS FOR EACH ROW EXECUTE FUNCTION up()",
       notOurs + "its tables have a trigger or rule of another program's (up)"},
      {"a rule on the units", true, "",
       "CREATE RULE aside AS ON INSERT TO serial_units DO ALSO UPDATE serial_pools SET "
       "next_value = new.value WHERE name = new.pool",
       notOurs + "its tables have a trigger or rule of another program's (aside)"},
      {"two versions", true, "INSERT INTO schema_version VALUES (1)",
       "INSERT INTO schema_version VALUES (1)", "the store's schema_version table holds 2 versions"},
      {"two versions, one newer", true, "INSERT INTO schema_version VALUES (99)",
       "INSERT INTO schema_version VALUES (99)", "newer than this program's"},
      {"no version number", true, "UPDATE schema_version SET version = 'two'", "",
       "the store's schema_version table holds something that is no version"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& sql = kind.postgres ? c.postgres : c.sqlite;
    if (sql.empty()) continue;  // a server's database may hold others' tables; its columns have types
    SCOPED_TRACE(c.name);
    const std::string target = MakeStore(kind, file, "judged" + std::to_string(i));
    if (c.fromStore)
      SerialStore::Open(target, true)->CreatePool("p", 1, 9, false, "2026-12-17T12:00:00.000Z");
    Apply(kind, target, sql);
    if (!kind.postgres) chmod(target.c_str(), 0600);
    const std::string kept = StoreContents(kind, target);
    ASSERT_FALSE(kept.empty());
    const std::string rec = " --record " + Quoted(target);
    const std::string serial = " --serial p@0x100:u16le -p sim:" + dev + rec;
    for (const std::string& args : {
             "serials create q --from 100 --to 200" + rec,
             "serials show p" + rec,
             "flash -q " + file.Path() + serial,
             "flash -q -n " + file.Path() + serial,
             "verify -q " + file.Path() + serial,
             "history" + rec,
         }) {
      const Outcome o = RunUpdate(args, file);
      EXPECT_EQ(o.status, 4) << args << "\n" << o.err;
      EXPECT_NE(o.err.find(c.why), std::string::npos) << args << "\n" << o.err;
    }
    EXPECT_TRUE(ReadAll(dev) == before) << "the device was touched";
    EXPECT_TRUE(StoreContents(kind, target) == kept) << "the store was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialStoreJudged,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether one of the process's threads sleeps (as SQLite's wait for a lock does) while it has
// the store open: it is waiting for the store.
bool WaitsOnStore(pid_t pid, const std::string& store) {
  const std::string proc = "/proc/" + std::to_string(pid);
  bool open = false;
  std::error_code ec;
  const auto real = std::filesystem::canonical(store, ec);
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec))
    if (std::filesystem::read_symlink(fd.path(), ec) == real) open = true;
  if (!open) return false;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    const std::string call = ReadAll(task.path().string() + "/syscall");
    if (call.empty() || !std::isdigit(static_cast<unsigned char>(call[0]))) continue;
    const long number = std::stol(call);
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) return true;
#endif
    if (number == SYS_clock_nanosleep) return true;
  }
  return false;
}

// Whether the process has not ended yet (a zombie has).
bool Running(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Another command holds the file's write lock: a command that waits for it (to make a pool,
// to take a number) ends at once at a stop, as a stop, having made and taken nothing.
TEST(SerialLockedStore, AStopEndsTheWaitForTheLock) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  SerialStore::Open(store, true)->CreatePool("p", 1, 9, false, "2026-12-17T12:00:00.000Z");
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  struct Case {
    const char* name;
    std::string args;
  };
  for (const Case& c : {Case{"create", "serials create q --from 100 --to 200 --record " + store},
                        Case{"take", "flash -q " + file.Path() + " --serial p@0x100:u16le -p sim:" +
                                         dev + " --record " + store}}) {
    SCOPED_TRACE(c.name);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Background run(c.args, file, c.name);
    // Polled until it is seen waiting, or has ended (then the checks below say how).
    while (!WaitsOnStore(run.Pid(), store) && Running(run.Pid()))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the next look
    kill(run.Pid(), SIGTERM);
    // Ended while the lock is still held: the stop, not the lock's end, ended the wait.
    const Outcome o = run.Wait();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
    // The wait itself was ended by the stop (a wait that ran out would say the store is locked).
    EXPECT_NE(o.err.find("interrupted by signal 15 while the pools' store was waited for"),
              std::string::npos)
        << o.err;
  }
  EXPECT_THROW(PoolOf(store, "q"), SerialError);
  EXPECT_EQ(PoolOf(store, "p").given, 0u);
  EXPECT_EQ(ReadAll(dev), before) << "the device was touched";
}

// ---- Pools kept at their place, any pool's unit known, pools edited by hand ----------------

class SerialPlaces : public ::testing::TestWithParam<StoreKind> {
 protected:
  std::unique_ptr<SqlDb> Db(const std::string& store) {
    return GetParam().postgres ? OpenPostgres(store, "test") : OpenSqlite(store, false);
  }
};

// A pool keeps the place and format its maker or its first take gave it: another, read there,
// would take an OK unit for an unnumbered device and give it a second number.
TEST_P(SerialPlaces, APoolKeepsItsPlaceAndFormat) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "places");
  ASSERT_FALSE(store.empty());
  const std::string rec = " --record " + Quoted(store);
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  EXPECT_FALSE(PoolOf(store, "p").place.Set());
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u32le -p sim:" + dev + rec, file).status, 0);
  EXPECT_EQ(PoolOf(store, "p").place, (PoolPlace{0x1EF0, "u32le"}));
  const std::string unit1 = ReadAll(dev);
  for (const std::string& args : {"flash -q " + file.Path() + " --serial p@0x1EF0:u32be",
                                  "flash -q " + file.Path() + " --serial p@0x1EE0:u32le",
                                  "flash -n " + file.Path() + " --serial p@0x1EF0:u16le",
                                  "verify -q " + file.Path() + " --serial p@0x1EF0:dec:4"}) {
    SCOPED_TRACE(args);
    const Outcome o = RunUpdate(args + " -p sim:" + dev + rec, file);
    EXPECT_EQ(o.status, 64) << o.err;
    EXPECT_NE(o.err.find("the pool p keeps its numbers at 0x1EF0 (u32le)"), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(dev), unit1);
  }
  EXPECT_EQ(PoolOf(store, "p").given, 1u);
  // Made with its place: the first take may not name another.
  ASSERT_EQ(RunUpdate("serials create q --from 100 --to 199 --at 0x1EE0:u16le" + rec, file).status, 0);
  EXPECT_EQ(PoolOf(store, "q").place, (PoolPlace{0x1EE0, "u16le"}));
  const Outcome other = RunUpdate("flash -q " + file.Path() + " --serial q@0x1EF0:u16le -p sim" + rec, file);
  EXPECT_EQ(other.status, 64) << other.err;
  EXPECT_EQ(PoolOf(store, "q").given, 0u);
  const Outcome shown = RunUpdate("serials show q --json" + rec, file);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out)["format"], "u16le");
  // --at is read as --serial's place is.
  EXPECT_EQ(RunUpdate("serials create r --from 300 --to 399 --at 0x1F00:u16le" + rec, file).status, 64);
  EXPECT_EQ(RunUpdate("serials create r --from 300 --to 70000 --at 0x100:u16le" + rec, file).status, 3);

  // A store of the earlier schema: pools without a place, version 2. It is read as it is, and
  // the first take brings it up to date and sets the pool's place.
  {
    auto db = Db(store);
    db->Run("UPDATE serial_units SET result = 'failed'");  // unit 1 may be numbered again
    db->Run("ALTER TABLE serial_pools DROP COLUMN place_address");
    db->Run("ALTER TABLE serial_pools DROP COLUMN place_format");
    db->Run("UPDATE schema_version SET version = 2");
  }
  const Outcome old = RunUpdate("serials show p" + rec, file);
  EXPECT_EQ(old.status, 0) << old.err;
  EXPECT_NE(old.out.find("not set yet"), std::string::npos) << old.out;
  const Outcome first = RunUpdate("flash -q " + file.Path() + " --serial p@0x1EE0:u16be -p sim:" + dev + rec, file);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(PoolOf(store, "p").place, (PoolPlace{0x1EE0, "u16be"}));
  EXPECT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u32le -p sim" + rec, file).status, 64);
}

// A device that holds, at some pool's place, a number that pool gave to a unit flashed OK (or
// never settled) is that unit, whichever pool the command names.
TEST_P(SerialPlaces, AnyPoolsUnitIsKnown) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "anypool");
  ASSERT_FALSE(store.empty());
  const std::string rec = " --record " + Quoted(store);
  ASSERT_EQ(RunUpdate("serials create a --from 1 --to 9 --at 0x1EF0:u16le" + rec, file).status, 0);
  ASSERT_EQ(RunUpdate("serials create b --from 100 --to 199 --at 0x1EE0:u16le" + rec, file).status, 0);
  ASSERT_EQ(RunUpdate("serials create c --from 1000 --to 1999 --at 0x1EF0:u16le" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial a@0x1EF0:u16le -p sim:" + dev + rec, file).status, 0);
  const std::string unitA = ReadAll(dev);
  for (const std::string& serial : {std::string(" --serial b@0x1EE0:u16le"), std::string(" --serial c@0x1EF0:u16le")}) {
    for (const char* how : {"flash ", "flash -n "}) {
      SCOPED_TRACE(how + serial);
      const Outcome o = RunUpdate(how + file.Path() + serial + " -p sim:" + dev + rec, file);
      EXPECT_EQ(o.status, 3) << o.err;
      EXPECT_NE(o.err.find("already holds unit 1 (given"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("of the pool a at 0x1EF0 (u16le)"), std::string::npos) << o.err;
      EXPECT_EQ(ReadAll(dev), unitA);
    }
  }
  EXPECT_EQ(PoolOf(store, "b").given, 0u);
  EXPECT_EQ(PoolOf(store, "c").given, 0u);
  // Pool a's unit whose flash failed is no unit: pool b numbers the device.
  Db(store)->Run("UPDATE serial_units SET result = 'failed' WHERE pool = 'a'");
  const Outcome b = RunUpdate("flash -q " + file.Path() + " --serial b@0x1EE0:u16le -p sim:" + dev + rec, file);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(BytesAt(dev, 0x1EE0, 2), (std::vector<std::uint8_t>{100, 0}));
}

// A pool whose next number was edited by hand, out of its range or back among the numbers it
// gave, gives none: a plain sentence, exit 4, the device untouched.
TEST_P(SerialPlaces, APoolEditedByHandGivesNone) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "edited");
  ASSERT_FALSE(store.empty());
  const std::string rec = " --record " + Quoted(store);
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x100:u16le -p sim --record " + Quoted(store), file).status, 0);
  const struct {
    const char* next;
    const char* says;
  } cases[] = {{"0", "its next number 0 lies outside its range 1 to 9"},
               {"50", "its next number 50 lies outside its range 1 to 9"},
               {"1", "was set back by hand: its next number 1 was given already"},
               {"2", "was set back by hand: its next number 2 was given already"}};
  const std::string dev = Flash(file, "dev.bin", 0xEE);
  const std::string before = ReadAll(dev);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    Db(store)->Run(std::string("UPDATE serial_pools SET next_value = ") + c.next);
    const Outcome o = RunUpdate("flash " + file.Path() + " --serial p@0x100:u16le -p sim:" + dev + rec, file);
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("UNIQUE"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("unit 0"), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(dev), before);
    // The take itself refuses too (a pool edited after the command's check), and rolls back.
    const UnitTaker by{"h", "u", "sim", "sim", "", "", "", std::string(64, 'a'), "t"};
    try {
      SerialStore::Open(store, true)->Take("p", by, "t");
      ADD_FAILURE() << "an edited pool gave a number";
    } catch (const SerialError& e) {
      EXPECT_EQ(e.kind(), SerialError::Kind::Store);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(PoolOf(store, "p").given, 2u);
    EXPECT_EQ(PoolOf(store, "p").next, std::stoull(c.next));
  }
  // Put right, it gives the next again.
  Db(store)->Run("UPDATE serial_pools SET next_value = 3");
  EXPECT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x100:u16le -p sim:" + dev + rec, file).status, 0);
  EXPECT_EQ(BytesAt(dev, 0x100, 2), (std::vector<std::uint8_t>{3, 0}));
}

// verify --serial passes only a unit on record as flashed OK.
TEST_P(SerialPlaces, VerifyFailsForAUnitNotOnRecordAsOk) {
  TempFile file(OnePage());
  const std::string store = MakeStore(GetParam(), file, "verifyok");
  ASSERT_FALSE(store.empty());
  const std::string rec = " --record " + Quoted(store);
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u16le -p sim:" + dev + rec, file).status, 0);
  const std::string verify = "verify -q " + file.Path() + " --serial p@0x1EF0:u16le -p sim:" + dev + rec;
  ASSERT_EQ(RunUpdate(verify, file).status, 0);
  for (const char* result : {"failed", "interrupted", "taken"}) {
    SCOPED_TRACE(result);
    Db(store)->Run(std::string("UPDATE serial_units SET result = '") + result + "'");
    const Outcome o = RunUpdate(verify, file);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("unit 1 is not on record as flashed OK"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("Verify OK"), std::string::npos) << o.out;
  }
  // A number never given fails as before.
  PutBytes(dev, 0x1EF0, {7, 0});
  EXPECT_EQ(RunUpdate(verify, file).status, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialPlaces,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flash OK whose record could neither be kept (the store locked at its end) nor spooled (no
// spool folder can be made) settles its unit OK once the store is free: the unit is on its
// device, whatever --record-required makes of the exit status.
TEST(SerialLostRecord, AnOkUnitWhoseRecordWasLostIsSettledOk) {
  TempFile file(HexLines(0, 64 * 20, 0x10) + EndRecord() + "\r\n");
  const std::string store = file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9 --record " + store, file).status, 0);
  OpenRecordStore(store);
  const std::string notADir = file.Dir() + "/state";
  std::ofstream(notADir) << "a file where the spool's folder would go\n";
  setenv("XDG_STATE_HOME", notADir.c_str(), 1);
  const std::string events = file.Dir() + "/events";
  DevSim sim({"--fill", "A5", "--pace", "9600", "--events", events}, file.Dir() + "/flash.bin");
  Background run("flash -q " + file.Path() + " --serial p@0x1000:u16le --record-required -p " +
                     sim.Path() + " --record " + store,
                 file, "lost");
  unsetenv("XDG_STATE_HOME");
  ASSERT_TRUE(AppearsIn(events, "\nwrite 1\n", 60)) << ReadAll(events);
  // The number is taken; the store is held until the record has been given up.
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const bool given = AppearsIn(file.Dir() + "/lost.err", "nor could it be spooled", 60);
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  const Outcome o = run.Wait();
  ASSERT_TRUE(given) << o.err;
  EXPECT_EQ(o.status, 4) << o.err;
  EXPECT_EQ(o.err.find("stays on record as taken"), std::string::npos) << o.err;
  const auto unit = SerialStore::Open(store, false)->Unit("p", 1);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->result, unit_result::Ok) << o.err;
}

// A pool's last number is a number like any other: dec:1 holds 9, and 9 is given.
TEST(SerialLast, APoolsLastNumberIsGiven) {
  TempFile file(OnePage());
  const std::string rec = " --record " + file.Dir() + "/runs.sqlite";
  ASSERT_EQ(RunUpdate("serials create d --from 8 --to 9" + rec, file).status, 0);
  for (const char digit : {'8', '9'}) {
    const std::string dev = Flash(file, std::string("d") + digit + ".bin", 0xFF);
    const Outcome o = RunUpdate("flash " + file.Path() + " --serial d@0x100:dec:1 -p sim:" + dev + rec, file);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(BytesAt(dev, 0x100, 1), (std::vector<std::uint8_t>{static_cast<std::uint8_t>(digit)}));
    const Outcome v = RunUpdate("verify -q " + file.Path() + " --serial d@0x100:dec:1 -p sim:" + dev + rec, file);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.err.find(std::string("unit ") + digit + " (given"), std::string::npos) << v.err;
  }
  EXPECT_EQ(RunUpdate("flash -q " + file.Path() + " --serial d@0x100:dec:1 -p sim" + rec, file).status, 3);
}

// erase and flash --erase keep a unit's number: refused before anything is written, unless
// --wipe-units says to wipe it.
TEST(SerialErase, ErasingRefusesAUnitsNumberUnlessToldToWipeIt) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u16le -p sim:" + dev + rec, file).status, 0);
  const std::string unit1 = ReadAll(dev);
  // A file of its own that sets the number's place: a flash of it writes over the number.
  const std::string cover = file.Dir() + "/cover.hex", same = file.Dir() + "/same.hex";
  std::ofstream(cover) << Record(0x1EF0, {0xFF, 0xFF}) << "\r\n" << EndRecord() << "\r\n";
  std::ofstream(same) << Record(0x1EF0, {0x01, 0x00}) << "\r\n" << EndRecord() << "\r\n";
  const struct {
    std::string how, said;
  } ways[] = {
      {"erase -p sim:" + dev, "erasing would wipe its number"},
      {"flash -e " + file.Path() + " -p sim:" + dev, "erasing would wipe its number"},
      {"flash -e -n " + file.Path() + " -p sim:" + dev, "a flash would be refused: "},
      {"flash " + cover + " -p sim:" + dev, "the file would write over its number"},
      {"flash -n " + cover + " -p sim:" + dev, "a flash would be refused: "},
  };
  for (const auto& [how, said] : ways) {
    SCOPED_TRACE(how);
    const Outcome o = RunUpdate(how + rec, file);
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.err.find("already holds unit 1 (given"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(said), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--wipe-units"), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(dev), unit1);
  }
  // The number written again as it stands is no unit lost.
  const Outcome again = RunUpdate("flash -q " + same + " -p sim:" + dev + rec, file);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadAll(dev), unit1);
  // An erase that does not reach the number's place goes on.
  EXPECT_EQ(RunUpdate("erase -q --range 0x0000-0x003F -p sim:" + dev + rec, file).status, 0);
  EXPECT_EQ(BytesAt(dev, 0x1EF0, 2), (std::vector<std::uint8_t>{1, 0}));
  // Told to, it wipes.
  const Outcome wiped = RunUpdate("erase -q --wipe-units -p sim:" + dev + rec, file);
  EXPECT_EQ(wiped.status, 0) << wiped.err;
  EXPECT_EQ(BytesAt(dev, 0x1EF0, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

// serials units: every unit of a pool, whatever became of it, with its port, device, bench,
// firmware, time and run; history --unit shows a unit no run is linked to.
TEST(SerialUnits, TheAuditorSeesEveryUnit) {
  TempFile file(OnePage());
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x100:u16le -p sim" + rec, file).status, 0);
  {
    DevSim stuck({"--stuck", "5"}, file.Dir() + "/stuck.bin");
    ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x100:u16le -p " + stuck.Path() + rec, file).status, 1);
  }
  // A third whose run never ended on record (its bench was killed), on a bench whose name a
  // spreadsheet or a terminal would take for something else.
  const UnitTaker by{"=HYPERLINK(\"x\")", "u", "/dev/tty\x1b[31mX", "", "0403:6001", "A5", "", std::string(64, 'b'), "t"};
  ASSERT_EQ(SerialStore::Open(store, true)->Take("p", by, "2026-12-18T10:00:00.000Z"), 3u);

  const Outcome table = RunUpdate("serials units p" + rec, file);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("taken, never settled"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("failed"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("OK"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("0403:6001 A5"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("/dev/tty\\x1b[31mX"), std::string::npos) << table.out;

  const Outcome json = RunUpdate("serials units p --json" + rec, file);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["state"], "OK");
  EXPECT_FALSE(j[0]["run"].is_null());
  EXPECT_EQ(j[1]["state"], "failed");
  EXPECT_EQ(j[2]["state"], "taken");
  EXPECT_TRUE(j[2]["run"].is_null());
  EXPECT_EQ(j[2]["usb_id"], "0403:6001");

  const Outcome csv = RunUpdate("serials units p --csv" + rec, file);
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.rfind("unit,state,taken,port,", 0), 0u) << csv.out;
  EXPECT_NE(csv.out.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << csv.out;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 4);
  EXPECT_EQ(RunUpdate("serials units p --csv --json" + rec, file).status, 64);

  const Outcome history = RunUpdate("history --unit 3" + rec, file);
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find("unit 3 of the pool p: taken, never settled"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("no run on record"), std::string::npos) << history.out;
}

// A bench's own records that wait in the spool are added before a device's number is judged:
// one that says the unit's flash failed lets the device be numbered anew.
TEST(SerialSpooled, OwnSpooledRecordsComeBeforeTheDeviceIsJudged) {
  TempFile file(OnePage());
  const std::string state = file.Dir() + "/state";
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  const std::string store = file.Dir() + "/runs.sqlite";
  const std::string rec = " --record " + store;
  ASSERT_EQ(RunUpdate("serials create p --from 1 --to 9" + rec, file).status, 0);
  const std::string dev = Flash(file, "unit.bin", 0xFF);
  ASSERT_EQ(RunUpdate("flash -q " + file.Path() + " --serial p@0x1EF0:u16le -p sim:" + dev + rec, file).status, 0);
  // As if its end had not reached the store: never settled, its record in the spool says failed.
  OpenSqlite(store, false)->Run("UPDATE serial_units SET result = 'taken', run_id = NULL");
  OpenSqlite(store, false)->Run("DELETE FROM serial_runs");
  RunRecord r;
  r.started = r.ended = "2026-12-18T12:00:00.000Z";
  r.command = "flash";
  r.port = "sim:" + dev;
  r.file = "fw.hex";
  r.result = "Flash Write Error";
  r.exitStatus = 1;
  r.unitPool = "p";
  r.unitValue = 1;
  r.unitTook = true;
  ASSERT_FALSE(SpoolRecord(store, r).empty());
  const Outcome o = RunUpdate("flash " + file.Path() + " --serial p@0x1EF0:u16le -p sim:" + dev + rec, file);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("its flash failed); it gets a new number"), std::string::npos) << o.err;
  EXPECT_EQ(BytesAt(dev, 0x1EF0, 2), (std::vector<std::uint8_t>{2, 0}));
  EXPECT_TRUE(SpooledFor(store).empty());
  unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace plenk::test
