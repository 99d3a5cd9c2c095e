#include "record/History.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace plenk {

namespace {

constexpr int StoreUnreadable = 4;

std::string Csv(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string o = "\"";
  for (const char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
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
      {"result", Trimmed(r.result)},
      {"exit", r.exitStatus},
      {"signal", r.signal},
      {"problem", r.problem},
      {"seconds", r.seconds},
  };
  if (r.fileSize >= 0) j["file_size"] = r.fileSize;
  return j;
}

void Table(const std::vector<RunRecord>& runs, std::ostream& out) {
  const std::vector<std::string> head = {"time (UTC)", "port", "serial", "file", "sha256",
                                         "result", "seconds"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : runs)
    rows.push_back({TableTime(r.started), r.port, r.serial.empty() ? "-" : r.serial, r.file,
                    r.sha256.empty() ? "-" : r.sha256.substr(0, 12), Trimmed(r.result),
                    Seconds(r.seconds)});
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
  std::string sha256, file;  // the file's latest name
  unsigned count = 0, ok = 0;
  std::vector<double> seconds;
};

void Stats(const std::vector<RunRecord>& runs, const HistoryQuery& q, std::ostream& out) {
  std::vector<Firmware> firmware;  // newest first, as the runs came
  std::map<std::string, std::size_t> index;
  for (const auto& r : runs) {
    const std::string key = r.sha256.empty() ? "(no file)" : r.sha256;
    auto [it, added] = index.emplace(key, firmware.size());
    if (added) firmware.push_back({r.sha256, r.file, 0, 0, {}});
    Firmware& f = firmware[it->second];
    ++f.count;
    f.ok += r.Ok();
    f.seconds.push_back(r.seconds);
  }
  if (q.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : firmware)
      list.push_back({{"sha256", f.sha256},
                      {"file", f.file},
                      {"runs", f.count},
                      {"ok", f.ok},
                      {"ok_share", f.count == 0 ? 0.0 : double(f.ok) / f.count},
                      {"median_seconds", Median(f.seconds)}});
    out << list.dump(2) << '\n';
    return;
  }
  if (q.csv) out << "sha256,file,runs,ok,ok_share,median_seconds\n";
  std::size_t fileWidth = 4;
  for (const auto& f : firmware) fileWidth = std::max(fileWidth, f.file.size());
  if (!q.csv)
    out << std::left << std::setw(12) << "sha256" << "  " << std::setw(int(fileWidth)) << "file"
        << "   runs     ok  median s\n";
  for (const auto& f : firmware) {
    const double share = f.count == 0 ? 0 : 100.0 * f.ok / f.count;
    std::ostringstream line;
    if (q.csv) {
      line << Csv(f.sha256) << ',' << Csv(f.file) << ',' << f.count << ',' << f.ok << ','
           << std::fixed << std::setprecision(4) << (f.count == 0 ? 0.0 : double(f.ok) / f.count)
           << ',' << std::setprecision(3) << Median(f.seconds);
    } else {
      line << std::left << std::setw(12) << (f.sha256.empty() ? "-" : f.sha256.substr(0, 12))
           << "  " << std::setw(int(fileWidth)) << f.file << std::right << std::setw(7)
           << f.count << std::setw(6) << std::fixed << std::setprecision(0) << share << " %"
           << std::setw(10) << std::setprecision(1) << Median(f.seconds);
    }
    out << line.str() << '\n';
  }
}

}  // namespace

int ShowHistory(const HistoryQuery& q, std::ostream& out, std::ostream& err) {
  std::vector<RunRecord> runs;
  bool none = false;  // the store holds no run at all
  try {
    auto store = OpenRecordStoreToRead(q.store);
    HistoryFilter filter = q.filter;
    if (q.stats) filter.limit = 0;  // every run of each firmware counts
    runs = store->Find(filter);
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
    for (const auto& r : runs) list.push_back(ToJson(r));
    out << list.dump(2) << '\n';
  } else if (q.csv) {
    out << "id,started,ended,host,user,command,port,port_resolved,usb_id,serial,by_id,file,"
           "file_size,sha256,pages_total,pages_written,pages_unchanged,pages_failed,retries,"
           "bytes_skipped,bytes_differing,result,exit,signal,problem,seconds\n";
    for (const auto& r : runs) {
      out << r.id << ',' << r.started << ',' << r.ended << ',' << Csv(r.host) << ','
          << Csv(r.user) << ',' << r.command << ',' << Csv(r.port) << ',' << Csv(r.portResolved)
          << ',' << Csv(r.usbId) << ',' << Csv(r.serial) << ',' << Csv(r.byId) << ','
          << Csv(r.file) << ',' << (r.fileSize >= 0 ? std::to_string(r.fileSize) : "") << ','
          << r.sha256 << ',' << r.pagesTotal << ',' << r.pagesWritten << ',' << r.pagesUnchanged
          << ',' << r.pagesFailed << ',' << r.retries << ',' << r.bytesSkipped << ','
          << r.bytesDiffering << ',' << Csv(Trimmed(r.result)) << ',' << r.exitStatus << ','
          << r.signal << ',' << Csv(r.problem) << ',' << std::fixed << std::setprecision(3)
          << r.seconds << '\n';
    }
  } else if (runs.empty()) {
    out << (none ? "no runs recorded in " : "no runs match in ") << ShownRecordTarget(q.store)
        << '\n';
  } else {
    Table(runs, out);
  }
  out.flush();
  return 0;
}

std::string RecordJsonValue(const std::string& id, const std::string& whyNot) {
  nlohmann::json j = {{"id", nullptr}};
  if (!id.empty())
    j["id"] = id;
  else
    j["not_kept"] = whyNot.empty() ? "records are off" : whyNot;
  return j.dump();
}

}  // namespace plenk
