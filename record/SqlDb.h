#pragma once
// The little the record store asks of a database: statements with bound parameters, rows of
// text back. One implementation over SQLite's C API, one over libpq; the SQL is shared and
// numbers its parameters ?1, ?2, ... (turned into $1, $2, ... for PostgreSQL).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/RunRecord.h"

namespace plenk {

using SqlValue = std::optional<std::string>;  // empty: NULL
using SqlRow = std::vector<SqlValue>;

class SqlDb {
 public:
  virtual ~SqlDb() = default;
  // Runs one statement; its rows, when it gives any. Throws RecordError.
  virtual std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params = {}) = 0;
  // Readies a store found to be one for writing (SQLite's write-ahead log). Throws RecordError.
  virtual void ReadyToWrite() = 0;
  // Starts a transaction that holds the store's schema still until Commit: creation and
  // migration by two commands at once never meet.
  virtual void BeginSchemaChange() = 0;
  // Starts a transaction that writes: SQLite takes its write lock at once (waiting its busy
  // time-out), so that two writers never both read and then both fail to write.
  virtual void BeginWrite() { Run("BEGIN"); }
  // How long a statement waits for another connection's write lock on the same file (SQLite;
  // a server's time-outs stay as they are).
  virtual void SetBusyWaitMs(int) {}
  virtual bool HasTable(const std::string& name) = 0;
  // What the store holds under a name: nothing, a plain table (with its columns, and apart
  // those the database computes itself), or something else (a view, a virtual table).
  struct Shape {
    enum Kind { Absent, Table, Other } kind = Absent;
    std::vector<std::string> columns;  // stored as written
    std::vector<std::string> derived;  // computed by the database (generated, hidden)
    std::string what;                  // for Other: "a view", ...
  };
  virtual Shape ShapeOf(const std::string& name) = 0;
  // Whether the database holds nothing but the given tables (and their indexes): a file of
  // another program's is not taken for an empty store. A server's database may hold others.
  virtual bool HoldsOnly(const std::vector<std::string>& tables) = 0;
  // The first trigger (or rule) on any of the given tables, or empty: this program makes none,
  // and one would run inside its writes (a number's take among them).
  virtual std::string TriggerOn(const std::vector<std::string>& tables) = 0;
  // The pages of one run, in one go.
  virtual void InsertPages(const std::string& runId, const std::vector<PageRow>& pages) = 0;
  // The parts of the schema the two differ in.
  virtual std::string IdColumn() const = 0;  // the runs table's id, given by the database
  virtual std::string RealType() const = 0;
  virtual std::string PagesTableEnd() const = 0;  // after the pages table's column list
  virtual std::string Name() const = 0;
};

// The one judgement of a store, for its runs and its unit numbers' pools alike: another
// program's tables, ours out of shape, or a version that is not this program's one refuse it
// (RecordError) before anything is read or written.
// To read: the store's version (0: nothing made in it yet).
int JudgeStoreToRead(SqlDb& db);
// To write: made (its version too) or brought up to date; withPools: the pools' tables as well.
void MakeStoreCurrent(SqlDb& db, bool withPools);

// readOnly: for reading only; nothing is made or changed, and the file may be anyone's.
// The text as valid UTF-8: each byte that is no part of a UTF-8 character (a file name as the
// system gave it) becomes U+FFFD. PostgreSQL refuses such bytes; JSON cannot carry them.
std::string ValidUtf8(const std::string& text);

// Makes the folder and every missing one above it with mode 0700, whatever the umask (the
// records and the spool are the user's own). Throws RecordError.
void MakeOwnFolders(const std::string& folder);

// Every statement is bounded in the work it may do, and ends at once when stopped says so (also
// while it waits for a lock or a server).
std::unique_ptr<SqlDb> OpenSqlite(const std::string& file, bool readOnly, const StopTest& stopped = {});
// How long a server may take to let us in, and a statement to get its locks and end.
struct PgWaits {
  int connectMs = 2000;
  int statementMs = 2000;
  // Within connectMs: a server with no connection free, or starting or stopping, is asked
  // again; with awayToo, also one whose socket is not there or refuses (it answered this
  // command a moment ago, and is being restarted).
  bool askAgain = true;
  bool awayToo = false;
};
// conninfo: a postgresql:// URL or libpq key=value text, with no password in it.
std::unique_ptr<SqlDb> OpenPostgres(const std::string& conninfo, const std::string& shown,
                                    const StopTest& stopped = {}, PgWaits waits = {});

}  // namespace plenk
