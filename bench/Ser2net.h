// ser2net in front of a pseudo-terminal: the network benchmark's station, on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace plenkbench {

// Where ser2net is installed; empty when it is not.
std::string FindSer2net();

// ser2net serving a terminal with RFC 2217 on 127.0.0.1; options go under the connection's
// "options:" ("" for ser2net's defaults).
class Ser2net {
 public:
  Ser2net(const std::filesystem::path& dir, const std::string& device, const std::string& options);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;
  bool Ready() const;
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace plenkbench
