#include "record/History.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <optional>
#include <iomanip>
#include <map>
#include <memory>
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

std::string Csv(const std::string& s) { return CsvCell(s); }

// A cell of the text table: nothing in it can move the cursor, colour the terminal, turn or
// fake a row.
std::string Shown(const std::string& s) { return OneLine(s, true); }

// The cell followed by blanks up to width places.
std::string Padded(const std::string& shown, std::size_t width) {
  const std::size_t used = Places(shown);
  return shown + std::string(width > used ? width - used : 0, ' ');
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

// The unit a run concerns (flash --serial, verify --serial): its pool and its number as the pool
// shows it. Off for a store that holds no pools: its outputs keep their fields as they were.
class UnitLookup {
 public:
  explicit UnitLookup(const std::string& store) {
    try {
      // Beside the runs' connection: a role allowed one connection is not waited for.
      pools_ = SerialStore::Open(store, false, SerialStore::Wait::Beside);
      if (!pools_->HoldsPools()) pools_.reset();
    } catch (const std::exception& e) {
      pools_.reset();
      why_ = e.what();
    }
  }
  bool On() const { return pools_ != nullptr; }
  // Why the runs' units cannot be shown; empty when they can or the store has none.
  const std::string& Why() const { return why_; }
  // history --unit: each pool's record of the number, whether or not a run is linked to it
  // (a unit whose run was killed has none).
  std::vector<std::string> Numbered(const std::string& value) {
    std::vector<std::string> lines;
    if (!pools_) return lines;
    try {
      for (const auto& u : pools_->UnitsNumbered(std::stoull(value))) {
        auto known = mac_.find(u.pool);
        if (known == mac_.end()) known = mac_.emplace(u.pool, pools_->Pool(u.pool).mac).first;
        std::string line = "unit " + UnitValueText(u.value, known->second) + " of the pool " +
                           u.pool + ": " +
                           (u.result == unit_result::Taken ? std::string("taken, never settled")
                                                           : "its flash " + u.result) +
                           "; given " + u.taken;
        if (!u.by.port.empty()) line += " to " + u.by.port;
        if (!u.by.host.empty()) line += " on " + u.by.host;
        if (!u.by.sha256.empty()) line += ", firmware " + u.by.sha256.substr(0, 12);
        line += u.runId.empty() ? ", no run on record" : ", run " + u.runId;
        lines.push_back(OneLine(line, true));
      }
    } catch (const std::exception&) {
      // A pool that cannot be read: the runs are shown as they are.
    }
    return lines;
  }

  std::optional<std::pair<std::string, std::string>> Of(const RunRecord& r) {
    if (!pools_) return std::nullopt;
    try {
      for (const auto& [id, unit] : pools_->UnitsOfRuns({r.id})) {
        auto known = mac_.find(unit.first);
        if (known == mac_.end()) known = mac_.emplace(unit.first, pools_->Pool(unit.first).mac).first;
        return std::make_pair(unit.first, UnitValueText(unit.second, known->second));
      }
    } catch (const std::exception&) {
      // A pool that cannot be read: the run is shown without its unit.
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<SerialStore> pools_;
  std::map<std::string, bool> mac_;
  std::string why_;
};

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

// The text table's cells of one run.
std::vector<std::string> TableRow(const RunRecord& r) {
  return {Shown(TableTime(r.started)), Shown(r.port), r.serial.empty() ? "-" : Shown(r.serial),
          Shown(r.file), r.sha256.empty() ? "-" : Shown(r.sha256.substr(0, 12)),
          Shown(Trimmed(r.result)), Seconds(r.seconds)};
}

const std::vector<std::string> TableHead = {"time (UTC)", "port", "serial", "file", "sha256",
                                            "result", "seconds"};

// One line of the table; a cell wider than its column (a run that came in after the widths
// were taken) is shown whole all the same.
void TableLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& width,
               std::ostream& out) {
  std::string text;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const bool last = c + 1 == cells.size();
    const std::size_t used = Places(cells[c]);
    const std::size_t pad = width[c] > used ? width[c] - used : 0;
    if (last) text += std::string(pad, ' ');  // numbers to the right
    text += cells[c];
    if (!last) text += std::string(pad + 2, ' ');
  }
  out << text << '\n';
}

// The times of a firmware's runs, to the millisecond, counted per value: the median comes out
// exact to the millisecond, and memory grows with the spread of the times, not their number.
struct Times {
  std::map<long long, unsigned> count;
  unsigned total = 0;

  void Add(double seconds) {
    ++count[std::llround(seconds * 1000)];
    ++total;
  }
  double Median() const {
    if (total == 0) return 0;
    // The values at the two middle places (one place when the number is odd).
    const unsigned low = (total - 1) / 2, high = total / 2;
    long long a = 0, b = 0;
    unsigned seen = 0;
    for (const auto& [ms, n] : count) {
      if (seen <= low && low < seen + n) a = ms;
      if (seen <= high && high < seen + n) {
        b = ms;
        break;
      }
      seen += n;
    }
    return (static_cast<double>(a) + static_cast<double>(b)) / 2000.0;
  }
};

struct Firmware {
  std::string kind;          // the command
  std::string sha256, file;  // the file's latest name
  unsigned count = 0, ok = 0;
  unsigned notOpened = 0;  // runs whose port did not open: none of the firmware's doing
  Times seconds;
};

// Flashes of a firmware are counted apart from its verifies, reads, erases and dry runs: a
// share OK means one thing per row. A run whose port did not open stays under its own command
// and firmware, but in a column of its own: it says nothing of the firmware, so it is not in
// the row's runs, share OK or median. Newest first, as the runs come.
class StatsTable {
 public:
  void Add(const RunRecord& r) {
    const std::string kind = r.command.empty() ? std::string("flash") : r.command;
    // A read's file is the one it wrote: its SHA-256 is of that, when it was written.
    const std::string key = r.sha256.empty() ? "(no file)" : r.sha256;
    auto [it, added] = index_.emplace(std::make_pair(kind, key), firmware_.size());
    if (added) firmware_.push_back({kind, r.sha256, r.file, 0, 0, 0, {}});
    Firmware& f = firmware_[it->second];
    if (r.result == "port did not open") {
      ++f.notOpened;
      return;
    }
    ++f.count;
    f.ok += r.Ok();
    f.seconds.Add(r.seconds);
  }

  void Write(const HistoryQuery& q, std::ostream& out) const {
    if (q.json) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& f : firmware_)
        list.push_back({{"command", f.kind},
                        {"sha256", f.sha256},
                        {"file", f.file},
                        {"runs", f.count},
                        {"ok", f.ok},
                        {"ok_share", f.count == 0 ? 0.0 : double(f.ok) / f.count},
                        {"median_seconds", f.seconds.Median()},
                        {"port_did_not_open", f.notOpened}});
      out << Json(list) << '\n';
      return;
    }
    if (q.csv) out << "command,sha256,file,runs,ok,ok_share,median_seconds,port_did_not_open\n";
    std::size_t kindWidth = 7;
    for (const auto& f : firmware_) kindWidth = std::max(kindWidth, Places(Shown(f.kind)));
    std::size_t fileWidth = 4;
    for (const auto& f : firmware_) fileWidth = std::max(fileWidth, Places(Shown(f.file)));
    if (!q.csv)
      out << std::left << std::setw(int(kindWidth)) << "command" << "  " << std::setw(12)
          << "sha256" << "  " << std::setw(int(fileWidth)) << "file"
          << "   runs     ok  median s  port did not open\n";
    for (const auto& f : firmware_) {
      const double share = f.count == 0 ? 0 : 100.0 * f.ok / f.count;
      std::ostringstream line;
      if (q.csv) {
        line << Csv(f.kind) << ',' << Csv(f.sha256) << ',' << Csv(f.file) << ',' << f.count << ','
             << f.ok << ',' << std::fixed << std::setprecision(4)
             << (f.count == 0 ? 0.0 : double(f.ok) / f.count) << ',' << std::setprecision(3)
             << f.seconds.Median() << ',' << f.notOpened;
      } else {
        line << Padded(Shown(f.kind), kindWidth) << "  "
             << Padded(f.sha256.empty() ? "-" : Shown(f.sha256.substr(0, 12)), 12) << "  "
             << Padded(Shown(f.file), fileWidth) << std::right << std::setw(7) << f.count;
        if (f.count == 0)
          line << std::setw(8) << "-" << std::setw(10) << "-";
        else
          line << std::setw(6) << std::fixed << std::setprecision(0) << share << " %"
               << std::setw(10) << std::setprecision(1) << f.seconds.Median();
        line << std::setw(19) << f.notOpened;
      }
      out << line.str() << '\n';
    }
  }

 private:
  std::vector<Firmware> firmware_;
  std::map<std::pair<std::string, std::string>, std::size_t> index_;
};

std::string CsvRow(const RunRecord& r, UnitLookup& units) {
  std::ostringstream o;
  o << Csv(r.id) << ',' << Csv(r.started) << ',' << Csv(r.ended) << ',' << Csv(r.host) << ','
    << Csv(r.user) << ',' << Csv(r.version) << ',' << Csv(r.command) << ',' << Csv(r.options)
    << ',' << Csv(r.port) << ',' << Csv(r.portResolved) << ',' << Csv(r.usbId) << ','
    << Csv(r.serial) << ',' << Csv(r.byId) << ',' << Csv(r.file) << ','
    << (r.fileSize >= 0 ? std::to_string(r.fileSize) : "") << ',' << Csv(r.sha256) << ','
    << r.pagesTotal << ',' << r.pagesWritten << ',' << r.pagesUnchanged << ',' << r.pagesFailed
    << ',' << r.retries << ',' << r.bytesSkipped << ',' << Csv(r.skippedWhy) << ','
    << r.bytesDiffering << ',' << Csv(r.result) << ',' << r.exitStatus << ',' << r.signal << ','
    << Csv(r.problem) << ',' << std::fixed << std::setprecision(3) << r.seconds;
  if (units.On()) {
    const auto u = units.Of(r);
    o << ',' << (u ? Csv(u->first) : "") << ',' << (u ? Csv(u->second) : "");
  }
  o << '\n';
  return o.str();
}

nlohmann::json PagesJson(const std::vector<PageRow>& rows) {
  nlohmann::json pages = nlohmann::json::array();
  for (const auto& p : rows)
    pages.push_back(
        {{"address", p.address}, {"attempts", p.attempts}, {"outcome", std::string(1, p.outcome)}});
  return pages;
}

// The runs a query shows, walked as often as an output needs (the table takes its widths
// first): each walk sees the runs the first one saw, not one that came in meanwhile, and ends
// at a stop or at an output that takes nothing more.
class Walk {
 public:
  Walk(RecordStore& store, const HistoryQuery& q, std::ostream& out)
      : store_(store), q_(q), out_(out) {}

  // False when cut short.
  bool Runs(const std::function<void(const RunRecord&)>& visit) {
    const bool again = count_.has_value();
    HistoryFilter filter = q_.filter;
    if (again) filter.limit = 0;  // the first walk's runs, however many came in since
    std::size_t seen = 0;
    bool whole = true;
    store_.Each(filter, [&](const RunRecord& r) {
      if (Stopped() || !out_) {
        whole = false;
        return false;
      }
      if (again) {
        if (seen == *count_) return false;
        if (Newer(r)) return true;
      } else if (!first_) {
        first_.emplace(r.started, r.id);
      }
      ++seen;
      visit(r);
      // The system's reason, taken before anything else can change it.
      if (!out_ && writeError_ == 0) writeError_ = errno;
      return true;
    });
    if (!again) count_ = seen;
    return whole && !Stopped() && out_;
  }

  std::size_t Count() const { return count_.value_or(0); }
  int WriteError() const { return writeError_; }
  int StopStatus() const { return q_.stopped ? q_.stopped() : 0; }

 private:
  bool Stopped() const { return StopStatus() != 0; }

  // Started after the first walk's newest run: it came in meanwhile.
  bool Newer(const RunRecord& r) const {
    if (!first_) return true;
    if (r.started != first_->first) return r.started > first_->first;
    return r.id.size() != first_->second.size() ? r.id.size() > first_->second.size()
                                                : r.id > first_->second;
  }

  RecordStore& store_;
  const HistoryQuery& q_;
  std::ostream& out_;
  std::optional<std::pair<std::string, std::string>> first_;  // newest run's start and id
  std::optional<std::size_t> count_;
  int writeError_ = 0;  // errno when the output first failed
};

// The pages after the runs: one row each, the run's id first.
bool PagesAfter(Walk& walk, RecordStore& store, bool csv, std::ostream& out) {
  out << (csv ? "" : "\n")
      << (csv ? "id,seq,address,attempts,outcome\n" : "id      seq  address  attempts  outcome\n");
  return walk.Runs([&](const RunRecord& r) {
    const std::vector<PageRow> pages = store.Pages(r.id);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const PageRow& p = pages[i];
      char address[8];
      std::snprintf(address, sizeof address, "0x%04X", p.address);
      if (csv)
        out << Csv(r.id) << ',' << i << ',' << address << ',' << unsigned(p.attempts) << ','
            << Csv(std::string(1, p.outcome)) << '\n';
      else
        out << std::left << std::setw(8) << Shown(r.id) << std::right << std::setw(3) << i
            << "  " << address << std::setw(10) << unsigned(p.attempts) << "  "
            << Shown(std::string(1, p.outcome)) << '\n';
    }
  });
}

}  // namespace

int ShowHistory(const HistoryQuery& q, std::ostream& out, std::ostream& err) {
  const auto stopStatus = [&q] { return q.stopped ? q.stopped() : 0; };
  // Every wait for the store (a lock, a connection, a statement) ends at once on a stop.
  const StopTest stopped = [&stopStatus] { return stopStatus() != 0; };
  const auto interrupted = [&](const std::string& when) {
    const int status = stopStatus();
    err << "plenk-update: interrupted"
        << (status > 128 ? " by signal " + std::to_string(status - 128) : std::string()) << when
        << '\n';
    return status;
  };
  // What waits in the spool for this store goes in first, when the store takes it (and is
  // there: history makes no store).
  std::error_code ec;
  const auto there = [&q, &ec] {
    return IsDatabaseTarget(q.store) || std::filesystem::exists(q.store, ec);
  };
  std::size_t waiting = SpooledFor(q.store).size();
  // A server is connected to once: the connection that took the spool reads the runs too, and
  // one that could not be made is not waited for a second time.
  std::unique_ptr<RecordStore> reached;
  std::string unreachable;
  if (waiting > 0 && stopStatus() == 0 && there()) {
    try {
      auto store = OpenRecordStore(q.store, stopped);
      DrainSpool(q.store, *store, std::chrono::steady_clock::now() + std::chrono::seconds(3));
      if (IsDatabaseTarget(q.store)) reached = std::move(store);
    } catch (const StoreUnreachable& e) {
      unreachable = e.what();
    } catch (const std::exception&) {
    }
    waiting = SpooledFor(q.store).size();
  }
  if (const std::size_t aside = SetAsideFor(q.store).size(); aside > 0)
    err << OneLine("plenk-update: " + SetAsideLine(q.store, aside)) << '\n';
  if (waiting > 0 && !there()) {
    err << OneLine("plenk-update: there is no store at " + ShownRecordTarget(q.store) + "; " +
                   std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") +
                   " for it in the spool (" + SpoolFolder() +
                   ") until a command can make it (history makes none)")
        << '\n';
    return StoreUnreadable;
  }
  if (waiting > 0)
    err << OneLine("plenk-update: " + std::to_string(waiting) +
                   (waiting == 1 ? " record waits" : " records wait") + " in the spool (" +
                   SpoolFolder() + ") for " + ShownRecordTarget(q.store) +
                   "; the next command or history that reaches the store adds " +
                   (waiting == 1 ? "it" : "them"))
        << '\n';
  // The runs are written as the store gives them, never all held at once: -n 0 on a store of
  // a million runs needs no more memory than the last twenty.
  bool whole = true;
  int writeError = 0;
  try {
    if (!unreachable.empty()) throw StoreUnreachable(unreachable);
    auto store = reached ? std::move(reached) : OpenRecordStoreToRead(q.store, stopped);
    HistoryQuery query = q;
    if (q.stats) query.filter.limit = 0;  // every run of each firmware counts
    Walk walk(*store, query, out);
    UnitLookup units(q.store);
    if (!units.Why().empty())
      err << OneLine("plenk-update: the runs are shown without their units, whose pools cannot be "
                     "read: " + units.Why())
          << '\n';
    if (q.stats) {
      StatsTable stats;
      whole = walk.Runs([&](const RunRecord& r) { stats.Add(r); });
      if (whole) stats.Write(q, out);
    } else if (q.json) {
      // As one array, element by element, laid out as the whole array would be.
      bool first = true;
      whole = walk.Runs([&](const RunRecord& r) {
        nlohmann::json j = ToJson(r);
        if (units.On()) {
          const auto u = units.Of(r);
          j["unit_pool"] = u ? nlohmann::json(u->first) : nlohmann::json(nullptr);
          j["unit"] = u ? nlohmann::json(u->second) : nlohmann::json(nullptr);
        }
        if (q.pages) j["pages"] = PagesJson(store->Pages(r.id));
        out << (first ? "[\n  " : ",\n  ");
        first = false;
        for (const char c : Json(j)) {
          out << c;
          if (c == '\n') out << "  ";
        }
      });
      if (whole) out << (first ? "[]" : "\n]") << '\n';
    } else if (q.csv) {
      out << "id,started,ended,host,user,version,command,options,port,port_resolved,usb_id,serial,"
             "by_id,file,file_size,sha256,pages_total,pages_written,pages_unchanged,pages_failed,"
             "retries,bytes_skipped,skipped_why,bytes_differing,result,exit,signal,problem,seconds"
          << (units.On() ? ",unit_pool,unit" : "") << '\n';
      whole = walk.Runs([&](const RunRecord& r) { out << CsvRow(r, units); });
      if (whole && q.pages) whole = PagesAfter(walk, *store, true, out);
    } else {
      // The widths first, then the rows: two walks, not every row kept.
      // A unit column when any run shown has one.
      std::vector<std::string> head = TableHead;
      head.insert(head.begin() + 5, "unit");
      std::vector<std::size_t> width(head.size());
      for (std::size_t c = 0; c < head.size(); ++c) width[c] = head[c].size();
      bool anyUnit = false;
      const auto cellsOf = [&](const RunRecord& r) {
        auto cells = TableRow(r);
        const auto u = units.Of(r);
        anyUnit |= u.has_value();
        cells.insert(cells.begin() + 5, u ? Shown(u->second) : "-");
        return cells;
      };
      whole = walk.Runs([&](const RunRecord& r) {
        const auto cells = cellsOf(r);
        for (std::size_t c = 0; c < cells.size(); ++c) width[c] = std::max(width[c], Places(cells[c]));
      });
      const auto shown = [&anyUnit](std::vector<std::string> cells) {
        if (!anyUnit) cells.erase(cells.begin() + 5);
        return cells;
      };
      if (!anyUnit) width.erase(width.begin() + 5);
      if (whole && !q.filter.unit.empty())
        for (const auto& line : units.Numbered(q.filter.unit)) out << line << '\n';
      if (whole && walk.Count() == 0) {
        HistoryFilter any;
        any.limit = 1;
        bool none = true;
        store->Each(any, [&none](const RunRecord&) { return none = false; });
        out << OneLine((none ? "no runs recorded in " : "no runs match in ") +
                       ShownRecordTarget(q.store))
            << '\n';
      } else if (whole) {
        TableLine(shown(head), width, out);
        whole = walk.Runs([&](const RunRecord& r) { TableLine(shown(cellsOf(r)), width, out); });
        if (whole && q.pages) whole = PagesAfter(walk, *store, false, out);
      }
    }
    if (out) out.flush();
    writeError = walk.WriteError() != 0 ? walk.WriteError() : out ? 0 : errno;
  } catch (const std::exception& e) {
    // A stop that came while the store was waited for ends history as a stop.
    if (stopStatus() != 0) return interrupted(" while the store was read");
    err << OneLine("plenk-update: cannot read the records in " + ShownRecordTarget(q.store) +
                   ": " + e.what())
        << '\n';
    return StoreUnreadable;
  }
  if (stopStatus() != 0)
    return interrupted(whole ? "; the history was shown whole" : "; the history is cut short");
  // The output is all history promises: a disk that fills (or a size limit) cuts it, and that
  // is said with the system's reason.
  if (!out) {
    err << "plenk-update: the history could not be written in full to standard output"
        << (writeError != 0 ? ": " + std::string(std::strerror(writeError)) : std::string())
        << '\n';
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
