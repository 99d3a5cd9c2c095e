#include "record/Serials.h"

#include <algorithm>
#include <filesystem>

#include "RSCOM/StopRequest.h"
#include "image/UnitSerial.h"
#include "record/SqlDb.h"

namespace plenk {

namespace {

// A file store is written by one connection at a time: with a line's benches all taking
// numbers and keeping records in it, a take waits its turn this long before the unit is
// refused.
constexpr int SqliteTakeWaitMs = 10000;
// A server is waited for alike: a line's benches starting at once make it let in one
// connection after another, and the takes queue on the pool's row.
constexpr PgWaits PgTakeWaits{10000, 10000, true, false};
// After the command's check reached it: a server away for a moment is being restarted.
constexpr PgWaits PgReachedWaits{10000, 10000, true, true};
// Beside another connection of the command's: a record's bounds, and no wait for a slot.
constexpr PgWaits PgBesideWaits{2000, 2000, false, false};

SqlValue Num(std::uint64_t v) { return std::to_string(v); }
SqlValue OrNull(const std::string& s) { return s.empty() ? SqlValue() : SqlValue(s); }
std::string Get(const SqlRow& row, std::size_t i) { return row[i] ? *row[i] : std::string(); }
std::uint64_t GetNum(const SqlRow& row, std::size_t i) {
  return row[i] && !row[i]->empty() ? std::stoull(*row[i]) : 0;
}

// Runs body in one transaction, which begin starts; a failure rolls it back and is passed on.
template <typename Begin, typename Body>
auto InTransaction(SqlDb& db, Begin begin, Body body) {
  begin();
  try {
    auto result = body();
    db.Run("COMMIT");
    return result;
  } catch (...) {
    try {
      db.Run("ROLLBACK");
    } catch (const RecordError&) {
    }
    throw;
  }
}

class SqlSerialStore : public SerialStore {
 public:
  // db null: a file that is not there, read as a store without pools.
  SqlSerialStore(std::unique_ptr<SqlDb> db, bool toWrite, std::string name)
      : db_(std::move(db)), name_(std::move(name)) {
    if (!db_) {
      blank_ = true;
      return;
    }
    // The store judged as the records judge it: a newer program may keep its pools otherwise
    // (a number given twice), another program's file is left as it was.
    if (!toWrite) {
      JudgeStoreToRead(*db_);
      blank_ = !db_->HasTable("serial_runs");
    } else {
      MakeStoreCurrent(*db_, true);
    }
    // A store of version 2, read, has pools without a place.
    if (!blank_) {
      const auto columns = db_->ShapeOf("serial_pools").columns;
      placed_ = std::find(columns.begin(), columns.end(), "place_format") != columns.end();
    }
  }

  void CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last, bool mac,
                  const std::string& created, const PoolPlace& place) override {
    // One maker at a time (the schema's lock): two pools made at once could each find the
    // other's numbers free.
    InTransaction(*db_, [&] { db_->BeginSchemaChange(); }, [&] {
      if (!db_->Run("SELECT 1 FROM serial_pools WHERE name = ?1", {name}).empty())
        throw SerialError(SerialError::Kind::Pool,
                          "there is a pool named " + name + " already in " + Name() +
                              "; a pool's numbers are never given twice, so it is not made anew");
      // A name another differs from only in case is one typo away from a second pool.
      const auto alike = db_->Run("SELECT name FROM serial_pools WHERE lower(name) = lower(?1)", {name});
      if (!alike.empty())
        throw SerialError(SerialError::Kind::Pool,
                          "there is a pool named " + Get(alike[0], 0) + " in " + Name() +
                              "; a name that differs only in case would be a second pool by mistake");
      // Two pools over one number would give it to two units.
      const auto overlap = db_->Run(
          "SELECT name, first_value, last_value, shown_as FROM serial_pools WHERE "
          "first_value <= CAST(?2 AS BIGINT) AND last_value >= CAST(?1 AS BIGINT) ORDER BY first_value",
          {Num(first), Num(last)});
      if (!overlap.empty()) {
        const bool shownMac = Get(overlap[0], 3) == "mac";
        throw SerialError(SerialError::Kind::Pool,
                          "the pool " + Get(overlap[0], 0) + " in " + Name() + " holds " +
                              UnitValueText(GetNum(overlap[0], 1), shownMac) + " to " +
                              UnitValueText(GetNum(overlap[0], 2), shownMac) +
                              " already; two pools over one number would give it to two units");
      }
      db_->Run("INSERT INTO serial_pools (name, first_value, last_value, next_value, shown_as, "
               "created, place_address, place_format) VALUES (?1, CAST(?2 AS BIGINT), "
               "CAST(?3 AS BIGINT), CAST(?2 AS BIGINT), ?4, ?5, CAST(?6 AS BIGINT), ?7)",
               {name, Num(first), Num(last), std::string(mac ? "mac" : "number"), created,
                place.Set() ? Num(place.address) : SqlValue(), OrNull(place.format)});
      return 0;
    });
  }

  UnitPool Pool(const std::string& name) override {
    const auto rows =
        blank_ ? std::vector<SqlRow>{}
               : db_->Run(std::string("SELECT first_value, last_value, next_value, shown_as, created, ") +
                              (placed_ ? "place_address, place_format" : "NULL, NULL") +
                              " FROM serial_pools WHERE name = ?1",
                          {name});
    if (rows.empty()) {
      // A name that differs from a pool's only in case names no pool, and cannot make one.
      const auto like =
          blank_ ? std::vector<SqlRow>{}
                 : db_->Run("SELECT name FROM serial_pools WHERE lower(name) = lower(?1)", {name});
      if (!like.empty() && like[0][0])
        throw SerialError(SerialError::Kind::Pool,
                          "there is no pool named " + name + " in " + Name() + "; there is " +
                              *like[0][0] + ", and pool names are told apart by case");
      throw SerialError(SerialError::Kind::Pool,
                        "there is no pool named " + name + " in " + Name() +
                            " (plenk-update serials create " + name + " --from A --to B)");
    }
    UnitPool p;
    p.name = name;
    p.first = GetNum(rows[0], 0);
    p.last = GetNum(rows[0], 1);
    p.next = GetNum(rows[0], 2);
    p.mac = Get(rows[0], 3) == "mac";
    p.created = Get(rows[0], 4);
    p.place = PlaceOf(rows[0], 5);
    const auto counts = db_->Run(
        "SELECT count(*), "
        "coalesce(sum(CASE WHEN result = ?2 THEN 1 ELSE 0 END), 0), "
        "coalesce(sum(CASE WHEN result = ?3 THEN 1 ELSE 0 END), 0), "
        "coalesce(sum(CASE WHEN result = ?4 THEN 1 ELSE 0 END), 0), "
        "coalesce(max(value), 0) "
        "FROM serial_units WHERE pool = ?1",
        {name, unit_result::Ok, unit_result::Interrupted, unit_result::Taken});
    p.given = GetNum(counts[0], 0);
    p.ok = GetNum(counts[0], 1);
    p.interrupted = GetNum(counts[0], 2);
    p.unsettled = GetNum(counts[0], 3);
    p.highest = GetNum(counts[0], 4);
    // The next number as it stands after the units were counted: another bench's take in
    // between (a server's statements each see what was committed when they began) must not
    // look like a pool set back among its given numbers.
    if (const auto again = db_->Run("SELECT next_value FROM serial_pools WHERE name = ?1", {name});
        !again.empty())
      p.next = GetNum(again[0], 0);
    p.failed = p.given - p.ok - p.interrupted - p.unsettled;
    return p;
  }

  std::vector<UnitPool> PlacedPools() override {
    std::vector<UnitPool> pools;
    if (blank_ || !placed_) return pools;
    for (const auto& row : db_->Run(
             "SELECT name, first_value, last_value, shown_as, place_address, place_format FROM "
             "serial_pools WHERE place_format IS NOT NULL ORDER BY name")) {
      UnitPool p;
      p.name = Get(row, 0);
      p.first = GetNum(row, 1);
      p.last = GetNum(row, 2);
      p.mac = Get(row, 3) == "mac";
      p.place = PlaceOf(row, 4);
      pools.push_back(p);
    }
    return pools;
  }

  std::uint64_t Take(const std::string& pool, const UnitTaker& by, const std::string& when,
                     const PoolPlace& place) override {
    if (blank_) Pool(pool);  // says there is none
    return InTransaction(*db_, [&] { db_->BeginWrite(); }, [&] {
      // The row is the pool's lock: one taker at a time moves its next number on. Whatever is
      // refused below rolls the move back.
      const auto rows = db_->Run(
          "UPDATE serial_pools SET next_value = next_value + 1 WHERE name = ?1 AND "
          "next_value <= last_value RETURNING next_value - 1, first_value, place_address, "
          "place_format",
          {pool});
      if (rows.empty() || !rows[0][0]) {
        const UnitPool p = Pool(pool);
        if (const std::string damage = p.Damage(); !damage.empty())
          throw SerialError(SerialError::Kind::Store, damage + " (in " + Name() + ")");
        throw SerialError(SerialError::Kind::Pool,
                          "the pool " + pool + " is exhausted: all " +
                              std::to_string(p.last - p.first + 1) + " of its numbers were given");
      }
      const std::uint64_t value = std::stoull(*rows[0][0]);
      // A pool edited by hand: its next number below its range, or one given already.
      if (value < GetNum(rows[0], 1) ||
          !db_->Run("SELECT 1 FROM serial_units WHERE pool = ?1 AND value = CAST(?2 AS BIGINT)",
                    {pool, Num(value)})
               .empty()) {
        UnitPool p = Pool(pool);
        p.next = value;  // as it stood before this take moved it on
        const std::string damage = p.Damage();
        throw SerialError(SerialError::Kind::Store,
                          (damage.empty() ? "the pool " + pool + "'s next number " +
                                                std::to_string(value) + " was given already"
                                          : damage) +
                              " (in " + Name() + ")");
      }
      const PoolPlace kept = PlaceOf(rows[0], 2);
      if (place.Set()) {
        if (kept.Set() && !(kept == place))
          throw SerialError(SerialError::Kind::Place, PlaceClash(pool, kept, place));
        if (!kept.Set())
          db_->Run("UPDATE serial_pools SET place_address = CAST(?2 AS BIGINT), place_format = ?3 "
                   "WHERE name = ?1",
                   {pool, Num(place.address), place.format});
      }
      db_->Run("INSERT INTO serial_units (pool, value, taken, host, user_name, port, port_resolved, "
               "usb_id, adapter_serial, by_id, sha256, run_started, result) VALUES (?1, "
               "CAST(?2 AS BIGINT), ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
               {pool, Num(value), when, OrNull(by.host), OrNull(by.user), OrNull(by.port),
                OrNull(by.portResolved), OrNull(by.usbId), OrNull(by.adapterSerial),
                OrNull(by.byId), OrNull(by.sha256), OrNull(by.runStarted), unit_result::Taken});
      return value;
    });
  }

  void Settle(const std::string& pool, std::uint64_t value, const std::string& result,
              const std::string& runId) override {
    db_->Run("UPDATE serial_units SET result = ?3, run_id = CAST(?4 AS BIGINT) WHERE pool = ?1 AND "
             "value = CAST(?2 AS BIGINT)",
             {pool, Num(value), result, OrNull(runId)});
  }

  void LinkRun(const std::string& runId, const std::string& pool, std::uint64_t value) override {
    db_->Run("INSERT INTO serial_runs (run_id, pool, value) VALUES (CAST(?1 AS BIGINT), ?2, "
             "CAST(?3 AS BIGINT)) ON CONFLICT DO NOTHING",
             {runId, pool, Num(value)});
  }

  std::optional<UnitEntry> Unit(const std::string& pool, std::uint64_t value) override {
    if (blank_) return std::nullopt;
    const auto rows = db_->Run(
        std::string("SELECT ") + UnitColumns +
            " FROM serial_units WHERE pool = ?1 AND value = CAST(?2 AS BIGINT)",
        {pool, Num(value)});
    if (rows.empty()) return std::nullopt;
    UnitEntry u;
    u.pool = pool;
    u.value = value;
    Fill(u, rows[0], 0);
    return u;
  }

  // The unit's columns Fill reads, in its order.
  static constexpr const char* UnitColumns =
      "taken, host, user_name, port, port_resolved, usb_id, adapter_serial, by_id, sha256, "
      "run_started, result, run_id";

  // The unit's columns from taken to run_id (UnitColumns), from column i on.
  static void Fill(UnitEntry& u, const SqlRow& r, std::size_t i) {
    u.taken = Get(r, i++);
    u.by.host = Get(r, i++);
    u.by.user = Get(r, i++);
    u.by.port = Get(r, i++);
    u.by.portResolved = Get(r, i++);
    u.by.usbId = Get(r, i++);
    u.by.adapterSerial = Get(r, i++);
    u.by.byId = Get(r, i++);
    u.by.sha256 = Get(r, i++);
    u.by.runStarted = Get(r, i++);
    u.result = Get(r, i++);
    u.runId = Get(r, i++);
  }

  std::vector<UnitEntry> Units(const std::string& pool) override {
    std::vector<UnitEntry> units;
    if (blank_) return units;
    for (const auto& r : db_->Run(
             std::string("SELECT value, ") + UnitColumns +
                 " FROM serial_units WHERE pool = ?1 ORDER BY value",
             {pool})) {
      UnitEntry u;
      u.pool = pool;
      u.value = GetNum(r, 0);
      Fill(u, r, 1);
      units.push_back(u);
    }
    return units;
  }

  std::vector<UnitEntry> UnitsNumbered(std::uint64_t value) override {
    std::vector<UnitEntry> units;
    if (blank_) return units;
    for (const auto& r : db_->Run(
             std::string("SELECT pool, ") + UnitColumns +
                 " FROM serial_units WHERE value = CAST(?1 AS BIGINT) ORDER BY pool",
             {Num(value)})) {
      UnitEntry u;
      u.pool = Get(r, 0);
      u.value = value;
      Fill(u, r, 1);
      units.push_back(u);
    }
    return units;
  }

  std::map<std::string, std::pair<std::string, std::uint64_t>> UnitsOfRuns(
      const std::vector<std::string>& runIds) override {
    std::map<std::string, std::pair<std::string, std::uint64_t>> units;
    if (blank_) return units;
    for (const auto& id : runIds) {
      const auto rows = db_->Run(
          "SELECT pool, value FROM serial_runs WHERE run_id = CAST(?1 AS BIGINT) ORDER BY pool",
          {id});
      if (!rows.empty()) units[id] = {Get(rows[0], 0), GetNum(rows[0], 1)};
    }
    return units;
  }

  std::string MissingGrant(bool take) override {
    if (!server_ || blank_) return {};
    // Each checked before any device is touched: a grant found missing at the take, or when
    // the record is kept, would leave a unit written and its number unsettled.
    static const std::vector<std::pair<const char*, const char*>> Taking = {
        {"serial_pools", "SELECT"}, {"serial_pools", "UPDATE"}, {"serial_units", "SELECT"},
        {"serial_units", "INSERT"}, {"serial_units", "UPDATE"}, {"serial_runs", "SELECT"},
        {"serial_runs", "INSERT"},  {"runs", "INSERT"},         {"pages", "INSERT"},
        {"runs", "SELECT"},         {"schema_version", "SELECT"}};
    static const std::vector<std::pair<const char*, const char*>> Looking = {
        {"serial_pools", "SELECT"}, {"serial_units", "SELECT"}, {"serial_runs", "INSERT"},
        {"runs", "INSERT"},         {"pages", "INSERT"},        {"runs", "SELECT"},
        {"schema_version", "SELECT"}};
    for (const auto& [table, grant] : take ? Taking : Looking) {
      if (!db_->HasTable(table)) continue;  // the runs' tables, made by the first record
      const auto rows = db_->Run("SELECT CAST(has_table_privilege(CAST(?1 AS TEXT), CAST(?2 AS TEXT)) AS TEXT)",
                                 {std::string(table), std::string(grant)});
      if (!rows.empty() && rows[0][0] && (*rows[0][0] == "false" || *rows[0][0] == "f"))
        return std::string(grant) + " on " + table;
    }
    return {};
  }

  std::string Name() const override { return OneLine(name_); }
  bool HoldsPools() const override { return !blank_; }
  void OnServer() { server_ = true; }

 private:
  static PoolPlace PlaceOf(const SqlRow& row, std::size_t i) {
    PoolPlace place;
    if (!row[i] || !row[i + 1]) return place;
    place.address = static_cast<std::uint32_t>(GetNum(row, i));
    place.format = Get(row, i + 1);
    return place;
  }

  std::unique_ptr<SqlDb> db_;
  std::string name_;
  bool blank_ = false;   // a store without pools yet, opened to read
  bool placed_ = true;   // its pools keep their place (not a store of version 2, read)
  bool server_ = false;  // PostgreSQL: a role with grants
};

// A store's own fault (not reached, no answer in time, refused) as the pools say it.
template <typename Body>
auto StoreFault(Body body) {
  try {
    return body();
  } catch (const SerialError&) {
    throw;
  } catch (const StoreUnreachable& e) {
    throw SerialError(SerialError::Kind::Store, e.what(), true);
  } catch (const std::exception& e) {
    throw SerialError(SerialError::Kind::Store, e.what());
  }
}

// Every call's store fault becomes a SerialError of the store's kind.
class GuardedStore : public SerialStore {
 public:
  explicit GuardedStore(std::unique_ptr<SerialStore> inner) : inner_(std::move(inner)) {}
  void CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last, bool mac,
                  const std::string& created, const PoolPlace& place) override {
    StoreFault([&] {
      inner_->CreatePool(name, first, last, mac, created, place);
      return 0;
    });
  }
  UnitPool Pool(const std::string& name) override {
    return StoreFault([&] { return inner_->Pool(name); });
  }
  std::vector<UnitPool> PlacedPools() override {
    return StoreFault([&] { return inner_->PlacedPools(); });
  }
  std::uint64_t Take(const std::string& pool, const UnitTaker& by, const std::string& when,
                     const PoolPlace& place) override {
    return StoreFault([&] { return inner_->Take(pool, by, when, place); });
  }
  std::vector<UnitEntry> Units(const std::string& pool) override {
    return StoreFault([&] { return inner_->Units(pool); });
  }
  std::vector<UnitEntry> UnitsNumbered(std::uint64_t value) override {
    return StoreFault([&] { return inner_->UnitsNumbered(value); });
  }
  std::string MissingGrant(bool take) override {
    return StoreFault([&] { return inner_->MissingGrant(take); });
  }
  void Settle(const std::string& pool, std::uint64_t value, const std::string& result,
              const std::string& runId) override {
    StoreFault([&] {
      inner_->Settle(pool, value, result, runId);
      return 0;
    });
  }
  void LinkRun(const std::string& runId, const std::string& pool, std::uint64_t value) override {
    StoreFault([&] {
      inner_->LinkRun(runId, pool, value);
      return 0;
    });
  }
  std::optional<UnitEntry> Unit(const std::string& pool, std::uint64_t value) override {
    return StoreFault([&] { return inner_->Unit(pool, value); });
  }
  std::map<std::string, std::pair<std::string, std::uint64_t>> UnitsOfRuns(
      const std::vector<std::string>& runIds) override {
    return StoreFault([&] { return inner_->UnitsOfRuns(runIds); });
  }
  std::string Name() const override { return inner_->Name(); }
  bool HoldsPools() const override { return inner_->HoldsPools(); }

 private:
  std::unique_ptr<SerialStore> inner_;
};

}  // namespace

std::unique_ptr<SerialStore> SerialStore::Open(const std::string& target, bool toWrite, Wait wait) {
  return StoreFault([&]() -> std::unique_ptr<SerialStore> {
    if (const std::string why = RefusedRecordTarget(target); !why.empty())
      throw SerialError(SerialError::Kind::Store, why);
    const std::string shown = ShownRecordTarget(target);
    std::unique_ptr<SqlDb> db;
    std::error_code ec;
    // A stop asked for while a statement waits (for a server, or for another command's lock on
    // the file) ends the wait; a store opened after the stop (the wind-down settling what
    // became of the units) keeps its bound.
    const bool stoppedBefore = ProcessStop().Requested();
    // Reading makes nothing: a file that is not there holds no pool.
    if (IsDatabaseTarget(target)) {
      db = OpenPostgres(target, shown,
                        [stoppedBefore] { return !stoppedBefore && ProcessStop().Requested(); },
                        wait == Wait::Beside    ? PgBesideWaits
                        : wait == Wait::Reached ? PgReachedWaits
                                                : PgTakeWaits);
    } else if (toWrite || std::filesystem::exists(target, ec)) {
      db = OpenSqlite(target, !toWrite,
                      [stoppedBefore] { return !stoppedBefore && ProcessStop().Requested(); });
      db->SetBusyWaitMs(SqliteTakeWaitMs);
    }
    const bool server = IsDatabaseTarget(target);
    auto store = std::make_unique<SqlSerialStore>(std::move(db), toWrite, shown);
    if (server) store->OnServer();
    return std::make_unique<GuardedStore>(std::move(store));
  });
}

}  // namespace plenk
