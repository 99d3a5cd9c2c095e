#include "cli/SummaryTable.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>

#include "cli/RecordOfRun.h"

namespace plenk::cli {

void PrintTable(Console& console, const std::vector<PortRun>& runs, bool units) {
  std::size_t width = 4;
  for (const auto& r : runs) width = std::max(width, Places(r.Named()));
  std::ostringstream head;
  head << std::left << std::setw(static_cast<int>(width)) << "port"
       << "  result             pages  failed  unchanged  retries  time";
  if (units) head << "              unit";
  console.Out(head.str());
  for (const auto& r : runs) {
    std::ostringstream line;
    const std::string name = r.Named();
    line << name << std::string(width - Places(name), ' ') << "  " << std::left << std::setw(17)
         << ResultName(r) << "  " << std::right << std::setw(5) << r.report.pagesWritten
         << std::setw(8) << r.report.pagesFailed << std::setw(11) << r.report.pagesUnchanged
         << std::setw(9) << r.report.retries << std::setw(8) << std::fixed << std::setprecision(1)
         << r.seconds << " s  exit " << r.exit;
    if (units) line << "  " << (r.unit ? r.unit->Text() : std::string("-"));
    console.Out(line.str());
  }
}

}  // namespace plenk::cli
