// A throwaway PostgreSQL server for the benchmarks that measure a store on a server.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace plenkbench {

// A throwaway PostgreSQL server in dir, on a unix socket there only; run as the postgres user
// when this runs as root (initdb refuses root). Empty URL when it could not be started.
struct PgServer {
  std::string bin, data, url, as;
  ~PgServer() {
    if (!url.empty())
      std::system((as + bin + "/pg_ctl -D " + data + " stop -m fast >/dev/null").c_str());
  }
  bool Start(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql"))
      if (std::filesystem::exists(e.path() / "bin/initdb")) bin = (e.path() / "bin").string();
    if (bin.empty()) return false;
    const std::filesystem::path home = dir / "pg";
    std::filesystem::create_directories(home);
    if (geteuid() == 0) {
      const passwd* pg = getpwnam("postgres");
      if (pg == nullptr || chown(home.c_str(), pg->pw_uid, pg->pw_gid) != 0) return false;
      as = "runuser -u postgres -- ";
    }
    data = (home / "data").string();
    const std::string port = std::to_string(5900 + getpid() % 90);
    if (std::system((as + bin + "/initdb -D " + data + " -A trust -U plenk >/dev/null").c_str()) !=
        0)
      return false;
    if (std::system((as + bin + "/pg_ctl -D " + data + " -l " + (home / "log").string() +
                     " -o \"-k " + home.string() + " -c listen_addresses='' -p " + port +
                     "\" -w start >/dev/null")
                        .c_str()) != 0)
      return false;
    url = "postgresql:///postgres?host=" + home.string() + "&port=" + port + "&user=plenk";
    return true;
  }
};

}  // namespace plenkbench
