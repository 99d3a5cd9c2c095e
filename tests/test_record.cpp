// Every run on record: the stores (SQLite and a throwaway PostgreSQL server) kept and read
// back, an older schema migrated, the command line's record of each outcome, many commands at
// once, stores that fail without costing the run, history, log files and the JSON field.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "CliRig.h"
#include "PgRig.h"
#include "SimRig.h"
#include "image/Sha256.h"
#include "record/RunRecord.h"
#include "record/SqlDb.h"
#include "record/Spool.h"
#include "cli/Recording.h"

namespace plenk::test {
namespace {

std::string Pages(unsigned count) { return HexLines(0, 64 * count, 0x10) + EndRecord() + "\r\n"; }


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
  if (!pg) chmod(target.c_str(), 0600);

  auto store = OpenRecordStore(target);
  EXPECT_EQ(store->SchemaVersion(), RecordSchemaVersion);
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

// A word for the shell, whatever it holds.
std::string Quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Every form libpq takes a password in, and texts libpq cannot read at all (an upper-case
// keyword, a scheme in capitals): each refused, the secret never repeated.
const std::vector<std::string> SecretTargets = {
    "postgresql://line:S3CRET@db.lab/plenk",
    "postgres://line:S3CRET@db.lab:5432/plenk",
    "postgresql://line:S3CRET@[::1]:5432,db2.lab/plenk",
    "postgresql://db.lab/plenk?user=line&password=S3CRET",
    "postgresql://pw@/plenk?host=/tmp&pass%77ord=S3CRET",
    "postgresql://pw@/plenk?host=/tmp&PASSWORD=S3CRET",
    "postgresql:///plenk?sslpassword=S3CRET",
    "POSTGRESQL://line:S3CRET@db.lab/plenk",
    "host=db.lab password=S3CRET",
    "dbname=plenk host=/tmp user=pw password = S3CRET",
    "  dbname=plenk\tpassword='S3 CRET'",
    "PASSWORD=S3CRET host=db.lab",
    "host=db.lab Password=S3CRET",
    "dbname='host=db.lab password=S3CRET'",
    "dbname=postgresql://line:S3CRET@db.lab/plenk",
    "host=db.lab password=S3CRET' dbname=x",
    "mysql://line:S3CRET@db.lab/plenk",
    // libpq keeps the last of a repeated keyword: an empty one after the secret hides it.
    "postgresql://line:S3CRET@/plenk?host=/tmp&password=",
    "postgresql://line@/plenk?host=/tmp&password=S3CRET&password=",
    "host=/tmp dbname=plenk password=S3CRET password=''",
    "host=/tmp sslpassword=S3CRET sslpassword=",
    "dbname=postgresql://line:S3CRET@/plenk host=/tmp dbname=plenk",
    "postgresql://line:S3CRET%40x@db.lab/plenk",
};

TEST(RecordTarget, EveryPasswordFormLibpqTakesIsRefusedAndNeverShown) {
  for (const std::string& target : SecretTargets) {
    const std::string why = RefusedRecordTarget(target);
    EXPECT_FALSE(why.empty()) << target;
    EXPECT_EQ(why.find("S3"), std::string::npos) << why;
    EXPECT_EQ(ShownRecordTarget(target).find("S3"), std::string::npos)
        << ShownRecordTarget(target);
    try {
      OpenRecordStore(target);
      ADD_FAILURE() << target << " was opened";
    } catch (const RecordError& e) {
      EXPECT_EQ(std::string(e.what()).find("S3"), std::string::npos) << e.what();
    }
  }
  for (const std::string fine :
       {"postgresql://line@db.lab/plenk", "postgresql://line@db.lab:5432/plenk",
        "postgres://line@[::1]:5432/plenk", "host=db.lab dbname=plenk user=line",
        "dbname = plenk", "runs.sqlite", "./a=b.sqlite", "/var/lib/plenk/runs.sqlite"}) {
    EXPECT_EQ(RefusedRecordTarget(fine), "") << fine;
    EXPECT_EQ(ShownRecordTarget(fine), fine);
  }
  for (const std::string bad : {"", "-", "a=b.sqlite"}) EXPECT_NE(RefusedRecordTarget(bad), "") << bad;
}

// One test per form: each runs the program five times, which under the sanitizers on a busy
// machine is more than one test's time allows for the whole table.
class PasswordForm : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PasswordForm, StopsBeforeAnyDeviceAndHistory) {
  const std::string& target = SecretTargets.at(GetParam());
  TempFile file(Pages(1));
  const std::string flash = file.Dir() + "/flash.bin";
  for (const std::string& how :
       {"flash " + file.Path() + " -p sim:" + flash + " --record " + Quoted(target),
        "--record=" + Quoted(target) + " verify " + file.Path() + " -p sim:" + flash,
        "env PLENK_RECORD=" + Quoted(target) + " " + UpdateExe + " flash --json " +
            file.Path() + " -p sim:" + flash,
        "history --record " + Quoted(target),
        "env PLENK_RECORD=" + Quoted(target) + " " + UpdateExe + " history --json"}) {
    const Outcome o = RunUpdate(how.rfind("env ", 0) == 0 ? "--version >/dev/null; " + how : how, file);
    EXPECT_EQ(o.status, 64) << how << "\n" << o.err;
    EXPECT_EQ(o.err.find("S3"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("S3"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("refused"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(flash)) << "no device was touched: " << how;
  }
}

INSTANTIATE_TEST_SUITE_P(FailingStore, PasswordForm,
                         ::testing::Range<std::size_t>(0, SecretTargets.size()));

// ---- The command line's records -------------------------------------------------------------

std::vector<RunRecord> Records(const std::string& target, HistoryFilter f = {}) {
  f.limit = 0;
  return OpenRecordStoreToRead(target)->Find(f);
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
  const std::string logs = file.Dir() + "/logs";
  Background run("flash --json " + file.Path() + " -p " + sim.Path() + " --record " + db +
                     " --log-dir " + logs,
                 file, "run");
  ASSERT_TRUE(AppearsIn(events, "\nwrite 1\n", 60)) << ReadAll(events);  // into the pages
  kill(run.Pid(), SIGINT);
  const Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.err;
  const auto runs = Records(db);
  ASSERT_EQ(runs.size(), 1u) << o.err;
  EXPECT_EQ(runs[0].signal, SIGINT);
  EXPECT_EQ(runs[0].exitStatus, 130);
  // The result line the log ended with, in the record, the JSON and the log file alike; the
  // interruption is said by the signal, the exit status and "interrupted".
  EXPECT_EQ(runs[0].result, "Flash Write Error");
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["result"], runs[0].result);
  EXPECT_EQ(j["exit"], 130);
  EXPECT_EQ(j["interrupted"], true);
  EXPECT_EQ(j["problem"], runs[0].problem);
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    const std::string log = ReadAll(e.path());
    EXPECT_NE(log.find("\n" + runs[0].result + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(runs[0].problem), std::string::npos) << log;
  }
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

// Each command's record says which command it was (read also the file it wrote), and the
// statistics count each kind apart.
TEST(Recorded, EachCommandAsItselfAndStatsPerKind) {
  TempFile file(Pages(2));
  const std::string db = file.Dir() + "/runs.sqlite", out = file.Dir() + "/back.hex";
  const std::string dev = " -p sim:" + file.Dir() + "/dev.bin --record " + db;
  struct Case {
    std::string args, command, file;
  };
  const std::vector<Case> cases = {
      {"flash -q " + file.Path() + dev, "flash", file.Path()},
      {"flash -q --dry-run " + file.Path() + dev, "dry run", file.Path()},
      {"verify -q " + file.Path() + dev, "verify", file.Path()},
      {"read -q " + out + dev, "read", out},
      {"erase -q" + dev, "erase", ""},
      {"flash -q " + file.Path() + " -p /nonexistent/tty --record " + db, "flash", file.Path()},
  };
  for (const Case& c : cases) {
    const Outcome o = RunUpdate(c.args, file);
    EXPECT_EQ(o.err.find("not kept"), std::string::npos) << c.args << "\n" << o.err;
  }
  auto runs = Records(db);
  ASSERT_EQ(runs.size(), cases.size());
  std::reverse(runs.begin(), runs.end());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runs[i].command, cases[i].command) << cases[i].args;
    EXPECT_EQ(runs[i].file, cases[i].file) << cases[i].args;
  }
  // A read's record names what it wrote, as a flash's names the file it wrote.
  const std::string written = ReadAll(out);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(runs[3].fileSize, static_cast<std::int64_t>(written.size()));
  EXPECT_EQ(runs[3].sha256, Sha256Hex(written));
  // A port that did not open stays with its command and firmware, in a column of its own: not
  // among the runs whose share was OK.
  const Outcome stats = RunUpdate("history --stats --json --record " + db, file);
  ASSERT_EQ(stats.status, 0) << stats.err;
  std::map<std::string, int> perKind, notOpened;
  for (const auto& row : nlohmann::json::parse(stats.out)) {
    perKind[row["command"]] += row["runs"].get<int>();
    notOpened[row["command"]] += row["port_did_not_open"].get<int>();
    if (row["command"] == "flash") {
      EXPECT_EQ(row["sha256"], Sha256Hex(ReadAll(file.Path())));
      EXPECT_EQ(row["ok_share"], 1.0) << "the port that did not open is no failed flash";
    }
    if (row["command"] == "read") {
      EXPECT_EQ(row["sha256"], Sha256Hex(written));
    }
  }
  EXPECT_EQ(perKind, (std::map<std::string, int>{{"flash", 1}, {"dry run", 1}, {"verify", 1},
                                                  {"read", 1}, {"erase", 1}}));
  EXPECT_EQ(notOpened, (std::map<std::string, int>{{"flash", 1}, {"dry run", 0}, {"verify", 0},
                                                    {"read", 0}, {"erase", 0}}));
  const Outcome csv = RunUpdate("history --stats --csv --record " + db, file);
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
            "command,sha256,file,runs,ok,ok_share,median_seconds,port_did_not_open");
}

// XDG_STATE_HOME for this test and the commands it starts: a spool of its own.
class StateHome {
 public:
  explicit StateHome(const std::string& dir) {
    const char* old = std::getenv("XDG_STATE_HOME");
    if (old != nullptr) old_ = old;
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
  }
  ~StateHome() {
    if (old_)
      setenv("XDG_STATE_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
  }

 private:
  std::optional<std::string> old_;
};

// The same run through standard output, --json, history and the log file: one result, one
// problem text, and the JSON's exit is the status the process ends with.
TEST(OneStory, EveryOutputSaysTheSame) {
  TempFile file(Pages(3));
  const std::string db = file.Dir() + "/runs.sqlite", logs = file.Dir() + "/logs";
  std::string damaged = Pages(3);
  damaged.replace(damaged.find(":10"), 3, ":1X");
  std::ofstream(file.Dir() + "/damaged.hex") << damaged;
  struct Case {
    std::string name, args;
    int status;
  };
  const std::vector<Case> cases = {
      {"verify error", "verify " + file.Path() + " -p sim", 1},
      {"refused file", "flash " + file.Dir() + "/damaged.hex -p sim", 3},
      {"missing file", "flash " + file.Dir() + "/missing.hex -p sim", 3},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(logs);
    const Outcome plain = RunUpdate(c.args + " --no-record", file);
    const Outcome json = RunUpdate(c.args + " --json --log-dir " + logs + " --record " + db, file);
    ASSERT_EQ(json.status, c.status) << c.name << json.err;
    EXPECT_EQ(plain.status, c.status);
    const auto j = nlohmann::json::parse(json.out);
    const auto h = Records(db, {}).at(0);
    EXPECT_EQ(j["exit"], c.status) << c.name;
    EXPECT_EQ(h.exitStatus, c.status) << c.name;
    EXPECT_EQ(j["result"], h.result) << c.name;
    EXPECT_EQ(LastLine(plain.out), h.result) << c.name;
    EXPECT_EQ(j["problem"], h.problem) << c.name;
    EXPECT_FALSE(h.problem.empty()) << c.name;
    EXPECT_NE(plain.err.find(h.problem), std::string::npos) << c.name << "\n" << plain.err;
    if (std::filesystem::exists(logs)) {
      for (const auto& e : std::filesystem::directory_iterator(logs))
        EXPECT_NE(ReadAll(e.path()).find(h.problem), std::string::npos) << c.name;
    }
  }
  // An OK run whose record could not be kept, with --record-required: the process ends 4, and
  // so says its JSON.
  const std::string corrupt = file.Dir() + "/corrupt.sqlite";
  std::ofstream(corrupt) << std::string(4096, 'x');
  chmod(corrupt.c_str(), 0600);
  const StateHome state(file.Dir() + "/state");
  const Outcome lost =
      RunUpdate("flash --json " + file.Path() + " -p sim --record-required --record " + corrupt, file);
  EXPECT_EQ(lost.status, 4) << lost.err;
  const auto k = nlohmann::json::parse(lost.out);
  EXPECT_EQ(k["exit"], 4);
  EXPECT_EQ(k["result"], "Flash Write OK  ");
}

class ManyAtOnce : public ::testing::TestWithParam<StoreKind> {};

// A line's first day: sixteen commands of two ports each start at once on a store that does
// not exist yet (no schema, no file). Each record is kept or, when the store is too busy for
// the bound, spooled and added by the history that follows: all 32 arrive, each once.
TEST_P(ManyAtOnce, SixteenFirstCommandsLoseNoRecord) {
  TempFile file(Pages(4));
  const std::string target = MakeStore(GetParam(), file, "sixteen");
  const StateHome state(file.Dir() + "/state");
  const std::string env;
  std::vector<std::unique_ptr<Background>> runs;
  for (int i = 0; i < 16; ++i)
    runs.push_back(std::make_unique<Background>(
        env + "flash -q " + file.Path() + " -p sim -p sim:" + file.Dir() + "/s" +
            std::to_string(i) + ".bin --record '" + target + "' --record-required",
        file, "run" + std::to_string(i)));
  for (auto& r : runs) {
    const Outcome o = r->Wait();
    if (o.status != 0) {
      EXPECT_EQ(o.status, 4) << o.err;
      EXPECT_NE(o.err.find("it waits in "), std::string::npos) << o.err;
    }
    EXPECT_EQ(o.err.find("already exists"), std::string::npos) << o.err;
  }
  const Outcome history = RunUpdate(env + "history -n 0 --json --record '" + target + "'", file);
  ASSERT_EQ(history.status, 0) << history.err;
  EXPECT_EQ(history.err.find("wait in the spool"), std::string::npos) << history.err;
  const auto records = Records(target);
  EXPECT_EQ(records.size(), 32u);
  std::set<std::string> ids, runsSeen;
  auto store = OpenRecordStoreToRead(target);
  for (const auto& r : records) {
    ids.insert(r.id);
    runsSeen.insert(r.started + r.port + r.options);
    EXPECT_EQ(store->Pages(r.id).size(), 4u) << r.id;
  }
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(runsSeen.size(), 32u) << "no record twice";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ManyAtOnce,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The roles as docs/production-line.md grants them, word for word: a bench that records, a reader that
// reads, neither owning anything.
TEST(Grants, TheDocumentedGrantsAreEnough) {
  TempFile file(Pages(1));
  const std::string admin = NewPgDatabase("granted");
  ASSERT_FALSE(admin.empty());
  OpenRecordStore(admin);  // the first run, by the database's owner, makes the tables
  const std::string bench = "bench_" + std::to_string(getpid()),
                    reader = "reader_" + std::to_string(getpid());
  const std::string sql = "CREATE ROLE " + bench + " LOGIN; CREATE ROLE " + reader + " LOGIN; " +
                          "GRANT INSERT, SELECT ON runs, pages TO " + bench + "; " +
                          "GRANT SELECT ON runs, pages, schema_version TO " + reader + ", " + bench + ";";
  ASSERT_EQ(std::system(("psql " + Quoted(admin) + " -q -v ON_ERROR_STOP=1 -c " + Quoted(sql) + " >/dev/null").c_str()), 0);
  const auto as = [&](const std::string& role) {
    return admin.substr(0, admin.find("&user=")) + "&user=" + role;
  };
  const StateHome state(file.Dir() + "/state");
  const Outcome kept = RunUpdate("flash -q " + file.Path() + " -p sim -p sim:" + file.Dir() +
                                     "/b.bin --record-required --record " + Quoted(as(bench)), file);
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.err.find("not kept"), std::string::npos) << kept.err;
  const Outcome read = RunUpdate("history --json --record " + Quoted(as(reader)), file);
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(nlohmann::json::parse(read.out).size(), 2u) << read.out;
  const Outcome pages = RunUpdate("history --json --pages --record " + Quoted(as(reader)), file);
  EXPECT_EQ(pages.status, 0) << pages.err;
  // The reader may not write: its record is refused and waits, nothing else changes.
  const Outcome refused = RunUpdate("flash -q " + file.Path() + " -p sim --record " + Quoted(as(reader)), file);
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.err.find("permission denied"), std::string::npos) << refused.err;
  EXPECT_EQ(Records(admin).size(), 2u);
}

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

// A store away for three commands of two ports each, then back: the six records wait in the
// spool (the owner's alone), history says so, and the next command adds them, each once.
TEST(Spool, AStoreAwayForThreeCommandsLosesNoRecord) {
  TempFile file(Pages(2));
  const std::string state = file.Dir() + "/state";
  const StateHome home(state);
  const std::string env;
  PgServer* pg = PgServer::Shared();
  ASSERT_NE(pg, nullptr) << PgServer::LastProblem();
  const std::string pgUrl = NewPgDatabase("spooled");
  const std::string locked = file.Dir() + "/locked.sqlite";
  struct Case {
    std::string target;
    bool viaHistory;  // the history brings them in, not a command
  };
  for (const Case& c : {Case{pgUrl, false}, Case{locked, true}}) {
    std::unique_ptr<WriteLock> lock;
    if (c.target == pgUrl) {
      OpenRecordStore(pgUrl);
      ASSERT_TRUE(pg->Stop());
    } else {
      lock = std::make_unique<WriteLock>(locked);
    }
    for (int i = 0; i < 3; ++i) {
      const Outcome o = RunUpdate(env + "flash --json " + file.Path() + " -p sim -p sim:" + file.Dir() +
                                      "/b.bin --record '" + c.target + "'", file);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.err.find("for the next command or history that reaches the store"), std::string::npos) << o.err;
      std::istringstream lines(o.out);
      std::string line;
      while (std::getline(lines, line)) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_TRUE(j["record"]["id"].is_null());
        EXPECT_EQ(j["record"]["spooled"].get<std::string>().rfind(state + "/plenk-update/spool/", 0), 0u) << line;
      }
    }
    struct stat st {};
    ASSERT_EQ(stat((state + "/plenk-update/spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the spool is its owner's alone";
    if (c.target == pgUrl) {
      const Outcome waiting = RunUpdate(env + "history --record '" + c.target + "'", file);
      EXPECT_NE(waiting.err.find("6 records wait in the spool"), std::string::npos) << waiting.err;
      ASSERT_TRUE(pg->Restart());
    } else {
      lock.reset();
    }
    if (c.viaHistory) {
      const Outcome h = RunUpdate(env + "history -n 0 --json --record '" + c.target + "'", file);
      EXPECT_EQ(h.status, 0) << h.err;
      EXPECT_EQ(h.err, "");
      EXPECT_EQ(nlohmann::json::parse(h.out).size(), 6u);
    } else {
      const Outcome o = RunUpdate(env + "flash -q " + file.Path() + " -p sim --record '" + c.target + "'", file);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err.find("not kept"), std::string::npos) << o.err;
    }
    // Once more: nothing left to add twice.
    RunUpdate(env + "history --record '" + c.target + "'", file);
    const auto runs = Records(c.target);
    EXPECT_EQ(runs.size(), c.viaHistory ? 6u : 7u);
    std::set<std::string> distinct;
    for (const auto& r : runs) {
      distinct.insert(r.started + r.port);
      EXPECT_EQ(OpenRecordStoreToRead(c.target)->Pages(r.id).size(), 2u);
    }
    EXPECT_EQ(distinct.size(), runs.size()) << "each record once";
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(state + "/plenk-update/spool", ec));
}

// The spool's edges, each a way to lose or double a record: one kept already is not added a
// second time; the bound holds at exactly its limit; an entry under one store's name that
// says it is another's is never added to the first.
TEST(Spool, ItsEdgesLoseAndDoubleNothing) {
  TempFile file(Pages(1));
  const StateHome state(file.Dir() + "/state");
  const std::string a = file.Dir() + "/a.sqlite", b = file.Dir() + "/b.sqlite";
  RunRecord r;
  r.started = r.ended = "2026-12-18T12:00:00.000Z";
  r.command = "flash";
  r.port = "sim";
  r.file = "fw.hex";
  r.result = "Flash Write OK  ";
  {
    auto store = OpenRecordStore(a);
    store->Keep(r);
    ASSERT_FALSE(SpoolRecord(a, r).empty());
    EXPECT_EQ(DrainSpool(a, *store, std::chrono::steady_clock::now() + std::chrono::seconds(3)), 1u);
  }
  EXPECT_EQ(Records(a).size(), 1u) << "a record kept already was added again";
  EXPECT_TRUE(SpooledFor(a).empty());

  // Under b's name, a's record: never added to b.
  const std::string forA = SpoolRecord(a, r), forB = SpoolRecord(b, r);
  std::filesystem::remove(forB);
  const std::string bName = std::filesystem::path(forB).filename().string();
  const std::string aName = std::filesystem::path(forA).filename().string();
  const std::string disguised =
      (std::filesystem::path(forB).parent_path() / (bName.substr(0, bName.find('-')) + aName.substr(aName.find('-')))).string();
  std::filesystem::rename(forA, disguised);
  {
    auto store = OpenRecordStore(b);
    DrainSpool(b, *store, std::chrono::steady_clock::now() + std::chrono::seconds(3));
  }
  EXPECT_TRUE(Records(b).empty()) << "another store's record was added";
  std::filesystem::remove(disguised);

  // The bound: its last record is kept, the one past it is said as not kept.
  const std::string c = file.Dir() + "/c.sqlite";
  std::size_t spooled = 0;
  for (;; ++spooled) {
    try {
      SpoolRecord(c, r);
    } catch (const RecordError& e) {
      EXPECT_NE(std::string(e.what()).find("the spool holds " + std::to_string(spooled) + " records"),
                std::string::npos)
          << e.what();
      break;
    }
    ASSERT_LT(spooled, 5000u) << "the spool has no bound";
  }
  EXPECT_EQ(spooled, 1000u);
  EXPECT_EQ(SpooledFor(c).size(), 1000u);
}

// A record spooled for a relative name waits for the file that name meant where the command
// ran, not for a file of that name wherever the next command runs.
TEST(Spool, ARecordGoesOnlyIntoItsOwnStore) {
  TempFile file(Pages(1));
  const StateHome state(file.Dir() + "/state");
  for (const char* d : {"/a", "/b"}) std::filesystem::create_directories(file.Dir() + d);
  std::filesystem::create_symlink("nothere.sqlite", file.Dir() + "/a/runs.sqlite");
  const auto in = [&](const char* d, const std::string& args) {
    return RunUpdate("--version >/dev/null; cd " + file.Dir() + d + " && " + UpdateExe + " " + args, file);
  };
  const Outcome spooled = in("/a", "flash -q " + file.Path() + " -p sim --record runs.sqlite");
  EXPECT_NE(spooled.err.find("it waits in"), std::string::npos) << spooled.err;
  EXPECT_EQ(in("/b", "flash -q --dry-run " + file.Path() + " -p sim --record runs.sqlite").status, 0);
  const auto other = Records(file.Dir() + "/b/runs.sqlite");
  ASSERT_EQ(other.size(), 1u) << "only b's own dry run";
  EXPECT_EQ(other[0].command, "dry run");
  std::filesystem::remove(file.Dir() + "/a/runs.sqlite");
  const Outcome back = in("/a", "history --json --record runs.sqlite");
  EXPECT_EQ(back.status, 4) << "no store made by history: " << back.err;
  EXPECT_NE(back.err.find("1 record waits"), std::string::npos) << back.err;
  // Said once, and as it is: history makes no store, so it is not what will add the record.
  EXPECT_NE(back.err.find("there is no store at"), std::string::npos) << back.err;
  EXPECT_EQ(back.err.find("history that reaches"), std::string::npos) << back.err;
  EXPECT_EQ(std::count(back.err.begin(), back.err.end(), '\n'), 1) << back.err;
  EXPECT_EQ(in("/a", "flash -q --dry-run " + file.Path() + " -p sim --record runs.sqlite").status, 0);
  EXPECT_EQ(Records(file.Dir() + "/a/runs.sqlite").size(), 2u) << "the flash arrived where it belongs";
}

// Names SQLite would read as a URI or a special are file names like any other.
TEST(FailingStore, StoreNamesAreFileNames) {
  TempFile file(Pages(1));
  for (const std::string name : {"file:u2.sqlite?mode=memory", ":memory:", "file:x.sqlite"}) {
    const Outcome o = RunUpdate("--version >/dev/null; cd " + file.Dir() + " && " + UpdateExe +
                                    " flash -q " + file.Path() + " -p sim --record " + Quoted(name), file);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("not kept"), std::string::npos) << name << "\n" << o.err;
    EXPECT_EQ(Records(file.Dir() + "/" + name).size(), 1u) << name;
  }
}

// The command line a record and a log header keep is one line, and pasted back into a shell
// it gives the words it was given.
TEST(Recorded, TheCommandLineIsOneLineAShellReadsBack) {
  TempFile dir("");
  const std::vector<std::string> words = {"flash", "semi;colon,.hex", "new\nline", "tab\there",
                                          "esc\x1b[31m", "quote'\"", "back\\slash", "$HOME",
                                          "*", "", "st\xff", "-p", "sim:a b"};
  const std::string text = CommandText(words);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  const std::string script = dir.Dir() + "/back.sh";
  std::ofstream(script) << "set -- " << text.substr(text.find(' ') + 1) << "\nprintf '%s\\0' \"$@\"\n";
  const std::string out = dir.Dir() + "/words";
  ASSERT_EQ(std::system(("bash " + script + " > " + out).c_str()), 0) << text;
  std::vector<std::string> back;
  const std::string all = ReadAll(out);
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\0', at);
    back.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(back, words) << text;
}

TEST(FailingStore, NeverChangesTheResultAndSaysWhyOnce) {
  TempFile file(Pages(2));
  const std::string dir = file.Dir();
  struct Case {
    std::string name, target, why, asUser;
  };
  const std::string locked = dir + "/locked.sqlite", corrupt = dir + "/corrupt.sqlite",
                    readOnly = dir + "/readonly.sqlite";
  std::ofstream(corrupt) << std::string(8192, 'x');
  chmod(corrupt.c_str(), 0600);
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

// ---- Whose file, who reads -------------------------------------------------------------------

// The program as another user can start it: the build may lie in a folder only its owner
// reaches, so a copy goes into a folder of its own that everyone may enter.
const std::string& ProgramForOthers() {
  static const std::string path = [] {
    const std::string dir = "/tmp/plenk-test-bin-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0755);
    std::filesystem::copy_file(UpdateExe, dir + "/plenk-update",
                               std::filesystem::copy_options::overwrite_existing);
    chmod((dir + "/plenk-update").c_str(), 0755);
    static struct Cleanup {
      std::string dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{dir};
    return dir + "/plenk-update";
  }();
  return path;
}

uid_t Nobody() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

TEST(ForeignStore, ALinkAnotherUsersFileOrOneOpenToOthersIsNeverWritten) {
  TempFile file(Pages(1));
  const std::string dir = file.Dir();
  const std::string victim = dir + "/else.txt";
  std::ofstream(victim) << "someone else's text\n";
  chmod(victim.c_str(), 0644);
  ASSERT_EQ(chown(victim.c_str(), Nobody(), Nobody()), 0);
  const std::string theirs = dir + "/theirs.sqlite", open = dir + "/open.sqlite";
  OpenRecordStore(theirs);
  ASSERT_EQ(chown(theirs.c_str(), Nobody(), Nobody()), 0);
  OpenRecordStore(open);
  chmod(open.c_str(), 0640);
  std::filesystem::create_symlink(victim, dir + "/link.sqlite");
  std::filesystem::create_symlink(dir + "/nowhere.sqlite", dir + "/dangling.sqlite");
  std::filesystem::create_directories(dir + "/folder.sqlite");
  // Ours and 0600, but with a -wal someone else planted beside it, or a second name.
  const std::string planted = dir + "/planted.sqlite", linked = dir + "/linked.sqlite";
  OpenRecordStore(planted);
  std::ofstream(planted + "-wal") << "G";
  chmod((planted + "-wal").c_str(), 0666);
  ASSERT_EQ(chown((planted + "-wal").c_str(), Nobody(), Nobody()), 0);
  OpenRecordStore(linked);
  ASSERT_EQ(link(linked.c_str(), (dir + "/second-name").c_str()), 0);
  const std::string theirsBefore = ReadAll(theirs);
  struct Case {
    std::string target, why;
  };
  for (const Case& c : std::vector<Case>{{dir + "/link.sqlite", "is a symbolic link"},
                                         {dir + "/dangling.sqlite", "is a symbolic link"},
                                         {theirs, "belongs to another user"},
                                         {open, "is open to others (mode 0640)"},
                                         {dir + "/folder.sqlite", "is not a plain file"},
                                         {linked, "has another name (a hard link)"},
                                         {planted, "-wal is not a plain file of this user's alone"}}) {
    const Outcome o = RunUpdate("flash -q " + file.Path() + " -p sim --record " + c.target, file);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("the record was not kept (" + c.target + "): " + c.target +
                         (c.why[0] == '-' ? "" : " ") + c.why),
              std::string::npos)
        << o.err;
  }
  EXPECT_EQ(ReadAll(planted + "-wal"), "G") << "nothing written into the planted log";
  EXPECT_EQ(ReadAll(victim), "someone else's text\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere.sqlite"));
  EXPECT_EQ(ReadAll(theirs), theirsBefore);
  EXPECT_EQ(Records(open).size(), 0u) << "read back by its owner, nothing was added";
}

// A link in the folders above the store (a home on another disk) is the user's own: records
// are kept and read through it; only the store's own name may not be a link.
TEST(ForeignStore, ALinkedFolderAboveTheStoreIsFine) {
  TempFile file(Pages(1));
  std::filesystem::create_directories(file.Dir() + "/real");
  std::filesystem::create_symlink(file.Dir() + "/real", file.Dir() + "/home");
  const std::string db = file.Dir() + "/home/state/runs.sqlite";
  const Outcome o = RunUpdate("flash -q " + file.Path() + " -p sim --record " + db, file);
  EXPECT_EQ(o.err.find("not kept"), std::string::npos) << o.err;
  EXPECT_EQ(Records(db).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(file.Dir() + "/real/state/runs.sqlite"));
  const Outcome h = RunUpdate("history --json --record " + db, file);
  EXPECT_EQ(h.status, 0) << h.err;
}

TEST(ForeignStore, HistoryReadsAnyStoreItsUserCanRead) {
  TempFile dir("");
  chmod(dir.Dir().c_str(), 0755);
  // Another user's store, readable: in a folder nobody may write, and in one of 0555.
  const std::string shared = dir.Dir() + "/shared.sqlite";
  const std::string lockedDir = dir.Dir() + "/ro";
  std::filesystem::create_directories(lockedDir);
  const std::string inReadOnly = lockedDir + "/runs.sqlite";
  for (const auto& target : {shared, inReadOnly}) {
    auto store = OpenRecordStore(target);
    store->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 50));
    store->Keep(Sample("COM2", "S2", ShaB, 1, "2026-12-02T08:00:00.000Z", 20));
  }
  chmod(shared.c_str(), 0644);
  chmod(inReadOnly.c_str(), 0444);
  chmod(lockedDir.c_str(), 0555);
  const std::string sharedBefore = ReadAll(shared);
  for (const auto& target : {shared, inReadOnly}) {
    for (const std::string& how : {std::string("runuser -u nobody -- ") + ProgramForOthers(),
                                   std::string(UpdateExe)}) {
      const Outcome o =
          RunUpdate("--version >/dev/null; " + how + " history --json --record " + target, dir);
      ASSERT_EQ(o.status, 0) << how << " " << target << "\n" << o.err;
      const auto runs = nlohmann::json::parse(o.out);
      ASSERT_EQ(runs.size(), 2u) << o.out;
      EXPECT_EQ(runs[0]["serial"], "S2");
    }
  }
  EXPECT_EQ(ReadAll(shared), sharedBefore) << "reading changed nothing";
  chmod(lockedDir.c_str(), 0755);
}

TEST(HistoryArguments, AreCheckedAndAMissingStoreIsSaidNotMade) {
  TempFile dir("");
  const std::string db = dir.Dir() + "/runs.sqlite";
  OpenRecordStore(db)->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 50));
  for (const std::string bad :
       {"--since 2026-13-45", "--since 2026-12-16T99:99", "--since 2026-02-30",
        "--since 2026-12-16T24:00", "--since 2026-12-16T08:00:61", "--since 2026-1-5",
        "--since 999999999999d", "--record ''", "--record -", "--result maybe", "--stats -n 5",
        "--id abc", "--id 1e3", "--id -1", "--id 0x10", "--id ' 1'", "--id 99999999999999999999",
        "--id 0", "--id ''"}) {
    const Outcome o = RunUpdate("history " + bad + (bad.rfind("--record", 0) == 0 ? "" : " --record " + db), dir);
    EXPECT_EQ(o.status, 64) << bad << "\n" << o.out << o.err;
    EXPECT_EQ(o.out, "") << bad;
  }
  for (const std::string good : {"--since 2024-02-29", "--since 2026-12-01T08:00",
                                 "--since '2026-12-01 08:00:00.000Z'", "--since 30d",
                                 "--stats -n 0"}) {
    const Outcome o = RunUpdate("history " + good + " --record " + db, dir);
    EXPECT_EQ(o.status, 0) << good << "\n" << o.err;
  }
  for (const std::string run : {"flash", "verify"}) {
    for (const std::string target : {"''", "-"}) {
      const Outcome o = RunUpdate(run + " " + dir.Dir() + "/x.hex -p sim:" + dir.Dir() +
                                      "/flash.bin --record " + target, dir);
      EXPECT_EQ(o.status, 64) << o.err;
      EXPECT_FALSE(std::filesystem::exists(dir.Dir() + "/flash.bin"));
      EXPECT_FALSE(std::filesystem::exists(dir.Dir() + "/-"));
    }
  }

  const Outcome missing = RunUpdate("history --record " + dir.Dir() + "/typo/x.db", dir);
  EXPECT_EQ(missing.status, 4);
  EXPECT_NE(missing.err.find("there is no store at " + dir.Dir() + "/typo/x.db"), std::string::npos)
      << missing.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Dir() + "/typo")) << "nothing was made";
  // Said with the name as given, and a folder as what it is.
  std::filesystem::create_directories(dir.Dir() + "/folder.db");
  struct Unreadable {
    std::string given, said;
  };
  for (const Unreadable& u : std::vector<Unreadable>{
           {"././typo/x.db", "there is no store at ././typo/x.db"},
           {"folder.db", "cannot read the records in folder.db: it is a folder, not a store"},
           {dir.Dir() + "/folder.db", "it is a folder, not a store"}}) {
    const Outcome o = RunUpdate("--version >/dev/null; cd " + dir.Dir() + " && " + UpdateExe +
                                    " history --record " + u.given, dir);
    EXPECT_EQ(o.status, 4) << u.given;
    EXPECT_NE(o.err.find(u.said), std::string::npos) << u.given << "\n" << o.err;
  }
  // An id is taken as history shows it, leading zeros or not.
  EXPECT_EQ(RunUpdate("history --id 0001 --json --record " + db, dir).out,
            RunUpdate("history --id 1 --json --record " + db, dir).out);

  // Output that cannot be written ends with 73 and the system's reason: a full disk, a limit
  // on the file's size. Enough runs that the output passes the limit.
  {
    auto store = OpenRecordStore(db);
    for (int i = 0; i < 20; ++i)
      store->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T09:00:00.000Z", 50));
  }
  struct Unwritable {
    std::string before, output;
    int error;
  };
  for (const Unwritable& u : {Unwritable{"", "/dev/full", ENOSPC},
                              Unwritable{"ulimit -f 1; ", dir.Dir() + "/limited.txt", EFBIG}}) {
    for (const std::string how : {"", " --json", " --csv", " --stats", " --pages"}) {
      if (u.error == EFBIG && how == " --stats") continue;  // two lines: within the limit
      const std::string err = dir.Dir() + "/unwritable.err";
      const std::string cmd = u.before + "exec " + UpdateExe + " history" + how + " -n 0 --record " +
                              db + " >" + u.output + " 2>" + err;
      const int raw = std::system(("sh -c " + Quoted(cmd)).c_str());
      EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 73) << cmd;
      EXPECT_NE(ReadAll(err).find(std::string("standard output: ") + std::strerror(u.error)),
                std::string::npos)
          << cmd << "\n" << ReadAll(err);
    }
  }

  const Outcome none = RunUpdate("history --serial NOPE --record " + db, dir);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no runs match in " + db + "\n");
  const std::string empty = dir.Dir() + "/empty.sqlite";
  OpenRecordStore(empty);
  const Outcome nothing = RunUpdate("history --serial NOPE --record " + empty, dir);
  EXPECT_EQ(nothing.out, "no runs recorded in " + empty + "\n");
}

// ---- A store that is not this program's ---------------------------------------------------

void Multiply(const StoreKind& kind, const std::string& target, int count);

class NotOurs : public ::testing::TestWithParam<StoreKind> {};

// A file of another program's (with a runs table of its own, or other tables), or a store whose
// runs or pages were put out of shape (a view in place of the table, one that runs without end,
// a column gone or computed by the database): history refuses it with the reason (exit 4) and
// at once, and a command keeps no record in it and leaves it as it was.
TEST_P(NotOurs, IsRefusedByHistoryAndCommandsAlike) {
  const StoreKind kind = GetParam();
  TempFile file(Pages(1));
  const StateHome state(file.Dir() + "/state");
  // An endless view: its reading would fill the disk with temporary rows, and never end.
  const std::string endless =
      "ALTER TABLE runs RENAME TO r2; CREATE VIEW runs AS WITH RECURSIVE c(x) AS (SELECT 1 UNION "
      "ALL SELECT x + 1 FROM c) SELECT x AS id, started, ended, host, user_name, version, command, "
      "options, port, port_resolved, usb_id, serial, by_id, file, file_size, sha256, pages_total, "
      "pages_written, pages_unchanged, pages_failed, retries, bytes_skipped, skipped_why, "
      "bytes_differing, result, exit_status, signal, problem, seconds FROM c, r2";
  struct Case {
    const char* name;
    bool fromStore;  // made from one of ours, or from nothing
    std::string sqlite, postgres;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"endless view", true, endless, endless, "its runs is a view, not a table"},
      {"pages a view", true, "ALTER TABLE pages RENAME TO p2; CREATE VIEW pages AS SELECT * FROM p2",
       "ALTER TABLE pages RENAME TO p2; CREATE VIEW pages AS SELECT * FROM p2",
       "its pages is a view, not a table"},
      {"view in capitals", true, "ALTER TABLE runs RENAME TO r2; CREATE VIEW RUNS AS SELECT * FROM r2",
       "", "its runs is a view, not a table"},
      {"a column gone", true, "DROP INDEX runs_sha256; ALTER TABLE runs DROP COLUMN sha256",
       "ALTER TABLE runs DROP COLUMN sha256", "its runs table has no column sha256"},
      {"a column computed", true,
       "ALTER TABLE runs DROP COLUMN file; ALTER TABLE runs ADD COLUMN file TEXT GENERATED "
       "ALWAYS AS (host) VIRTUAL",
       "ALTER TABLE runs DROP COLUMN file; ALTER TABLE runs ADD COLUMN file TEXT GENERATED "
       "ALWAYS AS (host) STORED",
       "runs.file is computed by the database, not kept"},
      {"a version set back", true, "UPDATE schema_version SET version = 1",
       "UPDATE schema_version SET version = 1",
       "it says schema version 1, but its runs table is not of that version"},
      {"another program's runs", false, "CREATE TABLE runs (a, b); INSERT INTO runs VALUES (1, 2)",
       "CREATE TABLE runs (a int, b int); INSERT INTO runs VALUES (1, 2)",
       "it has a runs table but no schema version"},
      {"a version view", false, "CREATE VIEW schema_version AS SELECT 2 AS version",
       "CREATE VIEW schema_version AS SELECT 2 AS version",
       "its schema_version is a view, not a table"},
      {"another program's tables", false, "CREATE TABLE places (url TEXT)", "",
       "it holds another program's tables"},
      {"a column of another program's", true, "ALTER TABLE runs ADD COLUMN note TEXT",
       "ALTER TABLE runs ADD COLUMN note TEXT", "its runs table has a column note of another program's"},
      {"a pools table alone", false, "CREATE TABLE serial_pools (name TEXT PRIMARY KEY)",
       "CREATE TABLE serial_pools (name TEXT PRIMARY KEY)", "its serial_pools table has no column first_value"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& sql = kind.postgres ? c.postgres : c.sqlite;
    if (sql.empty()) continue;  // a server's database may hold other tables; names have one case
    SCOPED_TRACE(c.name);
    const std::string target = MakeStore(kind, file, "notours" + std::to_string(i));
    if (c.fromStore)
      OpenRecordStore(target)->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
    Apply(kind, target, sql);
    if (!kind.postgres) chmod(target.c_str(), 0600);
    const std::string before = kind.postgres ? "" : ReadAll(target);
    const std::string reason = "not this program's store: " + c.why;
    for (const std::string how : {"", " --json", " --stats", " -n 0 --csv"}) {
      const Outcome h = RunUpdate("history" + how + " --record " + Quoted(target), file);
      EXPECT_EQ(h.status, 4) << how << h.err;
      EXPECT_EQ(h.out, "") << how;
      EXPECT_NE(h.err.find(reason), std::string::npos) << how << h.err;
    }
    const Outcome o = RunUpdate("flash -q --json " + file.Path() + " -p sim --record " + Quoted(target), file);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(nlohmann::json::parse(o.out)["record"]["not_kept"], reason) << o.out;
    if (!kind.postgres) {
      EXPECT_TRUE(ReadAll(target) == before) << "nothing written into it";
      EXPECT_FALSE(std::filesystem::exists(target + "-wal"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotOurs,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The work a statement may do is bounded by the store's size, and a stop ends a statement, or
// the wait for another command's lock, at once: the error says which, not a time-out.
TEST(StoreWork, AStatementIsBoundedAndAStopEndsItsWait) {
  TempFile dir("");
  const std::string db = dir.Dir() + "/runs.sqlite";
  OpenRecordStore(db)->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                              "SELECT count(*) FROM c";
  const std::string sorted = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                             "SELECT x FROM c ORDER BY x DESC LIMIT 1";
  const std::string insert = "INSERT INTO runs (started, ended) VALUES ('a', 'b')";
  struct Case {
    const char* name;
    bool readOnly;
    std::string sql;
    int stopAfter;  // looks before the stop comes; 0: none comes
    bool locked;    // another command holds the write lock meanwhile
    std::string why;
  };
  const std::vector<Case> cases = {
      {"endless", true, endless, 0, false, "more work than a store of this size can need"},
      {"endless sort into temporary rows", true, sorted, 0, false,
       "more work than a store of this size can need"},
      {"endless, as a writer", false, endless, 0, false, "more work than a store of this size can need"},
      {"stopped while it runs", true, endless, 5, false, "stopped while the store was waited for"},
      {"stopped while locked", false, insert, 5, true, "stopped while the store was waited for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* other = nullptr;
    if (c.locked) {
      ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    int looks = 0;
    const StopTest stopped = [&] { return c.stopAfter > 0 && ++looks > c.stopAfter; };
    auto store = OpenSqlite(db, c.readOnly, stopped);
    // A wait bounded far beyond any test's time: only the stop can end it.
    store->SetBusyWaitMs(3'600'000);
    try {
      store->Run(c.sql);
      ADD_FAILURE() << "the statement ended on its own";
    } catch (const RecordError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    if (other != nullptr) sqlite3_close(other);
  }
  // What a store of its size needs is not cut short: every run of a large store, sorted by
  // what no index holds.
  const std::string large = dir.Dir() + "/large.sqlite";
  Multiply(StoreKind{"sqlite", false}, large, 20000);
  auto store = OpenSqlite(large, true);
  EXPECT_EQ(store->Run("SELECT * FROM runs ORDER BY options, file DESC, seconds").size(), 20000u);
}

// A server that takes the connection and never answers, and a table another session holds
// locked: a stop ends the wait at once (not the 2 s bound), the server's statement is
// cancelled; the server's reasons come without libpq's "ERROR:  ".
TEST(StoreWork, APostgresWaitEndsAtAStop) {
  const std::string url = NewPgDatabase("plenk_stopwait");
  ASSERT_FALSE(url.empty());
  OpenRecordStore(url)->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
  SilentServer silent;
  ASSERT_TRUE(silent.Ok());
  int looks = 0;
  const StopTest stopAfterFive = [&looks] { return ++looks > 5; };
  try {
    OpenPostgres("host=127.0.0.1 port=" + std::to_string(silent.Port()) + " dbname=x user=y",
                 "silent", stopAfterFive);
    ADD_FAILURE() << "connected to a server that never answers";
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()), "stopped while the store was waited for");
  }

  PGconn* holder = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "LOCK TABLE runs IN ACCESS EXCLUSIVE MODE"));
  bool armed = false;
  looks = 0;
  auto db = OpenPostgres(url, "locked", [&] { return armed && ++looks > 5; });
  armed = true;
  try {
    db->Run("SELECT count(*) FROM runs");
    ADD_FAILURE() << "read a table another session holds locked";
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()), "stopped while the store was waited for");
  }
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  armed = false;
  try {
    db->Run("SELECT * FROM no_such_table");
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()), "relation \"no_such_table\" does not exist");
  }
  EXPECT_EQ(db->Run("SELECT count(*) FROM runs")[0][0], "1") << "the connection serves on";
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

// One CSV text into rows of cells, quotes and all.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(cell);
      cell.clear();
    } else if (c == '\n') {
      rows.back().push_back(cell);
      cell.clear();
      rows.emplace_back();
    } else {
      cell += c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// What a spreadsheet must read as text, not as a formula.
std::string Neutralised(const std::string& cell) {
  const bool formula = !cell.empty() && (std::string("=+@\t\r").find(cell[0]) != std::string::npos ||
                                         (cell[0] == '-' && cell.size() > 1));
  return formula ? "'" + cell : cell;
}

bool IsUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Outside text on one line: every control byte escaped, DEL too, and what steers a terminal.
TEST(OneLineText, EscapesWhatIsNoPrintableText) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb", "a\\nb"},
      {"\ttab", "\\ttab"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"\x7f\x7f", "\\x7f\\x7f"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"stray\xff", "stray\\xff"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.text), c.shown) << c.shown;
}

class Names : public ::testing::TestWithParam<StoreKind> {};

TEST_P(Names, AnyNameIsKeptAndEveryHistoryOutputStaysWhole) {
  TempFile file(Pages(1), "fw\xff\t\"\x1b[31m.hex");
  const std::string target = MakeStore(GetParam(), file, "names");
  const std::vector<std::string> names = {
      "quote\"d.hex", "tab\there.hex", "new\nline.hex", "\x1b[31mred.hex", "fw\xff\xfc.hex",
      std::string(4096, 'n'), "=HYPERLINK(\"http://x\",\"y\")", "+cmd", "@SUM(A1)", "-x",
      "\rfake row", "caf\xc3\xa9.hex", "\ttab first.hex", "del\x7f.hex",
      // Characters that steer a terminal: the 8-bit CSI, NEL, the line separator, a turn of
      // the text's direction.
      "c1\xc2\x9b" "31mcsi.hex", "nel\xc2\x85x.hex", "\xe2\x80\xa8ls.hex", "\xe2\x80\xaeRLO.hex"};
  {
    auto store = OpenRecordStore(target);
    for (std::size_t i = 0; i < names.size(); ++i) {
      RunRecord r = Sample(names[i], names[i], ShaA, 0, "2026-12-01T08:00:0" + std::to_string(i % 10) + ".000Z", 1);
      r.started = "2026-12-01T08:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00.000Z";
      r.file = names[i];
      r.problem = names[i];
      store->Keep(r);
    }
  }
  const Outcome run = RunUpdate("flash -q " + Quoted(file.Path()) + " -p sim --record " + Quoted(target), file);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("not kept"), std::string::npos) << run.err;

  // As kept: the bytes themselves in SQLite; in PostgreSQL (UTF-8) a stray byte is U+FFFD.
  const auto kept = Records(target);
  ASSERT_EQ(kept.size(), names.size() + 1);
  const auto stored = [&](const std::string& n) { return GetParam().postgres ? ValidUtf8(n) : n; };
  EXPECT_EQ(kept[0].file, stored(file.Path()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const RunRecord& r = kept[names.size() - i];
    EXPECT_EQ(r.file, stored(names[i])) << i;
    EXPECT_EQ(r.port, stored(names[i])) << i;
    EXPECT_EQ(r.problem, stored(names[i])) << i;
  }

  const std::string rec = " -n 0 --record " + Quoted(target);
  const Outcome json = RunUpdate("history --json" + rec, file);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), names.size() + 1);
  EXPECT_EQ(list[0]["file"], ValidUtf8(file.Path()));
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(list[names.size() - i]["file"], ValidUtf8(names[i])) << i;

  const Outcome csv = RunUpdate("history --csv" + rec, file);
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto rows = ParseCsv(csv.out);
  ASSERT_EQ(rows.size(), names.size() + 2) << csv.out;
  const auto column = [&](const std::string& name) {
    return std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& row = rows[names.size() + 1 - i];
    ASSERT_EQ(row.size(), rows[0].size()) << i;
    EXPECT_EQ(row[column("file")], Neutralised(stored(names[i]))) << i;
    EXPECT_EQ(row[column("port")], Neutralised(stored(names[i]))) << i;
    EXPECT_EQ(row[column("problem")], Neutralised(stored(names[i]))) << i;
  }

  for (const std::string how : {"", " --stats"}) {
    const Outcome text = RunUpdate("history" + how + rec, file);
    ASSERT_EQ(text.status, 0) << text.err;
    std::size_t lines = 0;
    for (const char c : text.out) {
      lines += c == '\n';
      EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) << int(c) << how;
    }
    EXPECT_TRUE(IsUtf8(text.out)) << how;
    for (const char* steers : {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xae"})
      EXPECT_EQ(text.out.find(steers), std::string::npos) << how << text.out;
    // Every row as wide on the terminal as the heading: columns go by characters, not bytes.
    if (how.empty()) {
      std::istringstream rowsOut(text.out);
      std::string line, heading;
      std::getline(rowsOut, heading);
      const auto places = [](const std::string& t) {
        return std::count_if(t.begin(), t.end(),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
      };
      while (std::getline(rowsOut, line)) EXPECT_EQ(places(line), places(heading)) << line;
      EXPECT_NE(text.out.find("c1\\u009b31mcsi.hex"), std::string::npos);
      EXPECT_NE(text.out.find("\\u202eRLO.hex"), std::string::npos);
    }
    if (how.empty()) {
      EXPECT_EQ(lines, names.size() + 2) << text.out;
      EXPECT_NE(text.out.find("new\\nline.hex"), std::string::npos);
      EXPECT_NE(text.out.find("\\x1b[31mred.hex"), std::string::npos);
      EXPECT_NE(text.out.find("caf\xc3\xa9.hex"), std::string::npos);
      EXPECT_NE(text.out.find("del\\x7f.hex"), std::string::npos);
      EXPECT_NE(text.out.find(std::string(4096, 'n')), std::string::npos) << "never cut";
      if (!GetParam().postgres) {
        EXPECT_NE(text.out.find("fw\\xff\\xfc.hex"), std::string::npos);
      }
    }
  }
  for (const std::string how : {" --stats --json", " --stats --csv"}) {
    const Outcome o = RunUpdate("history" + how + rec, file);
    EXPECT_EQ(o.status, 0) << how << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Names,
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
  chmod(corrupt.c_str(), 0600);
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
  const std::string cmd = "umask 000; env XDG_STATE_HOME=" + state + "/deeper " + std::string(UpdateExe) +
                          " flash -q " + file.Path() + " -p sim >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string db = state + "/deeper/plenk-update/runs.sqlite";
  EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << "the file alone holds the run";
  ASSERT_EQ(Records(db).size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "not readable by others";
  for (const std::string& folder : {state, state + "/deeper", state + "/deeper/plenk-update"}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << folder << " made the owner's alone, whatever the umask";
  }
  const std::string viaEnv = "env XDG_STATE_HOME=" + state + "/deeper PLENK_RECORD=" + file.Dir() +
                             "/env.sqlite " + UpdateExe + " flash -q " + file.Path() +
                             " -p sim >/dev/null 2>&1";
  ASSERT_EQ(std::system(viaEnv.c_str()), 0);
  EXPECT_EQ(Records(file.Dir() + "/env.sqlite").size(), 1u);
  EXPECT_EQ(Records(db).size(), 1u) << "PLENK_RECORD takes the place of the default";
}

// A bare environment (a service, env -i) keeps records in the home the password database
// names, not "records are off"; a home of / gives no "//" in the name.
TEST(DefaultPlace, ABareEnvironmentStillFindsTheHome) {
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string own = std::string(pw->pw_dir) + "/.local/state/plenk-update/runs.sqlite";
  const std::optional<std::string> oldHome =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  TempFile dir("");
  const StateHome keep(dir.Dir());  // put back as it was
  unsetenv("XDG_STATE_HOME");
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, own},
                                         {std::string(), own},
                                         {std::string("/"), "/.local/state/plenk-update/runs.sqlite"}}) {
    SCOPED_TRACE(c.home ? "HOME=" + *c.home : "HOME unset");
    if (c.home) setenv("HOME", c.home->c_str(), 1);
    else unsetenv("HOME");
    EXPECT_EQ(DefaultRecordPlace(), c.want);
  }
  if (oldHome) setenv("HOME", oldHome->c_str(), 1);
  else unsetenv("HOME");
}

// Every field, none at its default, comes back equal from the store and from history --json
// and --csv: a field a store or an output forgets fails here.
TEST_P(Store, EveryFieldRoundTripsThroughStoreAndHistory) {
  TempFile dir("");
  const std::string target = MakeStore(GetParam(), dir, "roundtrip");
  RunRecord r;
  r.started = "2026-12-03T04:05:06.789Z";
  r.ended = "2026-12-03T04:05:19.123Z";
  r.host = "bench-7";
  r.user = "op";
  r.version = "9.8.7";
  r.command = "read";
  r.options = "plenk-update read back.hex -p COM3 --all";
  r.port = "COM3";
  r.portResolved = "/dev/ttyUSB3";
  r.usbId = "0403:6015";
  r.serial = "XY12";
  r.byId = "/dev/serial/by-id/usb-XY12";
  r.file = "back.hex";
  r.fileSize = 98765;
  r.sha256 = std::string(64, 'c');
  r.pagesTotal = 124;
  r.pagesWritten = 7;
  r.pagesUnchanged = 11;
  r.pagesFailed = 2;
  r.retries = 5;
  r.bytesSkipped = 24;
  r.skippedWhy = "24 at 0x1F00";
  r.bytesDiffering = 208;
  r.result = "Flash Write OK  ";
  r.exitStatus = 143;
  r.signal = 15;
  r.problem = "interrupted by signal 15";
  r.seconds = 12.345;
  r.pages = {{0x0000, 1, 'w'}, {0x0040, 3, 'f'}, {0x1EC0, 2, 'u'}};
  const std::string id = OpenRecordStore(target)->Keep(r);
  const auto back = Records(target);
  ASSERT_EQ(back.size(), 1u);
  const RunRecord& g = back[0];
  EXPECT_EQ(g.id, id);
  const auto same = [](const RunRecord& a) {
    return std::make_tuple(a.started, a.ended, a.host, a.user, a.version, a.command, a.options,
                           a.port, a.portResolved, a.usbId, a.serial, a.byId, a.file, a.fileSize,
                           a.sha256, a.pagesTotal, a.pagesWritten, a.pagesUnchanged,
                           a.pagesFailed, a.retries, a.bytesSkipped, a.skippedWhy,
                           a.bytesDiffering, a.result, a.exitStatus, a.signal, a.problem);
  };
  EXPECT_EQ(same(g), same(r));
  EXPECT_DOUBLE_EQ(g.seconds, r.seconds);
  const auto pages = OpenRecordStoreToRead(target)->Pages(id);
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].address, r.pages[i].address);
    EXPECT_EQ(pages[i].attempts, r.pages[i].attempts);
    EXPECT_EQ(pages[i].outcome, r.pages[i].outcome);
  }

  const Outcome json = RunUpdate("history --json --pages --id " + id + " --record " + Quoted(target), dir);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out).at(0);
  const std::map<std::string, nlohmann::json> expected = {
      {"id", id}, {"started", r.started}, {"ended", r.ended}, {"host", r.host}, {"user", r.user},
      {"version", r.version}, {"command", r.command}, {"options", r.options}, {"port", r.port},
      {"port_resolved", r.portResolved}, {"usb_id", r.usbId}, {"serial", r.serial},
      {"by_id", r.byId}, {"file", r.file}, {"file_size", r.fileSize}, {"sha256", r.sha256},
      {"pages_total", r.pagesTotal}, {"pages_written", r.pagesWritten},
      {"pages_unchanged", r.pagesUnchanged}, {"pages_failed", r.pagesFailed},
      {"retries", r.retries}, {"bytes_skipped", r.bytesSkipped}, {"skipped_why", r.skippedWhy},
      {"bytes_differing", r.bytesDiffering}, {"result", r.result}, {"exit", r.exitStatus},
      {"signal", r.signal}, {"problem", r.problem}, {"seconds", r.seconds}};
  for (const auto& [key, value] : expected) EXPECT_EQ(j.at(key), value) << key;
  ASSERT_EQ(j.at("pages").size(), 3u);
  EXPECT_EQ(j["pages"][1], (nlohmann::json{{"address", 0x40}, {"attempts", 3}, {"outcome", "f"}}));

  const Outcome csv = RunUpdate("history --csv --record " + Quoted(target), dir);
  const auto rows = ParseCsv(csv.out);
  ASSERT_EQ(rows.size(), 2u) << csv.out;
  ASSERT_EQ(rows[0].size(), rows[1].size());
  for (std::size_t c = 0; c < rows[0].size(); ++c) {
    const auto& v = j.at(rows[0][c]);
    EXPECT_EQ(rows[1][c], v.is_string() ? v.get<std::string>()
                          : v.is_number_float() ? rows[1][c]
                                                : v.dump())
        << rows[0][c];
  }
  EXPECT_EQ(rows[0].size(), expected.size()) << "the CSV carries every field";
}

// --result error is every run whose exit status is not 0: a port that did not open (2), a
// refused file (3), a record not kept (4), a stop (130, 143) all count.
TEST_P(Store, TheResultFilterGoesByTheExitStatus) {
  TempFile dir("");
  const std::string target = MakeStore(GetParam(), dir, "results");
  const std::vector<int> statuses = {0, 1, 2, 3, 4, 130, 143, 0};
  {
    auto store = OpenRecordStore(target);
    for (std::size_t i = 0; i < statuses.size(); ++i)
      store->Keep(Sample("COM" + std::to_string(i), "S", ShaA, statuses[i],
                         "2026-12-01T08:0" + std::to_string(i) + ":00.000Z", 1));
  }
  for (const auto& [word, wantOk] : {std::pair<std::string, bool>{"ok", true}, {"error", false}}) {
    const Outcome o = RunUpdate("history --json -n 0 --result " + word + " --record " + Quoted(target), dir);
    ASSERT_EQ(o.status, 0) << o.err;
    std::multiset<int> got, want;
    for (const auto& run : nlohmann::json::parse(o.out)) got.insert(run["exit"].get<int>());
    for (const int s : statuses)
      if ((s == 0) == wantOk) want.insert(s);
    EXPECT_EQ(got, want) << word;
  }
}


// A stop that comes while the store is awaited (here: a locked file), or a record a line
// requires that the store does not take: the run's end is the same in --json, the exit
// status, standard error, the log file and the record that arrives later.
TEST(OneStory, ARunsEndWhileItsRecordWaitsIsSaidAlike) {
  struct Case {
    const char* name;
    int signal;     // sent once the device got its leave command; 0: none
    bool required;  // --record-required
    int status;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT, false, 130, "interrupted by signal 2 before its record was kept"},
      {"SIGTERM, required", SIGTERM, true, 143, "interrupted by signal 15 before its record was kept"},
      {"required", 0, true, 4, "the record was not kept: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(Pages(1));
    const StateHome state(file.Dir() + "/state");
    const std::string db = file.Dir() + "/locked.sqlite", logs = file.Dir() + "/logs";
    const std::string events = file.Dir() + "/events";
    DevSim sim({"--events", events}, file.Dir() + "/flash.bin");
    auto lock = std::make_unique<WriteLock>(db);
    Background run("flash --json " + file.Path() + " -p " + sim.Path() + " --record " + db +
                       " --log-dir " + logs + (c.required ? " --record-required" : ""),
                   file, "run");
    if (c.signal != 0) {
      // The device has been let go: what is left is the record, which the lock holds up.
      ASSERT_TRUE(AppearsIn(events, "leave 1", 60)) << ReadAll(events);
      kill(run.Pid(), c.signal);
    }
    const Outcome o = run.Wait();
    lock.reset();
    EXPECT_EQ(o.status, c.status) << o.err;
    const auto j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j["exit"], c.status);
    EXPECT_EQ(j["interrupted"], c.signal != 0);
    EXPECT_EQ(j["problem"], c.problem);
    EXPECT_EQ(j["result"], "Flash Write OK  ") << "the device's own result stands";
    EXPECT_TRUE(j["record"]["id"].is_null());
    if (c.signal != 0) {
      EXPECT_NE(o.err.find(c.problem), std::string::npos) << o.err;
    }
    EXPECT_NE(o.err.find("the record was not kept"), std::string::npos) << o.err;
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      const std::string log = ReadAll(e.path());
      EXPECT_NE(log.find("the record was not kept"), std::string::npos) << log;
      if (c.signal != 0) {
        EXPECT_NE(log.find(c.problem), std::string::npos) << log;
      }
    }
    // The store back: the record that waited arrives, and says the same.
    const Outcome h = RunUpdate("history --record " + db, file);
    EXPECT_EQ(h.status, 0) << h.err;
    const auto runs = Records(db);
    ASSERT_EQ(runs.size(), 1u) << h.err;
    EXPECT_EQ(runs[0].exitStatus, c.status);
    EXPECT_EQ(runs[0].signal, c.signal);
    EXPECT_EQ(runs[0].problem, j["problem"]);
    EXPECT_EQ(runs[0].result, j["result"]);
  }
}

// A store of many runs, made in one statement from one kept run: the batches history reads
// them in meet inside runs that started at the same moment.
void Multiply(const StoreKind& kind, const std::string& target, int count) {
  auto store = OpenRecordStore(target);
  store->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
  store.reset();
  const std::string columns =
      "ended, host, user_name, version, command, options, port, port_resolved, usb_id, serial, "
      "by_id, file, file_size, sha256, pages_total, pages_written, pages_unchanged, pages_failed, "
      "retries, bytes_skipped, skipped_why, bytes_differing, result, exit_status, signal, problem";
  // Groups of 100 runs share a start; every seventh failed; seconds 1 to 9.
  const std::string sql =
      kind.postgres
          ? "INSERT INTO runs (started, seconds, " + columns + ") SELECT '2026-12-01T' || "
            "lpad((i / 100)::text, 2, '0') || ':00:00.000Z', i % 9 + 1, " + columns +
            " FROM runs, generate_series(2, " + std::to_string(count) + ") AS i"
          : "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(count) + ") INSERT INTO runs (started, seconds, " + columns +
            ") SELECT printf('2026-12-01T%02d:00:00.000Z', i / 100), i % 9 + 1, " + columns +
            " FROM runs, n";
  const std::string fail = "UPDATE runs SET exit_status = 1 WHERE id % 7 = 0";
  const std::string cmd = kind.postgres ? "psql " + Quoted(target) + " -q -v ON_ERROR_STOP=1 -c " +
                                              Quoted(sql) + " -c " + Quoted(fail) + " >/dev/null"
                                        : "sqlite3 " + Quoted(target) + " " + Quoted(sql + "; " + fail);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// history reads a store in batches and writes each run as it comes: every run once, newest
// first, in every output, also where a batch ends among runs of one start, and with a limit
// that is no multiple of a batch.
TEST_P(Store, HistoryShowsEveryRunOnceHoweverManyThereAre) {
  TempFile dir("");
  const std::string target = MakeStore(GetParam(), dir, "many");
  constexpr int count = 1234;
  Multiply(GetParam(), target, count);
  const std::string rec = " --record " + Quoted(target);
  const Outcome all = RunUpdate("history -n 0 --json" + rec, dir);
  ASSERT_EQ(all.status, 0) << all.err;
  const auto list = nlohmann::json::parse(all.out);
  ASSERT_EQ(list.size(), std::size_t(count));
  std::set<long long> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ids.insert(std::stoll(list[i]["id"].get<std::string>()));
    if (i == 0) continue;
    const auto& a = list[i - 1];
    const auto& b = list[i];
    const bool ordered = a["started"] > b["started"] ||
                         (a["started"] == b["started"] && std::stoll(a["id"].get<std::string>()) >
                                                              std::stoll(b["id"].get<std::string>()));
    EXPECT_TRUE(ordered) << i;
  }
  EXPECT_EQ(ids.size(), std::size_t(count)) << "each run once";

  const Outcome some = RunUpdate("history -n 777 --json" + rec, dir);
  ASSERT_EQ(some.status, 0) << some.err;
  const auto first = nlohmann::json::parse(some.out);
  ASSERT_EQ(first.size(), 777u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i]["id"], list[i]["id"]) << i;

  const Outcome csv = RunUpdate("history -n 0 --csv" + rec, dir);
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(ParseCsv(csv.out).size(), std::size_t(count) + 1);

  const Outcome table = RunUpdate("history -n 0" + rec, dir);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), count + 1);

  const Outcome stats = RunUpdate("history --stats --json" + rec, dir);
  ASSERT_EQ(stats.status, 0) << stats.err;
  unsigned runs = 0, ok = 0;
  std::vector<double> seconds;
  for (const auto& r : list) {
    seconds.push_back(r["seconds"].get<double>());
    ok += r["exit"] == 0;
  }
  std::sort(seconds.begin(), seconds.end());
  const auto perFirmware = nlohmann::json::parse(stats.out);
  ASSERT_EQ(perFirmware.size(), 1u) << stats.out;
  runs = perFirmware[0]["runs"].get<unsigned>();
  EXPECT_EQ(runs, unsigned(count));
  EXPECT_EQ(perFirmware[0]["ok"].get<unsigned>(), ok);
  EXPECT_DOUBLE_EQ(perFirmware[0]["median_seconds"].get<double>(),
                   (seconds[(count - 1) / 2] + seconds[count / 2]) / 2);
}

// history only reads: a stop ends it with the status a stop ends any command with, also while
// it writes into a pipe that nobody reads any more.
TEST(HistoryStop, EndsItAndAFullPipeDoesNotHoldItOff) {
  TempFile dir("");
  const std::string db = dir.Dir() + "/many.sqlite";
  constexpr int count = 3000;
  Multiply(StoreKind{"sqlite", false}, db, count);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string err = dir.Dir() + "/history.err";
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, 2);
      execl(UpdateExe, UpdateExe, "history", "-n", "0", "--json", "--record", db.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The first bytes have come: the program writes, and will fill the pipe.
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    kill(pid, sig);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << ReadAll(err);
    EXPECT_NE(ReadAll(err).find("interrupted by signal " + std::to_string(sig)), std::string::npos)
        << ReadAll(err);
    std::size_t shown = 0;
    for (auto at = out.find("\"id\":"); at != std::string::npos; at = out.find("\"id\":", at + 1)) ++shown;
    EXPECT_LT(shown, std::size_t(count)) << "cut short, not written to the end";
  }
}

// Reading writes nothing beside the store, whoever reads (its owner, or another user it is
// open to), and sees the runs that are still in the write-ahead log: one whose writer has
// it open, one copied with its log, one folded into the file.
TEST(ForeignStore, ReadingWritesNothingBesideTheStore) {
  TempFile dir("");
  chmod(dir.Dir().c_str(), 0755);
  struct Case {
    const char* name;
    bool writerOpen, copied;
  };
  for (const Case& c : {Case{"writer open", true, false}, Case{"copied with its log", false, true},
                        Case{"folded", false, false}}) {
    SCOPED_TRACE(c.name);
    std::string folder = dir.Dir() + "/" + c.name;
    std::replace(folder.begin(), folder.end(), ' ', '-');
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    const std::string db = folder + "/runs.sqlite";
    OpenRecordStore(db)->Keep(Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
    chmod(db.c_str(), 0644);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO runs (started, ended, host, "
                         "port, options, result, exit_status, seconds) VALUES "
                         "('2026-12-02T08:00:00.000Z', '2026-12-02T08:00:01.000Z', 'h', 'LOG', "
                         "'o', 'Flash Write OK  ', 0, 1)",
                 nullptr, nullptr, nullptr);
    if (c.copied) {
      // A copy of the file and its log, as a backup takes them: no index beside them.
      std::filesystem::copy_file(db, folder + "/copy.sqlite");
      std::filesystem::copy_file(db + "-wal", folder + "/copy.sqlite-wal");
    }
    if (!c.writerOpen) sqlite3_close(writer);
    const std::string read = c.copied ? folder + "/copy.sqlite" : db;
    for (const auto& f : std::filesystem::directory_iterator(folder)) chmod(f.path().c_str(), 0644);
    const auto listing = [&] {
      std::map<std::string, std::pair<std::uintmax_t, long long>> files;
      for (const auto& f : std::filesystem::directory_iterator(folder)) {
        struct stat st {};
        stat(f.path().c_str(), &st);
        files[f.path().filename().string()] = {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
      }
      return files;
    };
    const auto before = listing();
    for (const std::string& how : {std::string("runuser -u nobody -- ") + ProgramForOthers(),
                                   std::string(UpdateExe)}) {
      const Outcome o = RunUpdate("--version >/dev/null; " + how + " history --json --record " + read, dir);
      ASSERT_EQ(o.status, 0) << how << "\n" << o.err;
      const auto runs = nlohmann::json::parse(o.out);
      ASSERT_EQ(runs.size(), 2u) << o.out;
      EXPECT_EQ(runs[0]["port"], "LOG") << "the log's run is seen";
      EXPECT_EQ(listing(), before) << how << ": nothing made or written beside the store";
    }
    if (c.writerOpen) sqlite3_close(writer);
  }
}

// Root with another user's home or state folder (sudo -E keeps them) keeps its records in its
// own home: folders of root's in that user's home would lock the user out of them.
TEST(DefaultPlace, RootWithAnotherUsersHomeKeepsItsOwn) {
  TempFile dir("");
  const std::string home = dir.Dir() + "/home";
  std::filesystem::create_directories(home + "/.local/state");
  ASSERT_EQ(chown(home.c_str(), Nobody(), Nobody()), 0);
  ASSERT_EQ(chown((home + "/.local").c_str(), Nobody(), Nobody()), 0);
  ASSERT_EQ(chown((home + "/.local/state").c_str(), Nobody(), Nobody()), 0);
  const std::string rootsOwn = dir.Dir() + "/roots";
  std::filesystem::create_directories(rootsOwn);
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string rootHome = std::string(root->pw_dir) + "/.local/state/plenk-update/runs.sqlite";
  struct Case {
    const char* name;
    std::optional<std::string> home, state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HOME of another user", home, std::nullopt, rootHome},
      {"XDG_STATE_HOME of another user", rootsOwn, home + "/.local/state", rootHome},
      {"a state folder not there yet, in another user's home", rootsOwn, home + "/.local/state/x",
       rootHome},
      {"root's own", rootsOwn, std::nullopt, rootsOwn + "/.local/state/plenk-update/runs.sqlite"},
  };
  const std::optional<std::string> oldHome =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  const StateHome keep(dir.Dir());  // put back as it was
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("HOME", c.home->c_str(), 1);
    if (c.state) setenv("XDG_STATE_HOME", c.state->c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    if (geteuid() == 0) {
      EXPECT_EQ(DefaultRecordPlace(), c.want);
      EXPECT_EQ(SpoolFolder(), std::filesystem::path(c.want).parent_path() / "spool");
    } else {
      // Any other user goes where HOME and XDG_STATE_HOME say.
      EXPECT_EQ(DefaultRecordPlace(), (c.state ? *c.state : *c.home + "/.local/state") +
                                           "/plenk-update/runs.sqlite");
    }
  }
  if (oldHome) setenv("HOME", oldHome->c_str(), 1);
  else unsetenv("HOME");
  EXPECT_FALSE(std::filesystem::exists(home + "/.local/state/plenk-update"));
}

// A target of several hosts that take the connection and never answer: the connection as a
// whole is bounded, not each host on its own (which would leave the command's wait for the
// store to end it).
TEST(FailingStore, SeveralSilentHostsShareOneBound) {
  TempFile file(Pages(1));
  const StateHome state(file.Dir() + "/state");
  SilentServer silent[3];
  std::string ports;
  for (const SilentServer& s : silent) {
    ASSERT_TRUE(s.Ok());
    ports += (ports.empty() ? "" : ",") + std::to_string(s.Port());
  }
  const std::string target = "host=127.0.0.1,127.0.0.1,127.0.0.1 port=" + ports +
                             " dbname=plenk user=line connect_timeout=30";
  // --wipe-units: the pools' places need no asking, so the record alone waits for the hosts.
  const Outcome o = RunUpdate("erase --json --wipe-units -p sim --record " + Quoted(target), file);
  EXPECT_EQ(o.status, 0) << o.err;
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["record"]["not_kept"], "the database did not answer within 2 s") << o.out;
  EXPECT_FALSE(j["record"]["spooled"].get<std::string>().empty());
}


// What else lies in the spool under a record's name (a pipe, a link to an endless device, a
// file far larger than a record) is set aside, never waited on nor read without end; the
// record beside it arrives.
TEST(Spool, AnEntryThatIsNoRecordIsSetAside) {
  TempFile dir("");
  const StateHome state(dir.Dir() + "/state");
  const std::string db = dir.Dir() + "/runs.sqlite";
  OpenRecordStore(db);
  SpoolRecord(db, Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
  const std::string spool = SpoolFolder();
  const auto files = SpooledFor(db);
  ASSERT_EQ(files.size(), 1u);
  const std::string tag = std::filesystem::path(files[0]).filename().string().substr(0, 17);
  ASSERT_EQ(mkfifo((spool + "/" + tag + "0-pipe.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", spool + "/" + tag + "0-zero.json");
  std::ofstream(spool + "/" + tag + "0-big.json") << std::string(2 << 20, ' ');
  const Outcome o = RunUpdate("history --json --record " + db, dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(nlohmann::json::parse(o.out).size(), 1u) << "the record beside them arrived";
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name.find(".unreadable"), std::string::npos) << name;
    aside += name.find(".unreadable") != std::string::npos;
  }
  EXPECT_EQ(aside, 3u);
  // Said, with where they lie, by history and by a command that sets one aside.
  const std::string said = "3 spool entries for " + db + " are no record this program wrote and "
                           "were set aside, never added: " + spool + "/" + tag + "*.unreadable";
  EXPECT_NE(o.err.find(said), std::string::npos) << o.err;
  EXPECT_NE(RunUpdate("history --record " + db, dir).err.find(said), std::string::npos);
  std::ofstream(spool + "/" + tag + "0-junk.json") << "{not json";
  TempFile fw(Pages(1));
  const Outcome flash = RunUpdate("flash -q " + fw.Path() + " -p sim --record " + db, dir);
  EXPECT_EQ(flash.status, 0) << flash.err;
  EXPECT_NE(flash.err.find("1 spool entry for " + db + " is no record this program wrote and was "
                           "set aside"),
            std::string::npos)
      << flash.err;
  EXPECT_TRUE(std::filesystem::exists(spool + "/" + tag + "0-junk.json.unreadable"));
}

// A server that takes the connection and never answers is asked once by history, also when
// a record waits in the spool for it: the spool's connection is the one the runs are read by.
TEST(Spool, HistoryAsksASilentServerOnce) {
  TempFile dir("");
  const StateHome state(dir.Dir() + "/state");
  SilentServer silent;
  ASSERT_TRUE(silent.Ok());
  const std::string target = "host=127.0.0.1 port=" + std::to_string(silent.Port()) +
                             " dbname=plenk user=line sslmode=disable";
  SpoolRecord(target, Sample("COM1", "S1", ShaA, 0, "2026-12-01T08:00:00.000Z", 1));
  const Outcome o = RunUpdate("history --record " + Quoted(target), dir);
  EXPECT_EQ(o.status, 4) << o.err;
  EXPECT_NE(o.err.find("1 record waits in the spool"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("the database did not answer within 2 s"), std::string::npos) << o.err;
  // Every connection it made waits to be taken: one.
  EXPECT_EQ(silent.Connections(), 1);
  EXPECT_EQ(SpooledFor(target).size(), 1u) << "the record still waits";
}
}  // namespace
}  // namespace plenk::test
