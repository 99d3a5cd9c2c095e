#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "procedures/Procedures.h"
#include "record/RunRecord.h"
#include "record/Serials.h"
#include "record/SqlDb.h"

namespace plenk {

namespace {

// The runs table's columns after its id, in the order Keep binds them.
constexpr std::string_view RunColumns =
    "started, ended, host, user_name, version, command, options, port, port_resolved, usb_id, "
    "serial, by_id, file, file_size, sha256, pages_total, pages_written, pages_unchanged, "
    "pages_failed, retries, bytes_skipped, skipped_why, bytes_differing, result, exit_status, "
    "signal, problem, seconds";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string Ddl(const SqlDb& db, const std::string& sql) {
  return Replace(Replace(Replace(sql, "{ID}", db.IdColumn()), "{REAL}", db.RealType()),
                 "{PAGES_END}", db.PagesTableEnd());
}

const char* const CreateRuns =
    "CREATE TABLE IF NOT EXISTS runs ({ID}, started TEXT NOT NULL, ended TEXT NOT NULL, host TEXT, "
    "user_name TEXT, version TEXT, command TEXT, options TEXT, port TEXT, port_resolved TEXT, "
    "usb_id TEXT, serial TEXT, by_id TEXT, file TEXT, file_size BIGINT, sha256 TEXT, "
    "pages_total INTEGER, pages_written INTEGER, pages_unchanged INTEGER, pages_failed INTEGER, "
    "retries INTEGER, bytes_skipped INTEGER, skipped_why TEXT, bytes_differing INTEGER, "
    "result TEXT, exit_status INTEGER, signal INTEGER, problem TEXT, seconds {REAL})";
const char* const CreatePages =
    "CREATE TABLE IF NOT EXISTS pages (run_id BIGINT NOT NULL REFERENCES runs (id), seq INTEGER NOT NULL, "
    "address INTEGER NOT NULL, attempts SMALLINT NOT NULL, outcome CHAR(1) NOT NULL, "
    "PRIMARY KEY (run_id, seq)){PAGES_END}";
const char* const CreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS runs_started ON runs (started)",
    "CREATE INDEX IF NOT EXISTS runs_serial ON runs (serial)",
    "CREATE INDEX IF NOT EXISTS runs_sha256 ON runs (sha256)",
};

// From version 1, whose runs kept the port's identity as one text: that text stays as the
// stable name (it said as much as anyone knew), the USB id and serial number start empty.
const char* const Migrate1To2[] = {
    "ALTER TABLE runs ADD COLUMN usb_id TEXT",
    "ALTER TABLE runs ADD COLUMN serial TEXT",
    "ALTER TABLE runs ADD COLUMN by_id TEXT",
    "UPDATE runs SET by_id = port_identity",
    "ALTER TABLE runs DROP COLUMN port_identity",
};

// The unit numbers' pools, kept beside the runs: made with the runs' schema when the first
// pool is, and judged with it.
const char* const CreatePools[] = {
    "CREATE TABLE IF NOT EXISTS serial_pools (name TEXT PRIMARY KEY, first_value BIGINT NOT NULL, "
    "last_value BIGINT NOT NULL, next_value BIGINT NOT NULL, shown_as TEXT NOT NULL, "
    "created TEXT NOT NULL, place_address BIGINT, place_format TEXT)",
    "CREATE TABLE IF NOT EXISTS serial_units (pool TEXT NOT NULL REFERENCES serial_pools (name), "
    "value BIGINT NOT NULL, taken TEXT NOT NULL, host TEXT, user_name TEXT, port TEXT, "
    "port_resolved TEXT, usb_id TEXT, adapter_serial TEXT, by_id TEXT, sha256 TEXT, "
    "run_started TEXT, result TEXT NOT NULL, run_id BIGINT, PRIMARY KEY (pool, value))",
    "CREATE TABLE IF NOT EXISTS serial_runs (run_id BIGINT NOT NULL, pool TEXT NOT NULL, "
    "value BIGINT NOT NULL, PRIMARY KEY (run_id, pool))",
    "CREATE INDEX IF NOT EXISTS serial_runs_value ON serial_runs (value)",
};

// Version 3: a pool keeps its place and format, set by its first take where its maker did
// not say them (a pool of an earlier build has neither).
const char* const AddPoolPlace[] = {
    "ALTER TABLE serial_pools ADD COLUMN place_address BIGINT",
    "ALTER TABLE serial_pools ADD COLUMN place_format TEXT",
};
constexpr int PoolPlaceVersion = 3;

using TableColumns = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The pools' tables as made above (before version 3, without the pool's place): all three or
// none.
const TableColumns& PoolTables(int version) {
  static const TableColumns tables = {
      {"serial_pools",
       {"name", "first_value", "last_value", "next_value", "shown_as", "created", "place_address",
        "place_format"}},
      {"serial_units",
       {"pool", "value", "taken", "host", "user_name", "port", "port_resolved", "usb_id",
        "adapter_serial", "by_id", "sha256", "run_started", "result", "run_id"}},
      {"serial_runs", {"run_id", "pool", "value"}},
  };
  static const TableColumns before = [] {
    TableColumns t = tables;
    t[0].second.resize(6);
    return t;
  }();
  return version >= PoolPlaceVersion ? tables : before;
}

RecordError NotOurs(const std::string& why) { return RecordError("not this program's store: " + why); }

// Each table present as this program makes it: a plain table with exactly its columns, none
// computed by the database, none missing, none of another program's added. present: each
// one's place, as given (absent ones left to the caller).
void CheckColumns(SqlDb& db, const TableColumns& tables, std::vector<bool>* present = nullptr) {
  const auto has = [](const std::vector<std::string>& list, const std::string& c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  for (const auto& [name, columns] : tables) {
    const SqlDb::Shape shape = db.ShapeOf(name);
    if (present != nullptr) present->push_back(shape.kind != SqlDb::Shape::Absent);
    if (shape.kind == SqlDb::Shape::Absent) {
      if (present == nullptr) throw NotOurs("it has no " + name + " table");
      continue;
    }
    if (shape.kind == SqlDb::Shape::Other)
      throw NotOurs("its " + name + " is " + shape.what + ", not a table");
    for (const auto& column : columns) {
      if (has(shape.columns, column)) continue;
      throw NotOurs(has(shape.derived, column)
                        ? name + "." + column + " is computed by the database, not kept"
                        : "its " + name + " table has no column " + column);
    }
    for (const auto* found : {&shape.columns, &shape.derived})
      for (const auto& column : *found)
        if (!has(columns, column))
          throw NotOurs("its " + name + " table has a column " + column + " of another program's");
  }
}

// Whether the pools' table keeps each pool's place (made by a program of version 3 or later,
// also in a store that says no version yet).
bool PoolsKeepPlace(SqlDb& db) {
  const auto columns = db.ShapeOf("serial_pools").columns;
  return std::find(columns.begin(), columns.end(), "place_format") != columns.end();
}

// The pools' tables, where there are any: as this program makes them, and all three.
void CheckPools(SqlDb& db, int version) {
  if (version < PoolPlaceVersion && PoolsKeepPlace(db)) version = PoolPlaceVersion;
  std::vector<bool> present;
  CheckColumns(db, PoolTables(version), &present);
  const auto count = std::count(present.begin(), present.end(), true);
  if (count == 0 || count == static_cast<long>(present.size())) return;
  const auto& tables = PoolTables(version);
  const auto at = [&](bool there) {
    return tables[static_cast<std::size_t>(std::find(present.begin(), present.end(), there) -
                                           present.begin())].first;
  };
  throw NotOurs("it has a " + at(true) + " table but no " + at(false) + " table");
}

// Whether the store's tables are this program's: another program's file with a runs table of
// its own, a view in place of a table (whose reading could run without end), a table with
// columns added or taken away, is no store of runs, nor of pools. version 0: none recorded
// yet, so neither runs nor pages may be there.
void CheckOurs(SqlDb& db, int version) {
  if (const std::string trigger = db.TriggerOn({"runs", "pages", "schema_version", "serial_pools",
                                                "serial_units", "serial_runs"});
      !trigger.empty())
    throw NotOurs("its tables have a trigger or rule of another program's (" + OneLine(trigger) + ")");
  CheckPools(db, version);
  if (version == 0) {
    for (const std::string name : {"runs", "pages", "schema_version"}) {
      const SqlDb::Shape shape = db.ShapeOf(name);
      if (shape.kind == SqlDb::Shape::Other)
        throw NotOurs("its " + name + " is " + shape.what + ", not a table");
      if (shape.kind == SqlDb::Shape::Table && name != "schema_version")
        throw NotOurs("it has a " + name + " table but no schema version");
    }
    // The pools may be made before the first run (by an earlier build, without a version).
    if (!db.HoldsOnly({"runs", "pages", "schema_version", "serial_pools", "serial_units",
                       "serial_runs"}))
      throw NotOurs("it holds another program's tables");
    return;
  }
  if (version == 1) {
    // Brought up to date by the next writer, which needs version 1's runs table to do it.
    const SqlDb::Shape runs = db.ShapeOf("runs");
    if (runs.kind != SqlDb::Shape::Table ||
        std::find(runs.columns.begin(), runs.columns.end(), "port_identity") == runs.columns.end())
      throw NotOurs("it says schema version 1, but its runs table is not of that version");
    return;
  }
  std::vector<std::string> runs = {"id"};
  for (std::size_t at = 0; at < RunColumns.size();) {
    const auto end = std::min(RunColumns.find(',', at), RunColumns.size());
    runs.emplace_back(RunColumns.substr(at, end - at));
    at = RunColumns.find_first_not_of(", ", end);
  }
  CheckColumns(db, {{"runs", runs},
                    {"pages", {"run_id", "seq", "address", "attempts", "outcome"}},
                    {"schema_version", {"version"}}});
}

RecordError TooNew(int v) {
  return RecordError("the store's schema is version " + std::to_string(v) +
                     ", newer than this program's " + std::to_string(RecordSchemaVersion));
}

// The one version the store says it is (0: none yet). A table of none, or of several, says
// nothing a reader or writer could trust: which of them would a newer program have written?
int StoredVersion(SqlDb& db) {
  if (!db.HasTable("schema_version")) return 0;
  const auto rows = db.Run("SELECT version FROM schema_version");
  if (rows.empty()) throw RecordError("the store's schema_version table is empty");
  std::vector<int> versions;
  for (const auto& row : rows) {
    try {
      std::size_t used = 0;
      const std::string text = row[0].value_or("");
      versions.push_back(std::stoi(text, &used));
      if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::logic_error&) {
      throw RecordError("the store's schema_version table holds something that is no version");
    }
  }
  if (versions.size() > 1) {
    std::string listed;
    for (const int v : versions) listed += (listed.empty() ? "" : ", ") + std::to_string(v);
    const int newest = *std::max_element(versions.begin(), versions.end());
    throw RecordError("the store's schema_version table holds " + std::to_string(versions.size()) +
                      " versions (" + listed + "), not one" +
                      (newest > RecordSchemaVersion ? "; " + std::string(TooNew(newest).what())
                                                    : std::string()));
  }
  return versions[0];
}

}  // namespace

int JudgeStoreToRead(SqlDb& db) {
  const int v = StoredVersion(db);
  if (v > RecordSchemaVersion) throw TooNew(v);
  CheckOurs(db, v);
  // Version 2 differs only in the pools' place, which its pools read as not yet set.
  if (v != 0 && v < PoolPlaceVersion - 1)
    throw RecordError("the store's schema is version " + std::to_string(v) + ", this program reads " +
                      std::to_string(RecordSchemaVersion) +
                      " (the next run recorded into it brings it up to date)");
  return v;
}

void MakeStoreCurrent(SqlDb& db, bool withPools) {
  int v = StoredVersion(db);
  if (v > RecordSchemaVersion) throw TooNew(v);
  // Nothing is written into another program's file, not even the log's mode.
  CheckOurs(db, v);
  db.ReadyToWrite();
  const bool poolsMissing = withPools && !db.HasTable("serial_runs");
  if (v == RecordSchemaVersion && !poolsMissing) return;
  db.BeginSchemaChange();
  try {
    v = StoredVersion(db);  // another command may have done it meanwhile
    if (v > RecordSchemaVersion) throw TooNew(v);
    CheckOurs(db, v);
    if (v == 0) {
      db.Run(Ddl(db, CreateRuns));
      db.Run(Ddl(db, CreatePages));
      db.Run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      if (db.Run("SELECT 1 FROM schema_version").empty())
        db.Run("INSERT INTO schema_version (version) VALUES (?1)",
               {std::to_string(RecordSchemaVersion)});
    }
    if (v == 1) {
      for (const char* sql : Migrate1To2) db.Run(sql);
    }
    if (v < PoolPlaceVersion && db.HasTable("serial_pools") && !PoolsKeepPlace(db))
      for (const char* sql : AddPoolPlace) db.Run(sql);
    if (v != RecordSchemaVersion) {
      for (const char* sql : CreateIndexes) db.Run(sql);
      db.Run("UPDATE schema_version SET version = ?1", {std::to_string(RecordSchemaVersion)});
    }
    if (withPools)
      for (const char* sql : CreatePools) db.Run(sql);
    CheckOurs(db, RecordSchemaVersion);
    db.Run("COMMIT");
  } catch (...) {
    try {
      db.Run("ROLLBACK");
    } catch (const RecordError&) {
    }
    throw;
  }
}

namespace {

SqlValue Text(const std::string& s) { return s; }
SqlValue Num(long long n) { return std::to_string(n); }
SqlValue OrNull(const std::string& s) { return s.empty() ? SqlValue() : SqlValue(s); }

std::string Get(const SqlRow& row, std::size_t i) { return row[i] ? *row[i] : std::string(); }
long long GetNum(const SqlRow& row, std::size_t i) {
  return row[i] && !row[i]->empty() ? std::stoll(*row[i]) : 0;
}

RunRecord FromRow(const SqlRow& row) {
  RunRecord r;
  std::size_t i = 0;
  r.id = Get(row, i++);
  r.started = Get(row, i++);
  r.ended = Get(row, i++);
  r.host = Get(row, i++);
  r.user = Get(row, i++);
  r.version = Get(row, i++);
  r.command = Get(row, i++);
  r.options = Get(row, i++);
  r.port = Get(row, i++);
  r.portResolved = Get(row, i++);
  r.usbId = Get(row, i++);
  r.serial = Get(row, i++);
  r.byId = Get(row, i++);
  r.file = Get(row, i++);
  r.fileSize = row[i] ? GetNum(row, i) : -1;
  ++i;
  r.sha256 = Get(row, i++);
  r.pagesTotal = static_cast<unsigned>(GetNum(row, i++));
  r.pagesWritten = static_cast<unsigned>(GetNum(row, i++));
  r.pagesUnchanged = static_cast<unsigned>(GetNum(row, i++));
  r.pagesFailed = static_cast<unsigned>(GetNum(row, i++));
  r.retries = static_cast<unsigned>(GetNum(row, i++));
  r.bytesSkipped = static_cast<unsigned>(GetNum(row, i++));
  r.skippedWhy = Get(row, i++);
  r.bytesDiffering = static_cast<unsigned>(GetNum(row, i++));
  r.result = Get(row, i++);
  r.exitStatus = static_cast<int>(GetNum(row, i++));
  r.signal = static_cast<int>(GetNum(row, i++));
  r.problem = Get(row, i++);
  r.seconds = row[i] ? std::stod(*row[i]) : 0;
  return r;
}

class SqlStore : public RecordStore {
 public:
  SqlStore(std::unique_ptr<SqlDb> db, bool readOnly) : db_(std::move(db)) {
    if (!readOnly) {
      MakeStoreCurrent(*db_, false);
      return;
    }
    // A reader changes nothing: a schema older than this program's is the next writer's to
    // bring up to date.
    blank_ = JudgeStoreToRead(*db_) == 0;  // a database no run was recorded into yet
  }

  std::string Keep(const RunRecord& r) override {
    std::string placeholders;
    for (int i = 1; i <= 28; ++i) placeholders += (i > 1 ? ", ?" : "?") + std::to_string(i);
    const std::vector<SqlValue> values = {
        Text(r.started), Text(r.ended), Text(r.host), Text(r.user), Text(r.version),
        Text(r.command), Text(r.options), Text(r.port), OrNull(r.portResolved), OrNull(r.usbId),
        OrNull(r.serial), OrNull(r.byId), Text(r.file),
        r.fileSize < 0 ? SqlValue() : Num(r.fileSize), OrNull(r.sha256), Num(r.pagesTotal),
        Num(r.pagesWritten), Num(r.pagesUnchanged), Num(r.pagesFailed), Num(r.retries),
        Num(r.bytesSkipped), OrNull(r.skippedWhy), Num(r.bytesDiffering), Text(r.result),
        Num(r.exitStatus), Num(r.signal), OrNull(r.problem), std::to_string(r.seconds)};
    db_->Run("BEGIN");
    try {
      const auto rows = db_->Run("INSERT INTO runs (" + std::string(RunColumns) + ") VALUES (" +
                                     placeholders + ") RETURNING id",
                                 values);
      if (rows.empty() || !rows[0][0]) throw RecordError("the store gave the record no id");
      db_->InsertPages(*rows[0][0], r.pages);
      if (!r.unitPool.empty() && db_->HasTable("serial_runs")) {
        db_->Run("INSERT INTO serial_runs (run_id, pool, value) VALUES (CAST(?1 AS BIGINT), ?2, "
                 "CAST(?3 AS BIGINT)) ON CONFLICT DO NOTHING",
                 {*rows[0][0], r.unitPool, Num(static_cast<long long>(r.unitValue))});
        if (r.unitTook) {
          db_->Run("UPDATE serial_units SET run_id = CAST(?1 AS BIGINT) WHERE pool = ?2 AND "
                   "value = CAST(?3 AS BIGINT) AND run_id IS NULL",
                   {*rows[0][0], r.unitPool, Num(static_cast<long long>(r.unitValue))});
          // A unit whose result could not be said when its run ended (the store did not
          // answer; the record waited in the spool) gets it from the record.
          const std::string result = r.signal != 0 || r.exitStatus > 128 ? unit_result::Interrupted
                                     : r.result == FlashOkText             ? unit_result::Ok
                                                                          : unit_result::Failed;
          db_->Run("UPDATE serial_units SET result = ?3 WHERE pool = ?1 AND "
                   "value = CAST(?2 AS BIGINT) AND result = ?4",
                   {r.unitPool, Num(static_cast<long long>(r.unitValue)), result, unit_result::Taken});
        }
      }
      db_->Run("COMMIT");
      return *rows[0][0];
    } catch (...) {
      try {
        db_->Run("ROLLBACK");
      } catch (const RecordError&) {
      }
      throw;
    }
  }

  std::vector<RunRecord> Find(const HistoryFilter& f) override {
    std::vector<RunRecord> out;
    Each(f, [&out](const RunRecord& r) {
      out.push_back(r);
      return true;
    });
    return out;
  }

  void Each(const HistoryFilter& f, const std::function<bool(const RunRecord&)>& visit) override {
    if (blank_) return;
    // Only fixed fragments make up the statement; every value is bound.
    std::string where;
    std::vector<SqlValue> params;
    const auto add = [&](const char* condition, const std::vector<std::string>& values) {
      std::string c = condition;
      for (const auto& value : values) {
        params.push_back(value);
        c.replace(c.find('$'), 1, "?" + std::to_string(params.size()));
      }
      where += (where.empty() ? " WHERE " : " AND ") + c;
    };
    if (!f.id.empty()) add("CAST(id AS TEXT) = $", {f.id});
    if (!f.port.empty()) add("(port = $ OR port_resolved = $)", {f.port, f.port});
    if (!f.serial.empty()) add("serial = $", {f.serial});
    if (!f.file.empty()) add("file = $", {f.file});
    if (!f.sha256.empty()) add("substr(sha256, 1, length(CAST($ AS TEXT))) = $", {f.sha256, f.sha256});
    if (!f.since.empty()) add("started >= $", {f.since});
    if (!f.unit.empty()) {
      // The runs of a unit are those its number's pool linked to it.
      if (!db_->HasTable("serial_runs")) return;
      add("id IN (SELECT run_id FROM serial_runs WHERE value = CAST($ AS BIGINT))", {f.unit});
    }
    if (f.ok) where += (where.empty() ? " WHERE " : " AND ") + std::string(*f.ok ? "exit_status = 0" : "exit_status <> 0");
    // A batch at a time, each after the last one's oldest run (by start, then id): a store of
    // a million runs costs no more memory than one of a few hundred.
    constexpr unsigned Batch = 500;
    unsigned left = f.limit;  // 0: all
    std::optional<std::pair<std::string, std::string>> after;
    for (;;) {
      const unsigned size = left == 0 ? Batch : std::min(left, Batch);
      std::vector<SqlValue> batchParams = params;
      std::string batchWhere = where;
      if (after) {
        batchParams.push_back(after->first);
        const std::string s = "?" + std::to_string(batchParams.size());
        batchParams.push_back(after->second);
        const std::string i = "?" + std::to_string(batchParams.size());
        // "started <= last" bounds the index walk, so that each batch begins where the last
        // one ended rather than at the newest run (which made a large store's reading grow
        // with the square of its runs); the rest only sorts out the runs of that same start.
        batchWhere += (batchWhere.empty() ? " WHERE " : " AND ") +
                      ("started <= " + s + " AND (started < " + s + " OR id < CAST(" + i +
                       " AS BIGINT))");
      }
      batchParams.push_back(std::to_string(size));
      const std::string sql = "SELECT id, " + std::string(RunColumns) + " FROM runs" + batchWhere +
                              " ORDER BY started DESC, id DESC LIMIT ?" +
                              std::to_string(batchParams.size());
      const auto rows = db_->Run(sql, batchParams);
      for (const auto& row : rows) {
        const RunRecord r = FromRow(row);
        after.emplace(r.started, r.id);
        if (!visit(r)) return;
      }
      if (rows.size() < size) return;
      if (left != 0 && (left -= size) == 0) return;
    }
  }

  std::vector<PageRow> Pages(const std::string& id) override {
    if (blank_) return {};
    std::vector<PageRow> pages;
    for (const auto& row : db_->Run(
             "SELECT address, attempts, outcome FROM pages WHERE run_id = ?1 ORDER BY seq", {id})) {
      PageRow p;
      p.address = static_cast<std::uint16_t>(GetNum(row, 0));
      p.attempts = static_cast<std::uint8_t>(GetNum(row, 1));
      p.outcome = row[2] && !row[2]->empty() ? (*row[2])[0] : '?';
      pages.push_back(p);
    }
    return pages;
  }

  bool Holds(const RunRecord& r) override {
    if (blank_) return false;
    return !db_->Run("SELECT 1 FROM runs WHERE started = ?1 AND ended = ?2 AND host = ?3 AND "
                     "port = ?4 AND options = ?5 LIMIT 1",
                     {r.started, r.ended, r.host, r.port, r.options})
                .empty();
  }

  int SchemaVersion() override { return StoredVersion(*db_); }
  std::string Name() const override { return db_->Name(); }

 private:
  std::unique_ptr<SqlDb> db_;
  bool blank_ = false;
};

// Where the connection text starts: blanks before it are libpq's to skip too.
std::string_view Unpadded(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n')) t.remove_prefix(1);
  return t;
}

bool IsUrl(std::string_view t) { return t.find("://") != std::string_view::npos; }

bool IsPgUrl(std::string_view t) {
  return t.rfind("postgresql://", 0) == 0 || t.rfind("postgres://", 0) == 0;
}

// A libpq "key=value" text: a word of letters first, then "=" (blanks allowed between). A
// file whose name looks so is given as ./name.
bool IsKeyValue(std::string_view t) {
  t = Unpadded(t);
  std::size_t i = 0;
  while (i < t.size() && (std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
  if (i == 0) return false;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i < t.size() && t[i] == '=';
}

bool IsPostgres(std::string_view t) { return IsPgUrl(Unpadded(t)) || IsKeyValue(t); }

// libpq's own reading of a connection text, so that every form it takes (blanks around "=",
// quoting, percent-encoded URL parameters, a URL's user:password@) is judged as libpq will
// use it. Empty when libpq cannot read it.
struct ConnOptions {
  bool read = false;
  std::vector<std::pair<std::string, std::string>> set;  // keyword, value
};

ConnOptions ParseConn(const std::string& text) {
  ConnOptions o;
  char* error = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &error);
  PQfreemem(error);  // may repeat part of the text: never shown
  if (opts == nullptr) return o;
  o.read = true;
  for (PQconninfoOption* p = opts; p->keyword != nullptr; ++p)
    if (p->val != nullptr) o.set.emplace_back(p->keyword, p->val);
  PQconninfoFree(opts);
  return o;
}

// Why a PostgreSQL target must not be used or shown, or empty. A dbname that is itself a
// connection text (libpq expands the first one) is looked into as well.
// libpq keeps only the last of a repeated keyword, so its reading alone misses a password
// that an empty "password=" after it, or a later dbname, hides. The text itself is looked at
// too, percent-decoded and in lower case: the word "password" anywhere, or a URL's
// user:secret@ anywhere in it (also one nested in a dbname).
bool TextHoldsSecret(const std::string& text) {
  std::string t;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      t += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      t += text[i];
    }
  }
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.find("password") != std::string::npos) return true;
  for (auto at = t.find("://"); at != std::string::npos; at = t.find("://", at + 3)) {
    const auto start = at + 3;
    const auto end = t.find_first_of("/?# \t'\"", start);
    const std::string authority = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto userEnd = authority.rfind('@');
    if (userEnd != std::string::npos && authority.substr(0, userEnd).find(':') != std::string::npos)
      return true;
  }
  return false;
}

std::string SecretProblem(const std::string& text, int depth = 0) {
  if (depth == 0 && TextHoldsSecret(text))
    return "a password does not go into it (the word \"password\", or a URL's user:password@, "
           "anywhere in it): put it into ~/.pgpass or PGPASSWORD";
  const ConnOptions o = ParseConn(text);
  if (!o.read)
    return "libpq cannot read it as a connection text (a keyword it does not know, such as "
           "an upper-case one, a missing \"=\" or an unclosed quote; a file of such a name is "
           "given as ./NAME)";
  for (const auto& [key, value] : o.set) {
    if ((key == "password" || key == "sslpassword") && !value.empty())
      return "a password does not go into it: put it into ~/.pgpass or PGPASSWORD";
    if (key == "dbname" && depth < 2 && (IsPostgres(value) || value.find('=') != std::string::npos)) {
      const std::string inner = SecretProblem(value, depth + 1);
      if (!inner.empty()) return inner;
    }
  }
  return {};
}

// The target rebuilt from what libpq read, without its password: safe to show whatever the
// text held.
std::string SafeConnText(const std::string& text) {
  const ConnOptions o = ParseConn(text);
  if (!o.read) return "a PostgreSQL connection text (not shown)";
  std::string shown;
  for (const auto& [key, value] : o.set) {
    if (key == "password" || key == "sslpassword") continue;
    if (key == "dbname" && !SecretProblem(value, 1).empty()) continue;
    shown += (shown.empty() ? "" : " ") + key + "=" + value;
  }
  return shown.empty() ? "a PostgreSQL database" : shown;
}

}  // namespace

std::string RefusedRecordTarget(const std::string& target) {
  if (target.empty()) return "the place for records is empty";
  if (target == "-") return "records go into a file or a database, not to standard output";
  if (IsPostgres(target)) return SecretProblem(target);
  if (IsUrl(target))
    return "records go into a file or a postgresql:// database (the scheme is lower case)";
  return {};
}

bool IsDatabaseTarget(const std::string& target) { return IsPostgres(target); }


std::string ShownRecordTarget(const std::string& target) {
  if (IsPostgres(target)) return SecretProblem(target).empty() ? target : SafeConnText(target);
  if (IsUrl(target)) return "a URL (not shown)";
  return target;
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // No overlong forms, no surrogates, nothing past U+10FFFF.
      unsigned cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
      ok = cp >= (n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u) && cp <= 0x10FFFF &&
           (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && c != 0) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string ThisHost() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string ThisUser() {
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
    return pw->pw_name;
  return std::to_string(geteuid());
}

namespace {

// The owner of the nearest folder on the way to place that is there.
std::optional<uid_t> OwnerOnTheWay(std::filesystem::path place) {
  struct stat st {};
  for (; !place.empty(); place = place.parent_path()) {
    if (::stat(place.c_str(), &st) == 0) return st.st_uid;
    if (place == place.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::string DefaultRecordPlace() {
  std::string place;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // Without HOME (a service, env -i) the user's home is the one the password database names:
  // records are not off only because the environment is bare.
  std::string homeDir = home != nullptr ? home : "";
  if (homeDir.empty()) {
    if (const passwd* pw = getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr)
      homeDir = pw->pw_dir;
  }
  const bool homeKnown = !homeDir.empty() && homeDir[0] == '/';
  while (!homeDir.empty() && homeDir.back() == '/') homeDir.pop_back();  // "/" gives "/.local"
  if (state != nullptr && state[0] == '/')
    place = std::string(state) + "/plenk-update/runs.sqlite";
  else if (homeKnown)
    place = homeDir + "/.local/state/plenk-update/runs.sqlite";
  // Root with another user's home or state folder (sudo -E keeps them) would make folders of
  // root's in that user's home, which the user could then not use: root's records go into
  // root's own home.
  if (::geteuid() == 0 && !place.empty()) {
    const auto owner = OwnerOnTheWay(std::filesystem::path(place).parent_path());
    if (owner && *owner != 0) {
      const passwd* pw = getpwuid(0);
      place = pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/'
                  ? std::string(pw->pw_dir) + "/.local/state/plenk-update/runs.sqlite"
                  : std::string();
    }
  }
  return place;
}

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& target, const StopTest& stopped) {
  if (const std::string why = RefusedRecordTarget(target); !why.empty()) throw RecordError(why);
  if (IsPostgres(target))
    return std::make_unique<SqlStore>(OpenPostgres(target, target, stopped), false);
  return std::make_unique<SqlStore>(OpenSqlite(target, false, stopped), false);
}

std::unique_ptr<RecordStore> OpenRecordStoreToRead(const std::string& target, const StopTest& stopped) {
  if (const std::string why = RefusedRecordTarget(target); !why.empty()) throw RecordError(why);
  if (IsPostgres(target))
    return std::make_unique<SqlStore>(OpenPostgres(target, target, stopped), true);
  return std::make_unique<SqlStore>(OpenSqlite(target, true, stopped), true);
}

}  // namespace plenk
