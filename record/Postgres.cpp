#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "RSCOM/StopRequest.h"
#include "record/SqlDb.h"

namespace plenk {

namespace {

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
  return nl == std::string::npos ? s : s.substr(0, nl);
}

class PgDb : public SqlDb {
 public:
  PgDb(const std::string& conninfo, const std::string& shown) : shown_(shown) {
    // A store that does not answer costs a run at most this long. The password comes from
    // ~/.pgpass or PGPASSWORD, which libpq reads itself.
    const char* keys[] = {"dbname", "connect_timeout", "options", "application_name",
                          "tcp_user_timeout", nullptr};
    const char* values[] = {conninfo.c_str(), "2",
                            "-c statement_timeout=2000 -c lock_timeout=2000", "plenk-update",
                            "2000", nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) throw RecordError("out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = Trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      throw RecordError(why);
    }
    // Notices (a table that already exists) are not the operator's business.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgDb() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params = {}) override {
    // The database is UTF-8: a name's bytes that are no UTF-8 are kept as U+FFFD, as a run's
    // --json shows them, rather than the whole record refused.
    std::vector<SqlValue> clean;
    for (const auto& p : params) clean.push_back(p ? SqlValue(ValidUtf8(*p)) : SqlValue());
    std::vector<const char*> values;
    for (const auto& p : clean) values.push_back(p ? p->c_str() : nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> res(Answer(sql, values), &PQclear);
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
                          "current_schema()",
                          {name});
    return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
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

  // The server's own time-outs end a statement that waits on a lock or runs long, but a server
  // that stops answering altogether (a paused host, a network gone quiet) never says so: the
  // statement gets its answer within this bound, or the connection is given up. A stop asked
  // for while a statement waits ends the wait at once; one asked for before it began (the
  // wind-down keeping what became of the runs) leaves the statement its bound.
  PGresult* Answer(const std::string& sql, const std::vector<const char*>& values) {
    if (conn_ == nullptr) throw RecordError(gone_);
    if (PQsendQueryParams(conn_, Dollars(sql).c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0)
      throw RecordError(Trimmed(PQerrorMessage(conn_)));
    const bool stopBefore = ProcessStop().Requested();
    const auto deadline = std::chrono::steady_clock::now() + AnswerWait;
    // Waited for in short naps, as a portable wait on the socket is not to be had; the first
    // naps are short enough that a quick answer costs next to nothing.
    auto nap = std::chrono::microseconds(20);
    while (true) {
      if (PQconsumeInput(conn_) == 0) break;  // the connection broke: its result says why
      if (PQisBusy(conn_) == 0) break;
      if (!stopBefore && ProcessStop().Requested()) GiveUp("stopped while waiting for the store");
      if (std::chrono::steady_clock::now() >= deadline)
        GiveUp("the store did not answer within " + std::to_string(AnswerWait.count() / 1000) + " s");
      std::this_thread::sleep_for(nap);
      nap = std::min(nap * 2, std::chrono::microseconds(2000));
    }
    // The last of the results is the statement's; a failed one ends the statement.
    PGresult* last = nullptr;
    while (PGresult* r = PQgetResult(conn_)) {
      if (last != nullptr) PQclear(last);
      last = r;
    }
    if (last == nullptr) throw RecordError(Trimmed(PQerrorMessage(conn_)));
    return last;
  }

  [[noreturn]] void GiveUp(const std::string& why) {
    // Whatever the server does with the statement later, this connection says no more: its
    // transaction ends when the server finds it closed.
    PQfinish(conn_);
    conn_ = nullptr;
    gone_ = why;
    throw RecordError(why);
  }

  std::string IdColumn() const override { return "id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"; }
  std::string RealType() const override { return "DOUBLE PRECISION"; }
  std::string PagesTableEnd() const override { return ""; }
  std::string Name() const override { return shown_; }

 private:
  // The server's statement_timeout and lock_timeout are 2 s; its answer that says so is
  // given the rest.
  static constexpr std::chrono::milliseconds AnswerWait{3000};

  std::string shown_;
  PGconn* conn_ = nullptr;
  std::string gone_;  // why the connection was given up
};

}  // namespace

std::unique_ptr<SqlDb> OpenPostgres(const std::string& conninfo, const std::string& shown) {
  return std::make_unique<PgDb>(conninfo, shown);
}

}  // namespace plenk
