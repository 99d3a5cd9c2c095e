#pragma once
// A throwaway PostgreSQL server for the tests: Debian's initdb and pg_ctl in a temporary
// folder, run as the postgres user (initdb refuses root), listening on a unix socket in that
// folder only. One server per test process, started when a test first asks for it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "SimRig.h"
#include "record/SqlDb.h"

namespace plenk::test {

class PgServer {
 public:
  // The shared server, or null when it could not be started (the test then fails with why).
  static PgServer* Shared() {
    static std::unique_ptr<PgServer> server = [] {
      auto s = std::unique_ptr<PgServer>(new PgServer);
      return s->Start() ? std::move(s) : nullptr;
    }();
    return server.get();
  }
  static const std::string& LastProblem() { return Problem(); }

  ~PgServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A URL that reaches the server: socket folder and port as query parameters.
  std::string Url() const {
    return "postgresql:///postgres?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=plenk";
  }
  bool Stop() { return Ctl("stop -m fast"); }
  std::string LogFile() const { return dir_ + "/server.log"; }
  bool Restart() { return Ctl("start -w"); }

 private:
  PgServer() = default;

  static std::string& Problem() {
    static std::string p;
    return p;
  }

  static std::string Bin() {
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql")) {
      const auto bin = e.path() / "bin";
      if (std::filesystem::exists(bin / "initdb")) return bin.string();
    }
    return {};
  }

  bool Sh(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    if (rc != 0) Problem() = "failed (" + std::to_string(rc) + "): " + cmd;
    return rc == 0;
  }

  bool Ctl(const std::string& what) {
    return Sh("runuser -u postgres -- " + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
              "/server.log -o \"-k " + dir_ + " -c listen_addresses='' -p " +
              std::to_string(port_) + " -F\" " + what + " >/dev/null");
  }

  bool Start() {
    bin_ = Bin();
    if (bin_.empty()) {
      Problem() = "no PostgreSQL server in /usr/lib/postgresql (scripts/deps.sh installs it)";
      return false;
    }
    const passwd* pg = getpwnam("postgres");
    if (pg == nullptr) {
      Problem() = "no postgres user";
      return false;
    }
    char tmpl[] = "/tmp/plenk-pg-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    if (chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) return false;
    // The socket's name carries the port; the folder is ours alone, any port will do.
    port_ = 5400 + static_cast<int>(getpid() % 500);
    return Sh("runuser -u postgres -- " + bin_ + "/initdb -D " + dir_ +
              "/data -A trust -U plenk --no-sync -E UTF8 >/dev/null") &&
           Ctl("start -w");
  }

  std::string bin_, dir_;
  int port_ = 0;
};

// A fresh PostgreSQL database on the shared server for one test.
inline std::string NewPgDatabase(const std::string& name) {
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

// A server on the loopback that takes connections (the system queues them) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(fd_, 8) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool Ok() const { return ok_; }
  int Fd() const { return fd_; }
  int Port() const { return port_; }
  // The connections made to it so far.
  int Connections() {
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Another session that holds a pool's row for the length of a test, not ended by the server
// as an idle transaction would be.
constexpr PgWaits HolderWaits{600000, 600000};

struct StoreKind {
  const char* name;
  bool postgres;
};

// One store of the kind for one test.
inline std::string MakeStore(const StoreKind& kind, const TempFile& dir, const std::string& tag) {
  return kind.postgres ? NewPgDatabase(tag) : dir.Dir() + "/" + tag + ".sqlite";
}

// SQL run on a store, in SQLite (on the file) or PostgreSQL (psql on the database): a store
// put out of shape as an outside program or a hand would.
inline void Apply(const StoreKind& kind, const std::string& target, const std::string& sql) {
  if (sql.empty()) return;
  if (kind.postgres) {
    const auto quoted = [](const std::string& word) {
      std::string q = "'";
      for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    const std::string cmd =
        "psql " + quoted(target) + " -q -v ON_ERROR_STOP=1 -c " + quoted(sql) + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << why;
}

}  // namespace plenk::test
