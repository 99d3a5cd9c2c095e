#include "cli/History.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "cli/Recording.h"

namespace plenk {

CLI::App* AddHistoryCommand(CLI::App& app, HistoryWords& w) {
  CLI::App* h = app.add_subcommand("history", "the runs on record, newest first");
  HistoryQuery& q = w.query;
  w.recordOption = h->add_option("--record", q.store,
                "the store: an SQLite file or postgresql://... (default: PLENK_RECORD, else "
                "$XDG_STATE_HOME/plenk-update/runs.sqlite)")
      ->type_name("DB");
  h->add_option("-p,--port", q.filter.port, "runs on this port (as given, or the device)")
      ->type_name("PORT");
  h->add_option("--serial", q.filter.serial, "runs on the USB adapter with this serial number")
      ->type_name("SERIAL");
  h->add_option("--file", q.filter.file, "runs of the file of this name")->type_name("FILE");
  h->add_option("--sha256", w.sha256, "runs of the file with this SHA-256 (or its beginning)")
      ->type_name("HEX");
  h->add_option("--result", w.result, "ok or error")->type_name("ok|error");
  h->add_option("--since", w.since,
                "runs started at or after this UTC date or time (2026-12-16, "
                "2026-12-16T08:00) or within this span back from now (30m, 12h, 7d)")
      ->type_name("WHEN");
  h->add_option("-n,--last", q.filter.limit, "how many runs (default 20; 0: all)")
      ->type_name("N");
  h->add_flag("--json", q.json, "a JSON array");
  h->add_flag("--csv", q.csv, "comma-separated values with a header line");
  h->add_flag("--stats", q.stats, "per firmware: runs, share OK, median time");
  return h;
}

bool FinishHistory(HistoryWords& w, std::string* problem) {
  HistoryQuery& q = w.query;
  if (q.json && q.csv) {
    *problem = "--json and --csv contradict each other";
    return false;
  }
  if (!w.result.empty()) {
    if (w.result != "ok" && w.result != "error") {
      *problem = "--result takes ok or error";
      return false;
    }
    q.filter.ok = w.result == "ok";
  }
  for (char& c : w.sha256) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *problem = "--sha256 takes hexadecimal digits";
      return false;
    }
  }
  q.filter.sha256 = w.sha256;
  if (!w.since.empty()) {
    const char unit = w.since.back();
    const std::string digits = w.since.substr(0, w.since.size() - 1);
    const bool span = (unit == 'm' || unit == 'h' || unit == 'd') && !digits.empty() &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
    if (span) {
      const long n = std::strtol(digits.c_str(), nullptr, 10);
      const long minutes = unit == 'm' ? n : unit == 'h' ? 60 * n : 24 * 60 * n;
      q.filter.since = UtcIso(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
    } else {
      // A date, or a date and time: compared as text with the stored times, which sort so.
      const std::string& s = w.since;
      const bool date = s.size() >= 10 && std::isdigit(static_cast<unsigned char>(s[0])) &&
                        s[4] == '-' && s[7] == '-' &&
                        s.find_first_not_of("0123456789-T:.Z ") == std::string::npos;
      if (!date) {
        *problem = "--since takes a UTC date or time (2026-12-16, 2026-12-16T08:00) or a span "
                   "(30m, 12h, 7d)";
        return false;
      }
      q.filter.since = s;
      if (q.filter.since.size() > 10) q.filter.since[10] = 'T';
    }
  }
  const bool given = w.recordOption != nullptr && w.recordOption->count() > 0;
  if (!given) {
    const char* env = std::getenv("PLENK_RECORD");
    q.store = env != nullptr && env[0] != '\0' ? std::string(env) : DefaultRecordPlace();
    if (q.store.empty()) {
      *problem = "no store given, and neither XDG_STATE_HOME nor HOME says where the default is";
      return false;
    }
  }
  // The target itself is never repeated: it may hold a password.
  if (const std::string why = RefusedRecordTarget(q.store); !why.empty()) {
    *problem = std::string(given ? "--record" : "PLENK_RECORD") + " is refused: " + why;
    return false;
  }
  return true;
}

}  // namespace plenk
