#include "record/History.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "image/UnitSerial.h"
#include "record/Serials.h"
#include "record/Spool.h"
#include "record/SqlDb.h"

namespace plenk {

namespace {

constexpr int StoreUnreadable = 4;
constexpr int OutputUnwritten = 73;

// A CSV cell. One that a spreadsheet would take for a formula (= + @, a tab or a carriage
// return first, or - before more) gets a ' first, as spreadsheets expect of text.
std::string Csv(const std::string& s) {
  std::string cell = s;
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '@' || cell[0] == '\t' ||
                        cell[0] == '\r' || (cell[0] == '-' && cell.size() > 1)))
    cell.insert(0, 1, '\'');
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string o = "\"";
  for (const char c : cell) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// A cell of the text table: what could move the cursor, colour the terminal or fake a row
// (control characters, bytes that are no UTF-8) shown escaped, \n, \t, \x1b, \xff.
std::string Shown(const std::string& s) {
  const std::string valid = ValidUtf8(s);
  std::string o;
  std::size_t v = 0;  // where s stands in valid
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool replaced = valid.compare(v, 3, "\xEF\xBF\xBD") == 0 &&
                          s.compare(i, 3, "\xEF\xBF\xBD") != 0;
    if (replaced) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      o += hex;
      ++i;
      v += 3;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      o += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : hex;
    } else if (c == '\\') {
      o += "\\\\";
    } else {
      o += static_cast<char>(c);
    }
    ++i;
    ++v;
  }
  return o;
}

// JSON carries text as UTF-8: a byte that is no part of it is U+FFFD, as in a run's --json.
std::string Json(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Seconds(double s) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(1) << s;
  return o.str();
}

// "2026-12-16T12:13:46.123Z" as the table shows it: to the second.
std::string TableTime(const std::string& iso) {
  std::string t = iso.substr(0, 19);
  if (t.size() > 10) t[10] = ' ';
  return t;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The unit each run concerns, by run id: its pool and its number as the pool shows it.
using RunUnits = std::map<std::string, std::pair<std::string, std::string>>;

RunUnits UnitsOf(const std::string& store, const std::vector<RunRecord>& runs) {
  RunUnits units;
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.id);
  if (ids.empty()) return units;
  try {
    auto pools = SerialStore::Open(store, false);
    std::map<std::string, bool> mac;
    for (const auto& [id, unit] : pools->UnitsOfRuns(ids)) {
      if (!mac.count(unit.first)) mac[unit.first] = pools->Pool(unit.first).mac;
      units[id] = {unit.first, UnitValueText(unit.second, mac[unit.first])};
    }
  } catch (const std::exception&) {
    // A store without pools, or one whose pools cannot be read: the runs are shown anyway.
  }
  return units;
}

nlohmann::json ToJson(const RunRecord& r) {
  nlohmann::json j = {
      {"id", r.id},
      {"started", r.started},
      {"ended", r.ended},
      {"host", r.host},
      {"user", r.user},
      {"version", r.version},
      {"command", r.command},
      {"options", r.options},
      {"port", r.port},
      {"port_resolved", r.portResolved},
      {"usb_id", r.usbId},
      {"serial", r.serial},
      {"by_id", r.byId},
      {"file", r.file},
      {"file_size", nullptr},
      {"sha256", r.sha256},
      {"pages_total", r.pagesTotal},
      {"pages_written", r.pagesWritten},
      {"pages_unchanged", r.pagesUnchanged},
      {"pages_failed", r.pagesFailed},
      {"retries", r.retries},
      {"bytes_skipped", r.bytesSkipped},
      {"skipped_why", r.skippedWhy},
      {"bytes_differing", r.bytesDiffering},
      {"result", r.result},
      {"exit", r.exitStatus},
      {"signal", r.signal},
      {"problem", r.problem},
      {"seconds", r.seconds},
  };
  if (r.fileSize >= 0) j["file_size"] = r.fileSize;
  return j;
}

void Table(const std::vector<RunRecord>& runs, const RunUnits& units, std::ostream& out) {
  std::vector<std::string> head = {"time (UTC)", "port", "serial", "file", "sha256",
                                   "result", "seconds"};
  // A unit's number, when any run shown has one.
  if (!units.empty()) head.insert(head.begin() + 5, "unit");
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : runs) {
    rows.push_back({Shown(TableTime(r.started)), Shown(r.port),
                    r.serial.empty() ? "-" : Shown(r.serial), Shown(r.file),
                    r.sha256.empty() ? "-" : Shown(r.sha256.substr(0, 12)),
                    Shown(Trimmed(r.result)), Seconds(r.seconds)});
    if (units.empty()) continue;
    const auto u = units.find(r.id);
    rows.back().insert(rows.back().begin() + 5, u == units.end() ? "-" : u->second.second);
  }
  std::vector<std::size_t> width(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const bool last = c + 1 == cells.size();
      if (last) text += std::string(width[c] - cells[c].size(), ' ');  // numbers to the right
      text += cells[c];
      if (!last) text += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    out << text << '\n';
  };
  line(head);
  for (const auto& row : rows) line(row);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Firmware {
  std::string kind;          // the command, or "port did not open"
  std::string sha256, file;  // the file's latest name
  unsigned count = 0, ok = 0;
  std::vector<double> seconds;
};

void Stats(const std::vector<RunRecord>& runs, const HistoryQuery& q, std::ostream& out) {
  // Flashes of a firmware are counted apart from its verifies, reads, erases, dry runs and
  // ports that did not open: a share OK means one thing per row.
  std::vector<Firmware> firmware;  // newest first, as the runs came
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& r : runs) {
    const std::string kind = r.result == "port did not open" ? r.result
                             : r.command.empty()            ? std::string("flash")
                                                            : r.command;
    const std::string key = r.sha256.empty() ? "(no file)" : r.sha256;
    auto [it, added] = index.emplace(std::make_pair(kind, key), firmware.size());
    if (added) firmware.push_back({kind, r.sha256, r.file, 0, 0, {}});
    Firmware& f = firmware[it->second];
    ++f.count;
    f.ok += r.Ok();
    f.seconds.push_back(r.seconds);
  }
  if (q.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : firmware)
      list.push_back({{"command", f.kind},
                      {"sha256", f.sha256},
                      {"file", f.file},
                      {"runs", f.count},
                      {"ok", f.ok},
                      {"ok_share", f.count == 0 ? 0.0 : double(f.ok) / f.count},
                      {"median_seconds", Median(f.seconds)}});
    out << Json(list) << '\n';
    return;
  }
  if (q.csv) out << "command,sha256,file,runs,ok,ok_share,median_seconds\n";
  std::size_t kindWidth = 7;
  for (const auto& f : firmware) kindWidth = std::max(kindWidth, f.kind.size());
  std::size_t fileWidth = 4;
  for (const auto& f : firmware) fileWidth = std::max(fileWidth, Shown(f.file).size());
  if (!q.csv)
    out << std::left << std::setw(int(kindWidth)) << "command" << "  " << std::setw(12)
        << "sha256" << "  " << std::setw(int(fileWidth)) << "file"
        << "   runs     ok  median s\n";
  for (const auto& f : firmware) {
    const double share = f.count == 0 ? 0 : 100.0 * f.ok / f.count;
    std::ostringstream line;
    if (q.csv) {
      line << Csv(f.kind) << ',' << Csv(f.sha256) << ',' << Csv(f.file) << ',' << f.count << ',' << f.ok << ','
           << std::fixed << std::setprecision(4) << (f.count == 0 ? 0.0 : double(f.ok) / f.count)
           << ',' << std::setprecision(3) << Median(f.seconds);
    } else {
      line << std::left << std::setw(int(kindWidth)) << Shown(f.kind) << "  " << std::setw(12)
           << (f.sha256.empty() ? "-" : Shown(f.sha256.substr(0, 12)))
           << "  " << std::setw(int(fileWidth)) << Shown(f.file) << std::right << std::setw(7)
           << f.count << std::setw(6) << std::fixed << std::setprecision(0) << share << " %"
           << std::setw(10) << std::setprecision(1) << Median(f.seconds);
    }
    out << line.str() << '\n';
  }
}

}  // namespace

int ShowHistory(const HistoryQuery& q, std::ostream& out, std::ostream& err) {
  // What waits in the spool for this store goes in first, when the store takes it (and is
  // there: history makes no store).
  std::size_t waiting = SpooledFor(q.store).size();
  if (waiting > 0 && (IsDatabaseTarget(q.store) || std::filesystem::exists(q.store))) {
    try {
      auto store = OpenRecordStore(q.store);
      DrainSpool(q.store, *store, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    } catch (const std::exception&) {
    }
    waiting = SpooledFor(q.store).size();
  }
  if (waiting > 0)
    err << "plenk-update: " << waiting << (waiting == 1 ? " record waits" : " records wait")
        << " in the spool (" << SpoolFolder() << ") for " << ShownRecordTarget(q.store)
        << "; the next command or history that reaches the store adds "
        << (waiting == 1 ? "it" : "them") << '\n';
  std::vector<RunRecord> runs;
  RunUnits units;
  bool none = false;  // the store holds no run at all
  try {
    auto store = OpenRecordStoreToRead(q.store);
    HistoryFilter filter = q.filter;
    if (q.stats) filter.limit = 0;  // every run of each firmware counts
    runs = store->Find(filter);
    units = UnitsOf(q.store, runs);
    if (q.pages)
      for (auto& r : runs) r.pages = store->Pages(r.id);
    if (runs.empty()) {
      HistoryFilter any;
      any.limit = 1;
      none = store->Find(any).empty();
    }
  } catch (const RecordError& e) {
    err << "plenk-update: cannot read the records in " << ShownRecordTarget(q.store) << ": "
        << e.what() << '\n';
    return StoreUnreadable;
  } catch (const std::exception& e) {
    err << "plenk-update: cannot read the records in " << ShownRecordTarget(q.store) << ": "
        << e.what() << '\n';
    return StoreUnreadable;
  }
  if (q.stats) {
    Stats(runs, q, out);
  } else if (q.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : runs) {
      list.push_back(ToJson(r));
      // A unit's number, when any run shown has one (flash --serial).
      if (!units.empty()) {
        const auto u = units.find(r.id);
        list.back()["unit_pool"] = u == units.end() ? nlohmann::json(nullptr) : nlohmann::json(u->second.first);
        list.back()["unit"] = u == units.end() ? nlohmann::json(nullptr) : nlohmann::json(u->second.second);
      }
      if (!q.pages) continue;
      nlohmann::json pages = nlohmann::json::array();
      for (const auto& p : r.pages)
        pages.push_back({{"address", p.address},
                         {"attempts", p.attempts},
                         {"outcome", std::string(1, p.outcome)}});
      list.back()["pages"] = pages;
    }
    out << Json(list) << '\n';
  } else if (q.csv) {
    out << "id,started,ended,host,user,version,command,options,port,port_resolved,usb_id,serial,"
           "by_id,file,file_size,sha256,pages_total,pages_written,pages_unchanged,pages_failed,"
           "retries,bytes_skipped,skipped_why,bytes_differing,result,exit,signal,problem,seconds"
        << (units.empty() ? "" : ",unit_pool,unit") << '\n';
    for (const auto& r : runs) {
      out << Csv(r.id) << ',' << Csv(r.started) << ',' << Csv(r.ended) << ',' << Csv(r.host) << ','
          << Csv(r.user) << ',' << Csv(r.version) << ',' << Csv(r.command) << ','
          << Csv(r.options) << ',' << Csv(r.port) << ',' << Csv(r.portResolved)
          << ',' << Csv(r.usbId) << ',' << Csv(r.serial) << ',' << Csv(r.byId) << ','
          << Csv(r.file) << ',' << (r.fileSize >= 0 ? std::to_string(r.fileSize) : "") << ','
          << Csv(r.sha256) << ',' << r.pagesTotal << ',' << r.pagesWritten << ',' << r.pagesUnchanged
          << ',' << r.pagesFailed << ',' << r.retries << ',' << r.bytesSkipped << ','
          << Csv(r.skippedWhy) << ',' << r.bytesDiffering << ',' << Csv(r.result) << ',' << r.exitStatus << ','
          << r.signal << ',' << Csv(r.problem) << ',' << std::fixed << std::setprecision(3)
          << r.seconds;
      const auto u = units.find(r.id);
      if (!units.empty())
        out << ',' << (u == units.end() ? "" : Csv(u->second.first)) << ','
            << (u == units.end() ? "" : Csv(u->second.second));
      out << '\n';
    }
  } else if (runs.empty()) {
    out << (none ? "no runs recorded in " : "no runs match in ") << ShownRecordTarget(q.store)
        << '\n';
  } else {
    Table(runs, units, out);
  }
  if (q.pages && !q.json && !q.stats) {
    // The pages after the runs: one row each, the run's id first.
    out << (q.csv ? "" : "\n") << (q.csv ? "id,seq,address,attempts,outcome\n" : "id      seq  address  attempts  outcome\n");
    for (const auto& r : runs) {
      for (std::size_t i = 0; i < r.pages.size(); ++i) {
        const PageRow& p = r.pages[i];
        char address[8];
        std::snprintf(address, sizeof address, "0x%04X", p.address);
        if (q.csv)
          out << Csv(r.id) << ',' << i << ',' << address << ',' << unsigned(p.attempts) << ','
              << Csv(std::string(1, p.outcome)) << '\n';
        else
          out << std::left << std::setw(8) << Shown(r.id) << std::right << std::setw(3) << i
              << "  " << address << std::setw(10) << unsigned(p.attempts) << "  "
              << Shown(std::string(1, p.outcome)) << '\n';
      }
    }
  }
  out.flush();
  // The output is all history promises: a disk that fills cuts it, and that is said.
  if (!out) {
    err << "plenk-update: the history could not be written in full to standard output\n";
    return OutputUnwritten;
  }
  return 0;
}

std::string RecordJsonValue(const std::string& id, const std::string& whyNot,
                            const std::string& spooled) {
  nlohmann::json j = {{"id", nullptr}};
  if (!id.empty())
    j["id"] = id;
  else
    j["not_kept"] = whyNot.empty() ? "records are off" : whyNot;
  if (id.empty() && !spooled.empty()) j["spooled"] = spooled;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace plenk
