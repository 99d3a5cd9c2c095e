#pragma once
// station's own options: a bench that flashes every board put on its ports, hands-free.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace plenk {

struct Invocation;

struct StationOptions {
  unsigned long count = 0;  // --count N: the batch ends after N boards (0: no end but a stop)
  bool quietBell = false;   // --quiet-bell: no bell on a failed board
};

void AddStationOptions(CLI::App& command, StationOptions& options);

// Why station's words make no sense; empty when they do.
std::string StationRefusal(const Invocation& inv, const std::string& trace,
                           const std::vector<std::string>& ports);

}  // namespace plenk
