/*
 * Prints a header and then one row per run, in the order of the runs, keeping the columns aligned
 * by giving both the same widths.
 */
#include "cli/SummaryTable.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>

#include "cli/RecordOfRun.h"

namespace plenk::cli {

void PrintTable(Console& console, const std::vector<PortRun>& runs, bool units, bool read) {
  // Starts at 4, the length of "port", so the heading fits above shorter names.
  std::size_t width = 4;
  for (const auto& r : runs) width = std::max(width, Places(r.Named()));
  // Every column has its words above it; the numbers stand right under theirs. A row keeps
  // "exit N", as scripts read it.
  std::ostringstream head;
  // The time heading is 10 wide because a row's number takes 8 and its " s" two more.
  head << std::left << std::setw(static_cast<int>(width)) << "port"
       << "  " << std::setw(17) << "result" << "  " << std::right << std::setw(5) << "pages"
       << std::setw(8) << "failed" << std::setw(11) << "unchanged" << std::setw(9) << "retries"
       << std::setw(10) << "time" << "  exit status";
  if (units) head << "  unit";
  console.Out(head.str());
  for (const auto& r : runs) {
    std::ostringstream line;
    const std::string name = r.Named();
    // The name is padded by hand to the width Places measures, as setw would count bytes; width is
    // the maximum, so the subtraction cannot wrap.
    line << name << std::string(width - Places(name), ' ') << "  " << std::left << std::setw(17)
         << ResultName(r) << "  " << std::right << std::setw(5) << (read ? r.report.pagesDone : r.report.pagesWritten)
         << std::setw(8) << r.report.pagesFailed << std::setw(11) << r.report.pagesUnchanged
         << std::setw(9) << r.report.retries << std::setw(8) << std::fixed << std::setprecision(1)
         << r.seconds << " s  exit ";
    // "exit " and a field of 6 make 11, the length of "exit status", so the unit stands under its
    // heading.
    if (units)
      line << std::left << std::setw(6) << r.exit << "  " << (r.unit ? r.unit->Text() : std::string("-"));
    else
      line << r.exit;
    console.Out(line.str());
  }
}

}  // namespace plenk::cli
