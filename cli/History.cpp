/*
 * Declares the history subcommand and turns what was typed into a HistoryQuery. AddHistoryCommand
 * binds some options straight to the query and others to plain words beside it. FinishHistory must
 * run after parsing: it refuses contradictions, checks and normalises the words, moves them into
 * the query's filter and settles the store last. It stops at the first problem with false and the
 * reason in *problem, and the query may then be half filled.
 */
#include "cli/History.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdlib>

#include "cli/Recording.h"
#include "cli/SerialsCommand.h"

namespace plenk {

namespace {

// "2026-12-16", "2026-12-16T08:00", "2026-12-16T08:00:30", "...:30.5", each with a Z or not:
// a day the calendar has and a time the clock shows.
bool ValidUtcTime(const std::string& s) {
  // Reads exactly n digits from position at, and fails rather than reading past the end. Signs and
  // blanks are refused, which a library number parser might let through.
  const auto digits = [&s](std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      value = value * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The order matters: the size is checked before s[4] and s[7] are read.
  if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d))
    return false;
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  // Refuses days such as 2026-02-30, and 29 February outside leap years.
  if (!day.ok()) return false;
  std::size_t at = 10;
  if (at == s.size() || (s[at] == 'Z' && at + 1 == s.size())) return true;
  // In "2026-12-16T08:00" the T is at 10, the hour at 11, the colon at 13 and the minutes at 14,
  // so the step of 6 below lands at 16, just past the minutes.
  if (s[at] != 'T' || !digits(at + 1, 2, h) || h > 23 || at + 3 >= s.size() || s[at + 3] != ':' ||
      !digits(at + 4, 2, mi) || mi > 59)
    return false;
  at += 6;
  if (at < s.size() && s[at] == ':') {
    // A leap second, written as 60, is refused.
    if (!digits(at + 1, 2, sec) || sec > 59) return false;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      ++at;
      const std::size_t from = at;
      while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
      // A point needs at least one digit after it: "08:00:30." is no time.
      if (at == from) return false;
    }
  }
  // Only a final Z may follow, so an offset such as +02:00 is refused.
  return at == s.size() || (s[at] == 'Z' && at + 1 == s.size());
}

}  // namespace

// The options write into w when app parses, so w must outlive the parsing. The option pointers
// kept in w let FinishHistory tell an option that was given from one left at its default.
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
  w.lastOption = h->add_option("-n,--last", q.filter.limit, "how many runs (default 20; 0: all)")
                     ->type_name("N");
  w.idOption = h->add_option("--id", q.filter.id, "the run of this id (as history and --json name it)")
      ->type_name("ID");
  h->add_option("--unit", w.unit,
                "the runs of the unit with this number (flash --serial gave it; decimal, 0x... "
                "or a MAC address)")
      ->type_name("N");
  h->add_flag("--pages", q.pages,
              "each run's pages too (address, attempts, outcome): in --json a field \"pages\", "
              "otherwise a table of them after the runs");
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
  if (q.pages && q.stats) {
    *problem = "--pages and --stats contradict each other";
    return false;
  }
  // -n 0 means all runs and so agrees with --stats; any other number that was given is refused.
  if (q.stats && w.lastOption != nullptr && w.lastOption->count() > 0 && q.filter.limit != 0) {
    *problem = "--stats counts every run that matches; -n N does not apply (--since chooses the span)";
    return false;
  }
  if (!w.result.empty()) {
    if (w.result != "ok" && w.result != "error") {
      *problem = "--result takes ok or error";
      return false;
    }
    q.filter.ok = w.result == "ok";
  }
  // The count catches an --id given with an empty value, which would otherwise pass for no filter
  // and list every run.
  if (!q.filter.id.empty() || (w.idOption != nullptr && w.idOption->count() > 0)) {
    // A run's id is a whole number from 1, as history shows it: "007" is run 7, and anything
    // else (1e3, -1, 0x10, " 1") names no run and is said so rather than matching none.
    const std::string& id = q.filter.id;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    // from_chars accepts a minus sign, hence the test of the first character. It also stops
    // quietly at the first character that is no digit, so "1e3" is caught by end, and a number too
    // large by error.
    if (id.empty() || !std::isdigit(static_cast<unsigned char>(id[0])) || error != std::errc() ||
        end != id.data() + id.size() || value < 1) {
      *problem = "--id takes a run's id: a whole number from 1 (as history and --json show it)";
      return false;
    }
    q.filter.id = std::to_string(value);
  }
  for (char& c : w.sha256) {
    // Lower-cased in place, so AB12 and ab12 ask for the same file. The length is not checked,
    // since a beginning is enough.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *problem = "--sha256 takes hexadecimal digits";
      return false;
    }
  }
  q.filter.sha256 = w.sha256;
  if (!w.unit.empty()) {
    q.filter.unit = UnitFilterValue(w.unit);
    if (q.filter.unit.empty()) {
      *problem = "--unit takes a unit's number: decimal (no leading zero), 0x... or a MAC address";
      return false;
    }
  }
  if (!w.since.empty()) {
    const char unit = w.since.back();
    const std::string digits = w.since.substr(0, w.since.size() - 1);
    // "7d" is a span. "2026-12-16" ends in a digit and goes to the date branch, as does a lone
    // "d", which is refused there.
    const bool span = (unit == 'm' || unit == 'h' || unit == 'd') && !digits.empty() &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
    if (span) {
      // More than eight digits are not converted but become -1, which the check below refuses.
      // Otherwise 12h gives 720 minutes and 7d gives 10080; the limit is 52704000 minutes, so
      // 36600d still passes and 36601d does not.
      const long n = digits.size() > 8 ? -1 : std::strtol(digits.c_str(), nullptr, 10);
      const long minutes = unit == 'm' ? n : unit == 'h' ? 60 * n : 24 * 60 * n;
      // The clock counts nanoseconds: a century back is as far as a span goes.
      if (n < 0 || minutes > 100L * 366 * 24 * 60) {
        *problem = "--since reaches back a hundred years at most";
        return false;
      }
      q.filter.since = UtcIso(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
    } else {
      // A date, or a date and time: compared as text with the stored times, which sort so.
      std::string s = w.since;
      // A blank between date and time is taken as the T.
      if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
      if (!ValidUtcTime(s)) {
        *problem = "--since takes a UTC date or time that exists (2026-12-16, 2026-12-16T08:00, "
                   "2026-12-16T08:00:30Z) or a span (30m, 12h, 7d)";
        return false;
      }
      // Z sorts after the colon, so "08:00Z" would stand after "08:00:30" and miss runs of that
      // minute. Without it the text is a beginning of those times and sorts before them.
      if (s.back() == 'Z') s.pop_back();
      q.filter.since = s;
    }
  }
  // Comes last, so a query with a mistake in it is refused before the store is considered.
  return StoreToRead(w.recordOption != nullptr && w.recordOption->count() > 0, q.store, problem);
}

}  // namespace plenk
