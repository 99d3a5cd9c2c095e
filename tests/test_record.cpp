// Every run on record: the stores (SQLite and a throwaway PostgreSQL server) kept and read
// back, an older schema migrated, the command line's record of each outcome, many commands at
// once, stores that fail without costing the run, history, log files and the JSON field.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "CliRig.h"
#include "PgRig.h"
#include "SimRig.h"
#include "image/Sha256.h"
#include "record/RunRecord.h"

namespace plenk::test {
namespace {

std::string Pages(unsigned count) { return HexLines(0, 64 * count, 0x10) + EndRecord() + "\r\n"; }

// A fresh PostgreSQL database on the shared server for one test.
std::string NewPgDatabase(const std::string& name) {
  PgServer* pg = PgServer::Shared();
  if (pg == nullptr) {
    ADD_FAILURE() << "no PostgreSQL server: " << PgServer::LastProblem();
    return {};
  }
  const std::string url = pg->Url();
  const std::string drop = "psql '" + url + "' -q -c 'DROP DATABASE IF EXISTS " + name +
                           "' -c 'CREATE DATABASE " + name + "' >/dev/null";
  EXPECT_EQ(std::system(drop.c_str()), 0);
  std::string mine = url;
  mine.replace(mine.find("/postgres?"), 10, "/" + name + "?");
  return mine;
}

struct StoreKind {
  const char* name;
  bool postgres;
};

// One store of the kind for one test.
std::string MakeStore(const StoreKind& kind, const TempFile& dir, const std::string& tag) {
  return kind.postgres ? NewPgDatabase(tag) : dir.Dir() + "/" + tag + ".sqlite";
}

RunRecord Sample(const std::string& port, const std::string& serial, const std::string& sha,
                 int exit, const std::string& started, double seconds) {
  RunRecord r;
  r.started = started;
  r.ended = started;
  r.host = "bench-3";
  r.user = "line";
  r.version = "1.0.0";
  r.command = "flash";
  r.options = "plenk-update flash fw.hex -p " + port;
  r.port = port;
  r.portResolved = "/dev/ttyUSB0";
  r.usbId = "0403:6001";
  r.serial = serial;
  r.byId = "/dev/serial/by-id/usb-FTDI-" + serial;
  r.file = "fw-" + sha.substr(0, 2) + ".hex";
  r.fileSize = 2345;
  r.sha256 = sha;
  r.pagesTotal = 3;
  r.pagesWritten = exit == 0 ? 3 : 2;
  r.pagesFailed = exit == 0 ? 0 : 1;
  r.retries = exit == 0 ? 0 : 3;
  r.bytesSkipped = 24;
  r.skippedWhy = "24 bytes at 0x1F00–0x1F17 lie in the boot loader's area and were not written";
  r.result = exit == 0 ? "Flash Write OK  " : "Flash Write Error";
  r.exitStatus = exit;
  r.problem = exit == 0 ? "" : "1 page did not read back as written";
  r.seconds = seconds;
  r.pages = {{0x0000, 1, 'w'}, {0x0040, exit == 0 ? std::uint8_t(1) : std::uint8_t(4),
                                 exit == 0 ? 'w' : 'f'},
             {0x0080, 2, 'w'}};
  return r;
}

const std::string ShaA(64, 'a'), ShaB = "b1" + std::string(62, '0');

// ---- The stores themselves ----------------------------------------------------------------

class Store : public ::testing::TestWithParam<StoreKind> {};

TEST_P(Store, KeepsEveryFieldAndPageAndFindsByEachFilter) {
  TempFile dir("");
  const std::string target = MakeStore(GetParam(), dir, "fields");
  auto store = OpenRecordStore(target);
  EXPECT_EQ(store->SchemaVersion(), RecordSchemaVersion);
  const RunRecord ok = Sample("COM1", "A50285BI", ShaA, 0, "2026-12-01T08:00:00.000Z", 49.9);
  const RunRecord bad = Sample("COM2", "FT9XYZ", ShaB, 1, "2026-12-02T09:30:00.250Z", 12.5);
  const std::string okId = store->Keep(ok);
  const std::string badId = store->Keep(bad);
  EXPECT_NE(okId, badId);

  const auto all = store->Find({});
  ASSERT_EQ(all.size(), 2u);
  const RunRecord& got = all[1];  // the newest first
  EXPECT_EQ(got.id, okId);
  EXPECT_EQ(got.started, ok.started);
  EXPECT_EQ(got.host, ok.host);
  EXPECT_EQ(got.user, ok.user);
  EXPECT_EQ(got.options, ok.options);
  EXPECT_EQ(got.portResolved, ok.portResolved);
  EXPECT_EQ(got.usbId, ok.usbId);
  EXPECT_EQ(got.byId, ok.byId);
  EXPECT_EQ(got.fileSize, ok.fileSize);
  EXPECT_EQ(got.sha256, ok.sha256);
  EXPECT_EQ(got.skippedWhy, ok.skippedWhy);
  EXPECT_EQ(got.result, ok.result) << "the result text keeps its blanks";
  EXPECT_DOUBLE_EQ(got.seconds, ok.seconds);
  EXPECT_EQ(all[0].problem, bad.problem);
  EXPECT_EQ(all[0].retries, 3u);
  const auto pages = store->Pages(badId);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1].address, 0x40);
  EXPECT_EQ(pages[1].attempts, 4);
  EXPECT_EQ(pages[1].outcome, 'f');

  const auto ids = [&](HistoryFilter f) {
    std::vector<std::string> v;
    for (const auto& r : store->Find(f)) v.push_back(r.id);
    return v;
  };
  using V = std::vector<std::string>;
  HistoryFilter f;
  f.serial = "FT9XYZ";
  EXPECT_EQ(ids(f), V{badId});
  f = {};
  f.port = "/dev/ttyUSB0";
  EXPECT_EQ(ids(f), (V{badId, okId})) << "the device a port stood for finds it too";
  f = {};
  f.sha256 = "b1";
  EXPECT_EQ(ids(f), V{badId});
  f = {};
  f.ok = true;
  EXPECT_EQ(ids(f), V{okId});
  f = {};
  f.since = "2026-12-02";
  EXPECT_EQ(ids(f), V{badId});
  f = {};
  f.file = ok.file;
  EXPECT_EQ(ids(f), V{okId});
  f = {};
  f.limit = 1;
  EXPECT_EQ(ids(f), V{badId});
  f = {};
  f.serial = "' OR 1=1 --";
  EXPECT_TRUE(ids(f).empty()) << "values are bound, never part of the statement";
}

// The schema as the first version of this program wrote it: the port's identity in one text.
const char* const Version1[] = {
    "CREATE TABLE runs (id {ID}, started TEXT NOT NULL, ended TEXT NOT NULL, host TEXT, "
    "user_name TEXT, version TEXT, command TEXT, options TEXT, port TEXT, port_resolved TEXT, "
    "port_identity TEXT, file TEXT, file_size BIGINT, sha256 TEXT, pages_total INTEGER, "
    "pages_written INTEGER, pages_unchanged INTEGER, pages_failed INTEGER, retries INTEGER, "
    "bytes_skipped INTEGER, skipped_why TEXT, bytes_differing INTEGER, result TEXT, "
    "exit_status INTEGER, signal INTEGER, problem TEXT, seconds {REAL})",
    "CREATE TABLE pages (run_id BIGINT NOT NULL REFERENCES runs (id), seq INTEGER NOT NULL, "
    "address INTEGER NOT NULL, attempts SMALLINT NOT NULL, outcome CHAR(1) NOT NULL, "
    "PRIMARY KEY (run_id, seq))",
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version VALUES (1)",
    "INSERT INTO runs (started, ended, port, port_identity, file, sha256, result, exit_status, "
    "seconds) VALUES ('2026-11-30T10:00:00.000Z', '2026-11-30T10:00:50.000Z', 'COM1', "
    "'USB 0403:6001, serial OLD1', 'old.hex', 'cc', 'Flash Write OK  ', 0, 50.0)",
    "INSERT INTO pages VALUES (1, 0, 0, 1, 'w')",
};

std::string Version1Sql(bool postgres) {
  std::string all;
  for (std::string s : Version1) {
    const auto sub = [&s](const std::string& from, const std::string& to) {
      if (const auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    };
    sub("id {ID}", postgres ? "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                            : "id INTEGER PRIMARY KEY");
    sub("{REAL}", postgres ? "DOUBLE PRECISION" : "REAL");
    all += s + ";\n";
  }
  return all;
}

TEST_P(Store, MigratesAVersion1SchemaKeepingItsRuns) {
  TempFile dir("");
  const bool pg = GetParam().postgres;
  const std::string target = MakeStore(GetParam(), dir, "migrate");
  const std::string sqlFile = dir.Dir() + "/v1.sql";
  std::ofstream(sqlFile) << Version1Sql(pg);
  const std::string load = pg ? "psql '" + target + "' -q -v ON_ERROR_STOP=1 -f " + sqlFile
                              : "sqlite3 " + target + " < " + sqlFile;
  ASSERT_EQ(std::system((load + " >/dev/null").c_str()), 0) << load;

  auto store = OpenRecordStore(target);
  EXPECT_EQ(store->SchemaVersion(), 2);
  const auto old = store->Find({});
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].byId, "USB 0403:6001, serial OLD1") << "the old identity text is kept";
  EXPECT_EQ(old[0].file, "old.hex");
  EXPECT_EQ(store->Pages(old[0].id).size(), 1u);
  const std::string id = store->Keep(Sample("COM1", "NEW1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
  HistoryFilter f;
  f.serial = "NEW1";
  ASSERT_EQ(store->Find(f).size(), 1u);
  EXPECT_EQ(store->Find(f)[0].id, id);
  // A second opening finds it current and changes nothing.
  EXPECT_EQ(OpenRecordStore(target)->Find({}).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Store,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordTarget, APasswordIsRefusedAndNeverShown) {
  for (const std::string url :
       {"postgresql://line:s3cret@db.lab/plenk", "postgres://line:s3cret@db.lab:5432/plenk",
        "postgresql://db.lab/plenk?user=line&password=s3cret", "host=db.lab password=s3cret"}) {
    EXPECT_EQ(ShownRecordTarget(url).find("s3cret"), std::string::npos) << url;
    try {
      OpenRecordStore(url);
      ADD_FAILURE() << url << " was opened";
    } catch (const RecordError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ShownRecordTarget("postgresql://line@db.lab/plenk"), "postgresql://line@db.lab/plenk");
}

// ---- The command line's records -------------------------------------------------------------

std::vector<RunRecord> Records(const std::string& target, HistoryFilter f = {}) {
  f.limit = 0;
  return OpenRecordStore(target)->Find(f);
}

struct OutcomeCase {
  const char* name;
  const char* command;          // flash or verify
  std::vector<std::string> sim;  // plenk-devsim options; empty: the port below
  const char* port;              // when no devsim
  bool damaged;
  int exit;
  const char* result;
  const char* problemPart;  // in the record's problem
};

class EveryOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(EveryOutcome, LeavesOneRecordSayingWhatHappened) {
  const OutcomeCase& c = GetParam();
  std::string hex = Pages(3);
  if (c.damaged) hex.replace(hex.find(":10"), 3, ":1X");
  TempFile file(hex);
  const std::string db = file.Dir() + "/runs.sqlite";
  std::unique_ptr<DevSim> sim;
  std::string port = c.port;
  if (!c.sim.empty()) {
    sim = std::make_unique<DevSim>(c.sim, file.Dir() + "/flash.bin");
    port = sim->Path();
  }
  const Outcome o = RunUpdate(std::string(c.command) + " -q " + file.Path() + " -p " + port +
                                  " --record " + db,
                              file);
  EXPECT_EQ(o.status, c.exit) << o.err;
  EXPECT_EQ(o.err.find("record was not kept"), std::string::npos) << o.err;
  const auto runs = Records(db);
  ASSERT_EQ(runs.size(), 1u) << o.err;
  const RunRecord& r = runs[0];
  EXPECT_EQ(r.exitStatus, c.exit);
  EXPECT_EQ(r.result, c.result);
  EXPECT_EQ(r.command, c.command);
  EXPECT_EQ(r.port, port);
  EXPECT_EQ(r.file, file.Path());
  EXPECT_EQ(r.sha256, Sha256Hex(hex));
  EXPECT_EQ(r.fileSize, static_cast<long long>(hex.size()));
  EXPECT_NE(r.options.find(" --record " + db), std::string::npos) << r.options;
  EXPECT_NE(r.problem.find(c.problemPart), std::string::npos) << r.problem;
  EXPECT_LE(r.started, r.ended);
  EXPECT_EQ(r.started.size(), 24u) << r.started;
  EXPECT_EQ(r.started.back(), 'Z');
  EXPECT_FALSE(r.host.empty());
  EXPECT_FALSE(r.user.empty());
  const auto pages = OpenRecordStore(db)->Pages(r.id);
  if (c.exit == 0) {
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(r.pagesTotal, 3u);
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(pages[i].address, 64 * i);
      EXPECT_EQ(pages[i].outcome, std::string(c.command) == "flash" ? 'w' : 'm');
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, EveryOutcome,
    ::testing::Values(
        OutcomeCase{"FlashOk", "flash", {"--fill", "A5"}, "", false, 0, "Flash Write OK  ", ""},
        OutcomeCase{"VerifyError", "verify", {"--fill", "A5"}, "", false, 1, "Verify Error", ""},
        OutcomeCase{"BootError", "flash", {"--silent-from", "0"}, "", false, 2, "Boot Error", ""},
        OutcomeCase{"SilentDevice", "flash", {"--silent-from", "200"}, "", false, 1,
                    "Flash Write Error", "stopped answering"},
        OutcomeCase{"RefusedPort", "flash", {}, "/nonexistent/tty", false, 2,
                    "port did not open", "no such file"},
        OutcomeCase{"DamagedFile", "verify", {}, "sim", true, 3, "Verify Error",
                    "nothing was written"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recorded, AnInterruptedRunKeepsItsSignalAndWhatWasWritten) {
  TempFile file(Pages(20));
  const std::string db = file.Dir() + "/runs.sqlite";
  const std::string events = file.Dir() + "/events";
  DevSim sim({"--fill", "A5", "--pace", "9600", "--events", events}, file.Dir() + "/flash.bin");
  Background run("flash -q " + file.Path() + " -p " + sim.Path() + " --record " + db, file, "run");
  ASSERT_TRUE(AppearsIn(events, "\nwrite 1\n", 60)) << ReadAll(events);  // into the pages
  kill(run.Pid(), SIGINT);
  const Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.err;
  const auto runs = Records(db);
  ASSERT_EQ(runs.size(), 1u) << o.err;
  EXPECT_EQ(runs[0].signal, SIGINT);
  EXPECT_EQ(runs[0].exitStatus, 130);
  EXPECT_EQ(runs[0].result, "interrupted");
  EXPECT_GT(runs[0].pagesWritten, 0u);
  EXPECT_LT(runs[0].pagesWritten, 20u);
  EXPECT_EQ(OpenRecordStore(db)->Pages(runs[0].id).size(), runs[0].pagesWritten);
}

TEST(Recorded, SeveralPortsOneRecordEach) {
  TempFile file(Pages(2));
  const std::string db = file.Dir() + "/runs.sqlite";
  DevSim a({"--fill", "A5"}, file.Dir() + "/a.bin");
  DevSim b({"--fill", "A5"}, file.Dir() + "/b.bin");
  const Outcome o = RunUpdate("flash -q " + file.Path() + " -p " + a.Path() + " -p " + b.Path() +
                                  " -p /nonexistent/tty -p sim --record " + db,
                              file);
  EXPECT_EQ(o.status, 2) << o.err;
  std::map<std::string, int> exits;
  for (const auto& r : Records(db)) exits[r.port] = r.exitStatus;
  EXPECT_EQ(exits, (std::map<std::string, int>{
                       {a.Path(), 0}, {b.Path(), 0}, {"/nonexistent/tty", 2}, {"sim", 0}}));
}

class ManyAtOnce : public ::testing::TestWithParam<StoreKind> {};

TEST_P(ManyAtOnce, EightCommandsLoseNoRecord) {
  TempFile file(Pages(4));
  const std::string target = MakeStore(GetParam(), file, "eight");
  // Made before the eight start, as a line's database would be: otherwise the first command
  // of each bench also creates the schema (which the SQLite file case below does).
  if (GetParam().postgres) OpenRecordStore(target);
  std::vector<std::unique_ptr<Background>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::make_unique<Background>(
        "flash -q " + file.Path() + " -p sim -p sim:" + file.Dir() + "/s" + std::to_string(i) +
            ".bin --record '" + target + "' --record-required",
        file, "run" + std::to_string(i)));
  for (auto& r : runs) {
    const Outcome o = r->Wait();
    EXPECT_EQ(o.status, 0) << o.err;
  }
  const auto records = Records(target);
  EXPECT_EQ(records.size(), 16u);
  std::set<std::string> ids;
  auto store = OpenRecordStore(target);
  for (const auto& r : records) {
    ids.insert(r.id);
    EXPECT_EQ(store->Pages(r.id).size(), 4u) << r.id;
  }
  EXPECT_EQ(ids.size(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ManyAtOnce,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A store that fails -----------------------------------------------------------------------

// Holds an SQLite file's write lock while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    OpenRecordStore(file);  // a real store, schema and all
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { sqlite3_close(db_); }

 private:
  sqlite3* db_ = nullptr;
};

TEST(FailingStore, NeverChangesTheResultAndSaysWhyOnce) {
  TempFile file(Pages(2));
  const std::string dir = file.Dir();
  struct Case {
    std::string name, target, why, asUser;
  };
  const std::string locked = dir + "/locked.sqlite", corrupt = dir + "/corrupt.sqlite",
                    readOnly = dir + "/readonly.sqlite";
  std::ofstream(corrupt) << std::string(8192, 'x');
  OpenRecordStore(readOnly);
  chmod(readOnly.c_str(), 0644);
  chmod(dir.c_str(), 0755);
  WriteLock lock(locked);
  PgServer* pg = PgServer::Shared();
  ASSERT_NE(pg, nullptr) << PgServer::LastProblem();
  const std::string pgUrl = NewPgDatabase("stopped");
  const std::vector<Case> cases = {
      {"locked", locked, "database is locked", ""},
      {"corrupt", corrupt, "not a database", ""},
      {"read-only", readOnly, "", "nobody"},
      {"unreachable", "/proc/no/such/folder/runs.sqlite", "cannot make the folder", ""},
      {"stopped server", pgUrl, "", ""},
  };
  ASSERT_TRUE(pg->Stop());
  for (const Case& c : cases) {
    for (const bool required : {false, true}) {
      const std::string args = "flash " + file.Path() + " -p sim --record '" + c.target + "'" +
                               (required ? " --record-required" : "");
      const Outcome o =
          c.asUser.empty()
              ? RunUpdate(args, file)
              : RunUpdateAs(c.asUser, args, file);
      EXPECT_EQ(o.status, required ? 4 : 0) << c.name << "\n" << o.err;
      EXPECT_EQ(LastLine(o.out), "Flash Write OK  ") << c.name;
      const auto warning = o.err.find("the record was not kept (");
      EXPECT_NE(warning, std::string::npos) << c.name << "\n" << o.err;
      EXPECT_EQ(o.err.find("the record was not kept", warning + 1), std::string::npos)
          << "one line";
      EXPECT_NE(o.err.find(c.why, warning), std::string::npos) << c.name << "\n" << o.err;
    }
  }
  EXPECT_TRUE(pg->Restart());
  EXPECT_EQ(Records(pgUrl).size(), 0u);
  EXPECT_EQ(Records(readOnly).size(), 0u);
}

TEST(FailingStore, APasswordOnTheCommandLineStopsBeforeAnyDevice) {
  TempFile file(Pages(1));
  const std::string flash = file.Dir() + "/flash.bin";
  for (const std::string how : {"--record postgresql://line:s3cret@127.0.0.1:1/plenk",
                                "--record 'postgresql://127.0.0.1:1/plenk?password=s3cret'"}) {
    const Outcome o = RunUpdate("flash " + file.Path() + " -p sim:" + flash + " " + how, file);
    EXPECT_EQ(o.status, 64) << o.err;
    EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("~/.pgpass or PGPASSWORD"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(flash)) << "no device was touched";
  }
}

// ---- history ----------------------------------------------------------------------------------

class History : public ::testing::TestWithParam<StoreKind> {};

TEST_P(History, FiltersAndFormatsReadBack) {
  TempFile dir("");
  const std::string target = MakeStore(GetParam(), dir, "history");
  {
    auto store = OpenRecordStore(target);
    store->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 50));
    store->Keep(Sample("COM1", "S1", ShaA, 1, "2026-12-01T09:00:00.000Z", 20));
    store->Keep(Sample("COM2", "S2", ShaA, 0, "2026-12-02T08:00:00.000Z", 52));
    store->Keep(Sample("COM2", "S2, \"quoted\"", ShaB, 0, "2026-12-03T08:00:00.000Z", 40));
  }
  const std::string rec = " --record '" + target + "'";

  const Outcome table = RunUpdate("history" + rec, dir);
  EXPECT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::string head, newest;
  std::getline(lines, head);
  std::getline(lines, newest);
  for (const char* col : {"time (UTC)", "port", "serial", "file", "sha256", "result", "seconds"})
    EXPECT_NE(head.find(col), std::string::npos) << head;
  EXPECT_EQ(newest.rfind("2026-12-03 08:00:00  COM2", 0), 0u) << newest;
  EXPECT_NE(newest.find("b10000000000  Flash Write OK"), std::string::npos) << newest;

  const Outcome json = RunUpdate("history --json --serial S1" + rec, dir);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto runs = nlohmann::json::parse(json.out);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["started"], "2026-12-01T09:00:00.000Z");
  EXPECT_EQ(runs[0]["exit"], 1);
  EXPECT_EQ(runs[0]["result"], "Flash Write Error");
  EXPECT_EQ(runs[1]["usb_id"], "0403:6001");

  const Outcome csv = RunUpdate("history --csv --result ok --since 2026-12-02 --port COM2" + rec, dir);
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::istringstream csvLines(csv.out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(csvLines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  EXPECT_EQ(rows[0].rfind("id,started,", 0), 0u);
  EXPECT_NE(rows[1].find(",\"S2, \"\"quoted\"\"\","), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(",S2,"), std::string::npos) << rows[2];

  const Outcome sha = RunUpdate("history --json --sha256 B1" + rec, dir);
  EXPECT_EQ(nlohmann::json::parse(sha.out).size(), 1u) << sha.out << sha.err;

  const Outcome stats = RunUpdate("history --stats --json" + rec, dir);
  ASSERT_EQ(stats.status, 0) << stats.err;
  const auto firmware = nlohmann::json::parse(stats.out);
  ASSERT_EQ(firmware.size(), 2u);
  const auto& a = firmware[0]["sha256"] == ShaA ? firmware[0] : firmware[1];
  EXPECT_EQ(a["runs"], 3);
  EXPECT_EQ(a["ok"], 2);
  EXPECT_DOUBLE_EQ(a["median_seconds"].get<double>(), 50.0);

  const Outcome bad = RunUpdate("history --result maybe" + rec, dir);
  EXPECT_EQ(bad.status, 64);
}

INSTANTIATE_TEST_SUITE_P(Kinds, History,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Log files and JSON -----------------------------------------------------------------------

TEST(LogFiles, HaveAHeaderAndNeverOverwriteOrCollide) {
  TempFile file(Pages(2));
  const std::string logs = file.Dir() + "/logs";
  const std::string args = "flash -q " + file.Path() + " -p sim:" + file.Dir() + "/a.b -p sim:" +
                           file.Dir() + "/a_b -p /nonexistent/tty --no-record --log-dir " + logs;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RunUpdate(args, file).status, 2);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 6u) << "three ports, two runs, no file overwritten";
  const std::string sha = Sha256Hex(Pages(2));
  unsigned refused = 0;
  for (const auto& name : names) {
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
    const std::string text = ReadAll(logs + "/" + name);
    EXPECT_EQ(text.rfind("# plenk-update ", 0), 0u) << text;
    EXPECT_NE(text.find("\n# started 20"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# command plenk-update flash -q "), std::string::npos) << text;
    EXPECT_NE(text.find("\n# file " + file.Path() + ", "), std::string::npos) << text;
    EXPECT_NE(text.find("SHA-256 " + sha), std::string::npos) << text;
    if (text.find("\n# port /nonexistent/tty") != std::string::npos) {
      ++refused;
      EXPECT_NE(text.find("cannot open /nonexistent/tty: no such file"), std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find("Flash Write OK"), std::string::npos) << text;
      EXPECT_NE(text.find("simulated device"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(refused, 2u);
}

TEST(LogFiles, OneThatCannotBeWrittenIsSaid) {
  TempFile file(Pages(1));
  const std::string logs = file.Dir() + "/logs";
  std::filesystem::create_directories(logs);
  chmod(logs.c_str(), 0555);
  chmod(file.Dir().c_str(), 0755);
  const Outcome o = RunUpdateAs(
      "nobody", "flash -q " + file.Path() + " -p sim --no-record --log-dir " + logs, file);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("sim: cannot write its log " + logs + "/"), std::string::npos) << o.err;
}

TEST(JsonRecord, NamesTheRecordOrWhyNone) {
  TempFile file(Pages(1));
  const std::string db = file.Dir() + "/runs.sqlite", corrupt = file.Dir() + "/corrupt";
  std::ofstream(corrupt) << std::string(4096, 'x');
  const Outcome kept = RunUpdate("flash --json " + file.Path() + " -p sim --record " + db, file);
  const auto j = nlohmann::json::parse(kept.out);
  ASSERT_TRUE(j["record"]["id"].is_string()) << kept.out;
  EXPECT_EQ(j["record"]["id"], Records(db).at(0).id);
  const Outcome lost = RunUpdate("flash --json " + file.Path() + " -p sim --record " + corrupt, file);
  const auto k = nlohmann::json::parse(lost.out);
  EXPECT_TRUE(k["record"]["id"].is_null());
  EXPECT_NE(k["record"]["not_kept"].get<std::string>().find("not a database"), std::string::npos);
  const Outcome off = RunUpdate("flash --json " + file.Path() + " -p sim --no-record", file);
  EXPECT_EQ(nlohmann::json::parse(off.out)["record"]["not_kept"], "records are off");
}

TEST(DefaultPlace, FollowsXdgStateHomeAndIsTheOwnersAlone) {
  TempFile file(Pages(1));
  const std::string state = file.Dir() + "/state";
  const std::string cmd = "env XDG_STATE_HOME=" + state + " " + std::string(UpdateExe) +
                          " flash -q " + file.Path() + " -p sim >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string db = state + "/plenk-update/runs.sqlite";
  ASSERT_EQ(Records(db).size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "not readable by others";
  ASSERT_EQ(stat((state + "/plenk-update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const std::string viaEnv = "env XDG_STATE_HOME=" + state + " PLENK_RECORD=" + file.Dir() +
                             "/env.sqlite " + UpdateExe + " flash -q " + file.Path() +
                             " -p sim >/dev/null 2>&1";
  ASSERT_EQ(std::system(viaEnv.c_str()), 0);
  EXPECT_EQ(Records(file.Dir() + "/env.sqlite").size(), 1u);
  EXPECT_EQ(Records(db).size(), 1u) << "PLENK_RECORD takes the place of the default";
}

}  // namespace
}  // namespace plenk::test
