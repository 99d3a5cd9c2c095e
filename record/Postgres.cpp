#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "RSCOM/StopRequest.h"
#include "record/SqlDb.h"

namespace plenk {

namespace {

// A server that has not answered this long after its statement_timeout has gone away.
constexpr int AnswerGraceMs = 2000;
// How often a wait looks whether a stop was asked for.
constexpr int LookMs = 50;

// The shared SQL numbers its parameters ?1, ?2, ...; PostgreSQL wants $1, $2, ....
std::string Dollars(const std::string& sql) {
  std::string o = sql;
  for (std::size_t i = 0; i + 1 < o.size(); ++i)
    if (o[i] == '?' && o[i + 1] >= '0' && o[i + 1] <= '9') o[i] = '$';
  return o;
}

std::string Trimmed(const char* message) {
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  const auto nl = s.find('\n');  // the first line says it; the rest is detail
  if (nl != std::string::npos) s.resize(nl);
  // libpq puts the severity first ("ERROR:  canceling statement ..."): the reason alone.
  for (const char* severity : {"ERROR:  ", "FATAL:  ", "PANIC:  "})
    if (s.rfind(severity, 0) == 0) s.erase(0, std::strlen(severity));
  return s;
}

class PgDb : public SqlDb {
 public:
  PgDb(const std::string& conninfo, const std::string& shown, StopTest stopped, PgWaits waits)
      : shown_(shown), stopped_(std::move(stopped)), waits_(waits) {
    // A store that does not answer costs a run at most this long. The password comes from
    // ~/.pgpass or PGPASSWORD, which libpq reads itself.
    const std::string connectS = std::to_string((waits_.connectMs + 999) / 1000);
    const std::string statementMs = std::to_string(waits_.statementMs);
    // A command stopped (Ctrl-Z, a frozen host) inside a transaction would hold what it
    // locked, a pool's row, for as long as it stays stopped: the server ends its session.
    const std::string idleMs = std::to_string(std::max(2000, waits_.statementMs / 2));
    const std::string options = "-c statement_timeout=" + statementMs +
                                " -c lock_timeout=" + statementMs +
                                " -c idle_in_transaction_session_timeout=" + idleMs;
    const char* keys[] = {"dbname", "connect_timeout", "options", "application_name",
                          "tcp_user_timeout", nullptr};
    const char* values[] = {conninfo.c_str(), connectS.c_str(), options.c_str(), "plenk-update",
                            statementMs.c_str(), nullptr};
    Connect(keys, values);
    // Notices (a table that already exists) are not the operator's business.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgDb() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

 private:
  // One bound for the whole connection: libpq's own time-out counts per host it tries (and
  // once more for each host when it tries without SSL after SSL), so a target of several
  // hosts that do not answer would cost a run seconds a host.
  // A server that is full or starting up lets us in a moment later: within the bound it is
  // asked again (a line's benches, and a command's own ports, each hold a connection).
  void Connect(const char* const* keys, const char* const* values) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waits_.connectMs);
    int pause = 50;
    for (;;) {
      conn_ = PQconnectStartParams(keys, values, 1);
      if (conn_ == nullptr) throw RecordError("out of memory");
      std::string why;
      try {
        if (Connected(deadline, &why)) return;
      } catch (...) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw;
      }
      PQfinish(conn_);
      conn_ = nullptr;
      if (!waits_.askAgain || !ServerBusy(why, waits_.awayToo) ||
          Clock::now() + std::chrono::milliseconds(pause) >= deadline)
        throw StoreUnreachable(why);
      for (const auto until = Clock::now() + std::chrono::milliseconds(pause);
           Clock::now() < until;) {
        if (Stopped()) throw StoreUnreachable("stopped while the store was waited for");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause, LookMs)));
      }
      pause = std::min(pause * 2, 400);
    }
  }

  // True once in; false with why when the server turned the connection down.
  bool Connected(std::chrono::steady_clock::time_point deadline, std::string* why) {
    using Clock = std::chrono::steady_clock;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
      if (PQstatus(conn_) == CONNECTION_BAD || state == PGRES_POLLING_FAILED) {
        *why = Trimmed(PQerrorMessage(conn_));
        return false;
      }
      if (state == PGRES_POLLING_OK) return true;
      if (Stopped()) throw StoreUnreachable("stopped while the store was waited for");
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        throw StoreUnreachable("the database did not answer within " +
                               std::to_string(waits_.connectMs / 1000) + " s");
      pollfd fd{PQsocket(conn_), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, LookMs)));
      if (ready < 0 && errno != EINTR) throw StoreUnreachable(std::strerror(errno));
      if (ready > 0) state = PQconnectPoll(conn_);
    }
  }

  // The server's own words for "no slot free" (too_many_connections: the server's, a role's or
  // a database's connection limit) and "not open now" (cannot_connect_now); with away, the
  // system's for a socket that is not there or refuses. libpq gives no SQLSTATE for a
  // connection it could not make. A server that speaks another language is not asked again.
  static bool ServerBusy(const std::string& why, bool away) {
    for (const char* busy : {"too many clients", "too many connections for",
                             "remaining connection slots are reserved",
                             "the database system is starting up",
                             "the database system is not yet accepting connections",
                             "the database system is shutting down",
                             "terminating connection due to administrator command"})
      if (why.find(busy) != std::string::npos) return true;
    if (away)
      for (const char* gone : {"Connection refused", "No such file or directory",
                               "server closed the connection unexpectedly"})
        if (why.find(gone) != std::string::npos) return true;
    return false;
  }

  bool Stopped() const { return stopped_ && stopped_(); }
  int AnswerMs() const { return waits_.statementMs + AnswerGraceMs; }

  // Asks the server to end the statement it runs, so that it holds no lock after us.
  void Cancel() {
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel == nullptr) return;
    // A server that stopped answering altogether would hold the cancel's own exchange too: it
    // is sent beside the command, which does not wait for it.
    std::thread([cancel] {
      char why[256];
      PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
    }).detach();
  }

  // The cancelled statement's end, taken from the server when it comes soon (a server that
  // answers ends it at once), so that the connection can serve on. False when it did not come:
  // the server does not answer.
  bool Settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
      while (PQisBusy(conn_)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        pollfd fd{PQsocket(conn_), POLLIN, 0};
        if (::poll(&fd, 1, LookMs) > 0 && PQconsumeInput(conn_) == 0) return false;
      }
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) return true;
      PQclear(r);
    }
  }

  // Waits in short looks until libpq holds the next result: a stop ends the wait at once and
  // the server's statement with it; a server that went away ends it after the bound.
  void WaitForAnswer(std::chrono::steady_clock::time_point deadline) {
    while (PQisBusy(conn_)) {
      if (Stopped()) {
        Cancel();
        // A server that ends the statement at once answers (a lock it waited for); one that
        // does not is not asked again by this command.
        if (Settle()) throw RecordError("stopped while the store was waited for");
        throw StoreUnreachable("stopped while the store was waited for");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Cancel();
        throw StoreUnreachable("the database did not answer within " +
                               std::to_string(AnswerMs() / 1000) + " s");
      }
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      const int ready = ::poll(&fd, 1, LookMs);
      if (ready < 0 && errno != EINTR) throw RecordError(std::strerror(errno));
      if (ready > 0 && PQconsumeInput(conn_) == 0) throw RecordError(Trimmed(PQerrorMessage(conn_)));
    }
  }

  // The statement's result (its error, when it gave one).
  PGresult* Await() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AnswerMs());
    PGresult* kept = nullptr;
    try {
      for (;;) {
        WaitForAnswer(deadline);
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) break;
        if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
          PQclear(r);
          continue;
        }
        PQclear(kept);
        kept = r;
      }
    } catch (...) {
      PQclear(kept);
      throw;
    }
    return kept;
  }

 public:

  std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params = {}) override {
    // The database is UTF-8: a name's bytes that are no UTF-8 are kept as U+FFFD, as a run's
    // --json shows them, rather than the whole record refused.
    std::vector<SqlValue> clean;
    for (const auto& p : params) clean.push_back(p ? SqlValue(ValidUtf8(*p)) : SqlValue());
    std::vector<const char*> values;
    for (const auto& p : clean) values.push_back(p ? p->c_str() : nullptr);
    if (PQsendQueryParams(conn_, Dollars(sql).c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0)
      throw RecordError(Trimmed(PQerrorMessage(conn_)));
    std::unique_ptr<PGresult, decltype(&PQclear)> res(Await(), &PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw RecordError(Trimmed(PQresultErrorMessage(res.get())).empty()
                            ? Trimmed(PQerrorMessage(conn_))
                            : Trimmed(PQresultErrorMessage(res.get())));
    std::vector<SqlRow> rows;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      SqlRow row;
      for (int c = 0; c < PQnfields(res.get()); ++c) {
        if (PQgetisnull(res.get(), r, c))
          row.emplace_back();
        else
          row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                       static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void ReadyToWrite() override {}

  void BeginSchemaChange() override {
    Run("BEGIN", {});
    // One lock for the whole line's database: the first bench creates the schema, the others
    // wait and find it made.
    Run("SELECT pg_advisory_xact_lock(7536526)", {});
  }

  // Asked of the catalog with the statement's own snapshot: to_regclass goes by a cache that
  // a command that waited on the advisory lock may not have refreshed yet, and then made the
  // schema a second time.
  bool HasTable(const std::string& name) override {
    const auto rows = Run("SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                          "ON n.oid = c.relnamespace WHERE c.relname = ?1 AND n.nspname = "
                          "current_schema() AND c.relkind IN ('r', 'p')",
                          {name});
    return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
  }

  Shape ShapeOf(const std::string& name) override {
    Shape shape;
    const auto rows = Run("SELECT c.relkind, c.oid FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                          "ON n.oid = c.relnamespace WHERE c.relname = ?1 AND n.nspname = current_schema()",
                          {name});
    if (rows.empty()) return shape;
    const std::string kind = rows[0][0].value_or("");
    if (kind != "r" && kind != "p") {
      shape.kind = Shape::Other;
      shape.what = kind == "v" ? "a view" : kind == "m" ? "a materialized view"
                   : kind == "f" ? "a foreign table" : "no table";
      return shape;
    }
    shape.kind = Shape::Table;
    for (const auto& row : Run("SELECT attname, attgenerated FROM pg_catalog.pg_attribute WHERE "
                               "attrelid = CAST(?1 AS oid) AND attnum > 0 AND NOT attisdropped",
                               {rows[0][1]}))
      (row[1].value_or("").empty() ? shape.columns : shape.derived).push_back(row[0].value_or(""));
    return shape;
  }

  // A database on a server is often shared with other programs' tables.
  bool HoldsOnly(const std::vector<std::string>&) override { return true; }

  std::string TriggerOn(const std::vector<std::string>& tables) override {
    std::string names = "{";
    for (std::size_t i = 0; i < tables.size(); ++i) names += (i > 0 ? "," : "") + tables[i];
    const auto rows = Run(
        "SELECT t.tgname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid WHERE NOT "
        "t.tgisinternal AND c.relnamespace = current_schema()::regnamespace AND "
        "c.relname = ANY (CAST(?1 AS TEXT[])) LIMIT 1",
        {names + "}"});
    if (!rows.empty() && rows[0][0]) return *rows[0][0];
    // A rule does what a trigger does, and more: the insert itself may go elsewhere.
    const auto rules = Run(
        "SELECT rulename FROM pg_rules WHERE schemaname = current_schema() AND "
        "tablename = ANY (CAST(?1 AS TEXT[])) LIMIT 1",
        {names + "}"});
    return rules.empty() || !rules[0][0] ? std::string() : *rules[0][0];
  }

  // One statement for all pages: a flash has 124 of them, and each round trip to a server
  // across the line costs.
  void InsertPages(const std::string& runId, const std::vector<PageRow>& pages) override {
    if (pages.empty()) return;
    std::string addresses = "{", attempts = "{", outcomes = "{";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const char* sep = i == 0 ? "" : ",";
      addresses += sep + std::to_string(pages[i].address);
      attempts += sep + std::to_string(pages[i].attempts);
      outcomes += sep + std::string(1, pages[i].outcome);
    }
    Run("INSERT INTO pages (run_id, seq, address, attempts, outcome) "
        "SELECT ?1, p.n - 1, p.a, p.t, p.o FROM "
        "unnest(?2::integer[], ?3::smallint[], ?4::text[]) WITH ORDINALITY AS p(a, t, o, n)",
        {runId, addresses + "}", attempts + "}", outcomes + "}"});
  }

  std::string IdColumn() const override { return "id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"; }
  std::string RealType() const override { return "DOUBLE PRECISION"; }
  std::string PagesTableEnd() const override { return ""; }
  std::string Name() const override { return shown_; }

 private:
  std::string shown_;
  StopTest stopped_;
  PgWaits waits_;
  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlDb> OpenPostgres(const std::string& conninfo, const std::string& shown,
                                    const StopTest& stopped, PgWaits waits) {
  return std::make_unique<PgDb>(conninfo, shown, stopped, waits);
}

}  // namespace plenk
