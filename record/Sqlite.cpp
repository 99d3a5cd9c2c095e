#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "record/SqlDb.h"

namespace plenk {

namespace {

// A command waits this long for another that holds the file, then gives up the record.
constexpr std::chrono::milliseconds BusyTimeout{2000};

// A statement's work is looked at every this many of SQLite's steps.
constexpr int StepsPerLook = 1000;
// The work a statement of this program's may need on a store of a given size: a little for
// any store, and a few dozen steps for each of its bytes (reading every run, sorting them).
// Past it the statement is ended: a store that holds a view in place of its runs can have a
// statement run without end and fill the disk with its temporary rows.
constexpr long long BaseLooks = 50'000;
constexpr long long LooksPerKiB = 32;
// No text a record holds comes near it; a store that holds more is read no further.
constexpr int MaxValueBytes = 16 << 20;

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK)
      throw RecordError(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int index, const SqlValue& v) {
    const int rc = v ? sqlite3_bind_text(stmt_, index, v->data(), static_cast<int>(v->size()),
                                         SQLITE_TRANSIENT)
                     : sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) throw RecordError(sqlite3_errmsg(db_));
  }
  void BindInt(int index, long long v) {
    if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) throw RecordError(sqlite3_errmsg(db_));
  }
  // False when done.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw RecordError(sqlite3_errmsg(db_));
  }
  SqlRow Row() const {
    SqlRow row;
    for (int i = 0; i < sqlite3_column_count(stmt_); ++i) {
      const auto* text = sqlite3_column_text(stmt_, i);
      if (text == nullptr)
        row.emplace_back();
      else
        row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
    }
    return row;
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb : public SqlDb {
 public:
  // A relative name goes to SQLite as ./NAME: "file:..." and ":memory:" are file names here.
  SqliteDb(const std::string& given, bool readOnly, StopTest stopped)
      : file_(given),
        path_(!given.empty() && given[0] != '/' ? "./" + given : given),
        stopped_(std::move(stopped)) {
    std::error_code ec;
    if (readOnly) {
      // Reading follows links: read access is all it needs.
      const auto real = std::filesystem::canonical(path_, ec);
      OpenToRead(ec ? path_ : real.string());
      return;
    }
    // The file is made by us, readable by its owner alone: the history says which units a
    // line made and when. SQLite gives its -wal and -shm files the same mode.
    const auto parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) MakeOwnFolders(parent.string());
    // Links in the folders above (a home reached through one) are the user's own business:
    // the folder is taken as it really is, and only the store's own name may not be a link.
    const auto realParent = std::filesystem::canonical(parent.empty() ? "." : parent, ec);
    const std::string file =
        ec ? path_ : (realParent / std::filesystem::path(path_).filename()).string();
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) throw RecordError("cannot reach " + file + ": " + std::strerror(errno));
      Create(file);
    }
    RefuseForeign(file);
    Open(file, SQLITE_OPEN_READWRITE);
  }
  ~SqliteDb() override {
    sqlite3_close(db_);
    std::error_code ec;
    if (!copy_.empty()) std::filesystem::remove_all(copy_, ec);
  }

  std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params = {}) override {
    looks_ = 0;
    overrun_ = false;
    try {
      Statement s(db_, sql);
      for (std::size_t i = 0; i < params.size(); ++i) s.Bind(static_cast<int>(i + 1), params[i]);
      std::vector<SqlRow> rows;
      while (s.Step()) rows.push_back(s.Row());
      return rows;
    } catch (const RecordError&) {
      if (Stopped()) throw RecordError("stopped while the store was waited for");
      if (overrun_)
        throw RecordError("a statement took more work than a store of this size can need, and "
                          "was ended (is it this program's store?)");
      throw;
    }
  }

  // Several commands at once: readers never block the writer, writers wait their turn. Not
  // before the file is known to be a store (another program's file stays as it was).
  void ReadyToWrite() override {
    const auto mode = Run("PRAGMA journal_mode=WAL");
    if (mode.empty() || !mode[0][0] || *mode[0][0] != "wal")
      throw RecordError("the file does not take write-ahead logging");
  }

  void BeginSchemaChange() override { Run("BEGIN IMMEDIATE", {}); }
  void BeginWrite() override { Run("BEGIN IMMEDIATE", {}); }
  // The bound only: SQLite's own time-out would take the place of the handler that ends the
  // wait at a stop.
  void SetBusyWaitMs(int ms) override { busyWait_ = std::chrono::milliseconds(ms); }

  bool HasTable(const std::string& name) override {
    return !Run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", {name}).empty();
  }

  // SQLite takes names in any case: RUNS is runs.
  Shape ShapeOf(const std::string& name) override {
    Shape shape;
    const auto rows = Run("SELECT type, sql FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND "
                          "type IN ('table', 'view')",
                          {name});
    if (rows.empty()) return shape;
    std::string sql = rows[0][1].value_or("");
    for (char& c : sql) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (rows[0][0].value_or("") != "table" || sql.rfind("create virtual", 0) == 0) {
      shape.kind = Shape::Other;
      shape.what = rows[0][0].value_or("") == "view" ? "a view" : "a virtual table";
      return shape;
    }
    shape.kind = Shape::Table;
    // hidden: 0 a stored column; 2 and 3 computed (generated), 1 a virtual table's own.
    for (const auto& row : Run("SELECT name, hidden FROM pragma_table_xinfo(?1)", {name})) {
      std::string column = row[0].value_or("");
      for (char& c : column) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      (row[1].value_or("0") == "0" ? shape.columns : shape.derived).push_back(column);
    }
    return shape;
  }

  bool HoldsOnly(const std::vector<std::string>& tables) override {
    for (const auto& row : Run("SELECT lower(tbl_name) FROM sqlite_master WHERE name NOT LIKE "
                               "'sqlite\\_%' ESCAPE '\\'")) {
      if (std::find(tables.begin(), tables.end(), row[0].value_or("")) == tables.end()) return false;
    }
    return true;
  }

  std::string TriggerOn(const std::vector<std::string>& tables) override {
    for (const auto& row : Run("SELECT name, lower(tbl_name) FROM sqlite_master WHERE type = 'trigger'"))
      if (std::find(tables.begin(), tables.end(), row[1].value_or("")) != tables.end())
        return row[0].value_or("");
    return {};
  }

  void InsertPages(const std::string& runId, const std::vector<PageRow>& pages) override {
    Statement s(db_, "INSERT INTO pages (run_id, seq, address, attempts, outcome) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    const long long id = std::stoll(runId);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      s.BindInt(1, id);
      s.BindInt(2, static_cast<long long>(i));
      s.BindInt(3, pages[i].address);
      s.BindInt(4, pages[i].attempts);
      s.Bind(5, std::string(1, pages[i].outcome));
      s.Step();
      s.Reset();
    }
  }

  std::string IdColumn() const override { return "id INTEGER PRIMARY KEY"; }
  std::string RealType() const override { return "REAL"; }
  std::string PagesTableEnd() const override { return " WITHOUT ROWID"; }
  std::string Name() const override { return file_; }

 private:
  void Open(const std::string& file, int how) {
    sqlite3_close(db_);
    db_ = nullptr;
    // Never through a symbolic link: the record would land in whatever file it names.
    if (sqlite3_open_v2(file.c_str(), &db_, how | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
      const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw RecordError(why);
    }
    // The schema of a file that may be anyone's runs nothing of its own with side effects, and
    // nothing can be made of the file that SQLite itself would not make.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, MaxValueBytes);
    sqlite3_busy_handler(db_, &SqliteDb::Busy, this);
    // The work a statement may do goes by the size of the store and its log.
    long long bytes = 0;
    struct stat st {};
    const std::string plain = file.rfind("file:", 0) == 0 ? path_ : file;
    if (::stat(plain.c_str(), &st) == 0) bytes += st.st_size;
    if (::stat((plain + "-wal").c_str(), &st) == 0) bytes += st.st_size;
    maxLooks_ = BaseLooks + bytes / 1024 * LooksPerKiB;
    sqlite3_progress_handler(db_, StepsPerLook, &SqliteDb::Progress, this);
  }

  bool Stopped() const { return stopped_ && stopped_(); }

  // Another command holds the file: waited for up to the bound, and not at all once a stop is
  // asked for.
  static int Busy(void* self, int count) {
    auto* db = static_cast<SqliteDb*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) db->busySince_ = now;
    if (db->Stopped() || now - db->busySince_ >= db->busyWait_) return 0;
    sqlite3_sleep(count < 10 ? 1 : 10);
    return 1;
  }

  // Nonzero ends the statement: a stop asked for, or more work than the store can need.
  static int Progress(void* self) {
    auto* db = static_cast<SqliteDb*>(self);
    if (db->Stopped()) return 1;
    if (++db->looks_ > db->maxLooks_) {
      db->overrun_ = true;
      return 1;
    }
    return 0;
  }

  // Records are written only into a plain file of this user that nobody else can read: a
  // symbolic link, another user's file (also for root) or a file open to others is refused,
  // with its reason. A link put in its place meanwhile is refused by the opening itself.
  void RefuseForeign(const std::string& file) {
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0) throw RecordError(std::strerror(errno));
    if (S_ISLNK(named.st_mode))
      throw RecordError(file + " is a symbolic link; records are written into a file itself");
    if (S_ISREG(named.st_mode) && named.st_nlink != 1)
      throw RecordError(file + " has another name (a hard link); records go into a file of one name");
    // SQLite writes the run into the -wal and -shm beside it too: the same rules for them.
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
      struct stat c {};
      const std::string name = file + companion;
      if (::lstat(name.c_str(), &c) != 0) continue;
      if (!S_ISREG(c.st_mode) || c.st_uid != ::geteuid() || (c.st_mode & 0077) != 0 || c.st_nlink != 1)
        throw RecordError(name + " is not a plain file of this user's alone (mode 0600, one name); "
                                 "records are not written beside it");
    }
    if (!S_ISREG(named.st_mode)) throw RecordError(file + " is not a plain file");
    if (named.st_uid != ::geteuid())
      throw RecordError(file + " belongs to another user (uid " + std::to_string(named.st_uid) +
                        "); records go into a file of this user's own");
    if ((named.st_mode & 0077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(named.st_mode & 07777));
      throw RecordError(file + " is open to others (mode " + mode +
                        "); records go into a file its owner alone can read (chmod 600)");
    }
  }

  // Reading needs read access only, and writes nothing beside the store: not even the -shm or
  // -wal that SQLite makes for a reader of a store in write-ahead-log mode (root would leave
  // them root's, and the store's owner could then no longer write). A store in a read-only
  // folder or mount, or another user's readable file, reads the same. A missing one is said.
  void OpenToRead(const std::string& file) {
    // Said with the name as given: the one the user knows.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) throw RecordError("there is no store at " + file_);
      throw RecordError(file_ + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw RecordError("it is a folder, not a store");
    struct stat wal {}, shm {};
    const bool logged = ::stat((file + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    const bool shared = ::stat((file + "-shm").c_str(), &shm) == 0;
    if (shared) {
      // A writer has it open (or had, and ended without folding its log): its index of the
      // log is read, never written, and the log's runs are seen.
      if (TryOpen(Uri(file) + "?mode=ro&readonly_shm=1")) return;
    } else if (!logged) {
      // Nobody has it open, and the file holds every run: read as it lies.
      if (TryOpen(Uri(file) + "?immutable=1")) return;
    }
    // A log with no index beside it (a copied store), or one the above could not read: the
    // file and its log are read from a private copy.
    ReadCopy(file, logged);
  }

  // Whether the store opened and answers; closed again when not.
  bool TryOpen(const std::string& uri) {
    try {
      Open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      Run("SELECT count(*) FROM sqlite_master");
      return true;
    } catch (const RecordError&) {
      sqlite3_close(db_);
      db_ = nullptr;
      return false;
    }
  }

  void ReadCopy(const std::string& file, bool logged) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string folder = (fs::temp_directory_path(ec) / "plenk-history-XXXXXX").string();
    if (ec || ::mkdtemp(folder.data()) == nullptr)
      throw RecordError("cannot make a private folder to read the store in: " +
                        std::string(std::strerror(errno)));
    const std::string copy = folder + "/runs.sqlite";
    fs::copy_file(file, copy, ec);
    if (!ec && logged) fs::copy_file(file + "-wal", copy + "-wal", ec);
    try {
      // The whole store is copied: a temporary folder too small for it is said as such.
      if (ec) {
        const std::string why = ec.message();
        std::error_code sizeError;
        const auto bytes = fs::file_size(file, sizeError);
        throw RecordError("cannot copy the store (" +
                          (sizeError ? std::string() : std::to_string(bytes >> 20) + " MB, ") +
                          "with its log) into the temporary folder " +
                          fs::path(folder).parent_path().string() + " to read it: " + why);
      }
      Open(copy, SQLITE_OPEN_READONLY);
    } catch (...) {
      fs::remove_all(folder, ec);  // a constructor that throws runs no destructor
      throw;
    }
    copy_ = folder;
  }

  // A file name as an SQLite URI: the characters a URI gives a meaning to are escaped.
  static std::string Uri(const std::string& file) {
    std::string uri = "file:";
    for (const char c : file) {
      if (c == '?' || c == '#' || c == '%') {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        uri += hex;
      } else {
        uri += c;
      }
    }
    return uri;
  }

  // A new file is made whole beside its place, already in write-ahead-log mode, and linked
  // into place, which fails when another command was first: commands that start together on
  // a new file never meet a half-made one (SQLite, switching an empty file's journal while
  // another opens it, loses writes).
  void Create(const std::string& file) {
    static std::atomic<unsigned> counter{0};
    const std::string fresh = file + ".new-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter++);
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw RecordError("cannot make the store " + file + ": " + std::strerror(errno));
    ::close(fd);
    try {
      Open(fresh, SQLITE_OPEN_READWRITE);
      Run("PRAGMA journal_mode=WAL");
      // A write, so the file gets its header, which keeps the mode: "PLNK".
      Run("PRAGMA application_id = 1347178059");
      sqlite3_close(db_);
      db_ = nullptr;
      if (::link(fresh.c_str(), file.c_str()) != 0 && errno != EEXIST)
        throw RecordError(std::strerror(errno));
    } catch (...) {
      ::unlink(fresh.c_str());
      throw;
    }
    ::unlink(fresh.c_str());
  }

  std::string file_, path_;
  std::string copy_;  // a private folder the store is read from, removed at the end
  StopTest stopped_;
  sqlite3* db_ = nullptr;
  long long looks_ = 0, maxLooks_ = BaseLooks;
  bool overrun_ = false;
  std::chrono::steady_clock::time_point busySince_;
  std::chrono::milliseconds busyWait_ = BusyTimeout;
};

}  // namespace

void MakeOwnFolders(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::exists(folder, ec)) return;
  MakeOwnFolders(std::filesystem::path(folder).parent_path().string());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw RecordError("cannot make the folder " + folder + ": " + std::strerror(errno));
}

std::unique_ptr<SqlDb> OpenSqlite(const std::string& file, bool readOnly, const StopTest& stopped) {
  return std::make_unique<SqliteDb>(file, readOnly, stopped);
}

}  // namespace plenk
