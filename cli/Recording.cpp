#include "cli/Recording.h"

#include "cli/CommandLine.h"

#include "image/Sha256.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iomanip>
#include <sstream>
#include <thread>

#include "RSCOM/NetworkPortName.h"
#include "RSCOM/PortList.h"
#include "RSCOM/StopRequest.h"
#include "record/Spool.h"
#include "shell/Entry.h"

namespace plenk {

namespace fs = std::filesystem;

RecordPlan PlanRecord(const Invocation& inv, std::string* problem) {
  RecordPlan plan;
  plan.required = inv.recordRequired;
  if (inv.noRecord) return plan;
  const char* env = std::getenv("PLENK_RECORD");
  plan.target = !inv.record.empty()              ? inv.record
                : env != nullptr && env[0] != '\0' ? std::string(env)
                                                   : DefaultRecordPlace();
  // --record was checked with the other words; PLENK_RECORD is checked here, the same way.
  if (!plan.target.empty() || !inv.record.empty()) {
    const std::string why = RefusedRecordTarget(plan.target);
    if (!why.empty()) *problem = "the record's place (--record or PLENK_RECORD) is refused: " + why;
  }
  return plan;
}

bool StoreToRead(bool given, std::string& store, std::string* problem) {
  if (!given) {
    const char* env = std::getenv("PLENK_RECORD");
    store = env != nullptr && env[0] != '\0' ? std::string(env) : DefaultRecordPlace();
    if (store.empty()) {
      *problem = "no store given, and neither XDG_STATE_HOME nor HOME says where the default is";
      return false;
    }
  }
  if (const std::string why = RefusedRecordTarget(store); !why.empty()) {
    *problem = std::string(given ? "--record" : "PLENK_RECORD") + " is refused: " + why;
    return false;
  }
  return true;
}

bool MarkStopped(RunRecord& record) {
  if (!ProcessStop().Requested() || record.exitStatus > 128) return false;
  record.exitStatus = InterruptedExitStatus(ProcessStop().Signal());
  record.signal = std::max(0, ProcessStop().Signal());
  if (record.problem.empty())
    record.problem = "interrupted" +
                     (record.signal > 0 ? " by signal " + std::to_string(record.signal)
                                        : std::string()) +
                     " before its record was kept";
  return true;
}

namespace {

// What the store did not take waits in the spool: nothing is lost to a locked file or a
// network that is away for a while.
void SpoolUnkept(const RecordPlan& plan, std::vector<RunRecord>& records,
                 std::vector<KeptRecord>& kept) {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    KeptRecord& k = kept[i];
    if (k.stopped) MarkStopped(records[i]);
    if (!k.id.empty()) continue;
    if (k.whyNot.empty()) k.whyNot = "the store gave no reason";
    k.stopped = MarkStopped(records[i]) || k.stopped;
    // A line that requires records ends such a run with its own status, and the record that
    // waits says the same.
    if (plan.required && records[i].exitStatus == exit_code::Ok) {
      records[i].exitStatus = exit_code::NotRecorded;
      if (records[i].problem.empty()) records[i].problem = "the record was not kept: " + k.whyNot;
    }
    try {
      k.spooled = SpoolRecord(plan.target, records[i]);
    } catch (const std::exception& e) {
      k.whyNot += std::string("; nor could it be spooled: ") + e.what();
    }
  }
}

}  // namespace

std::vector<KeptRecord> KeepRecords(const RecordPlan& plan, std::vector<RunRecord>& records) {
  std::vector<KeptRecord> kept(records.size());
  if (plan.target.empty()) {
    for (auto& k : kept) k.whyNot = plan.required ? "records are off" : "";
    return kept;
  }
  if (!plan.unanswered.empty()) {
    for (auto& k : kept) k.whyNot = plan.unanswered;
    SpoolUnkept(plan, records, kept);
    return kept;
  }
  // The store is left on its own thread: a file system or server that hangs costs the
  // command three seconds at most, whatever the number of ports. SQLite's busy time-out and
  // PostgreSQL's time-outs are 2 s. What waits in the spool for this store follows the
  // command's own records, in what is left of the three seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto own = std::make_shared<std::promise<std::vector<KeptRecord>>>();
  auto drained = std::make_shared<std::promise<unsigned>>();
  std::future<std::vector<KeptRecord>> ownKept = own->get_future();
  std::future<unsigned> drainDone = drained->get_future();
  // A stop that comes while the store is waited for ends the wait: the records go to the spool.
  // One asked for before still lets them be kept, within the bound.
  const bool stoppedBefore = ProcessStop().Requested();
  const StopTest stopped = [stoppedBefore] { return !stoppedBefore && ProcessStop().Requested(); };
  std::thread([own, drained, target = plan.target, records, deadline, stopped] {
    std::vector<KeptRecord> result(records.size());
    std::unique_ptr<RecordStore> store;
    try {
      store = OpenRecordStore(target, stopped);
    } catch (const std::exception& e) {
      for (auto& k : result) k.whyNot = e.what();
    }
    for (std::size_t i = 0; store && i < records.size(); ++i) {
      try {
        // Looked at as each record goes in: one kept before the stop came stays as it was.
        RunRecord record = records[i];
        const bool stopped = MarkStopped(record);
        result[i].id = store->Keep(record);
        result[i].stopped = stopped;
      } catch (const std::exception& e) {
        result[i].whyNot = e.what();
      }
    }
    own->set_value(std::move(result));
    unsigned setAside = 0;
    try {
      if (store) DrainSpool(target, *store, deadline, &setAside);
    } catch (const std::exception&) {
    }
    // Closed before the command may end: SQLite then folds its log into the file, which alone
    // holds every run (a copy, a read-only mount).
    store.reset();
    Sha256ThreadDone();
    drained->set_value(setAside);
  }).detach();
  if (ownKept.wait_until(deadline) != std::future_status::ready) {
    for (auto& k : kept) k.whyNot = "the store did not answer within 3 s";
  } else {
    kept = ownKept.get();
    if (drainDone.wait_until(deadline) == std::future_status::ready && !kept.empty())
      kept[0].setAside = drainDone.get();
  }
  SpoolUnkept(plan, records, kept);
  return kept;
}

std::string NotKeptLine(const RecordPlan& plan, const KeptRecord& kept) {
  if (!kept.id.empty() || kept.whyNot.empty()) return {};
  // history adds what waits, but makes no store: for a file that is not there yet, only a
  // command can take the record in.
  std::error_code ec;
  const bool there = IsDatabaseTarget(plan.target) || fs::exists(plan.target, ec);
  return OneLine("the record was not kept" +
         (plan.target.empty() ? std::string() : " (" + ShownRecordTarget(plan.target) + ")") +
         ": " + kept.whyNot +
         (kept.spooled.empty() ? ""
          : there ? "; it waits in " + kept.spooled +
                        " for the next command or history that reaches the store"
                  : "; it waits in " + kept.spooled +
                        " for the next command that can make the store"));
}

std::string SetAsideNote(const RecordPlan& plan, const std::vector<KeptRecord>& kept) {
  return kept.empty() ? std::string() : OneLine(SetAsideLine(plan.target, kept[0].setAside));
}

std::string PortIdentity::Text() const {
  std::string t;
  const auto add = [&t](const std::string& s) {
    if (s.empty()) return;
    if (!t.empty()) t += ", ";
    t += s;
  };
  add(usbId.empty() ? "" : "USB " + usbId);
  add(serial.empty() ? "" : "serial " + serial);
  add(byId);
  return t;
}

PortIdentity IdentifyPort(const std::string& device) {
  PortIdentity id;
  if (rfc2217::IsNetworkName(device)) {
    id.byId = device;
    return id;
  }
  if (device == "sim" || device.rfind("sim:", 0) == 0) {
    id.byId = "simulated device";
    return id;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(device, ec);
  for (const PortInfo& p : ListSerialPorts()) {
    std::error_code e;
    const bool same = p.device == device || (!ec && fs::canonical(p.device, e) == real) ||
                      (!p.alias.empty() && p.alias == device);
    if (!same) continue;
    id.usbId = p.usbId;
    id.serial = p.serial;
    id.byId = p.alias;
    break;
  }
  return id;
}

std::string UtcIso(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{ms - day};
  std::ostringstream o;
  o << std::setfill('0') << std::setw(4) << static_cast<int>(ymd.year()) << '-' << std::setw(2)
    << static_cast<unsigned>(ymd.month()) << '-' << std::setw(2)
    << static_cast<unsigned>(ymd.day()) << 'T' << std::setw(2) << hms.hours().count() << ':'
    << std::setw(2) << hms.minutes().count() << ':' << std::setw(2) << hms.seconds().count()
    << '.' << std::setw(3) << hms.subseconds().count() << 'Z';
  return o.str();
}

std::string CommandText(const std::vector<std::string>& words) {
  // Each word as a shell reads it back: bare when it holds only safe characters, in '...'
  // otherwise, in $'...' with \n, \t, \xHH when it holds a control character or a byte that
  // is no text, so the line stays one line and can be pasted back.
  std::string text = "plenk-update";
  for (const auto& w : words) {
    text += ' ';
    const bool safe = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_@%+=:,./-", c) != nullptr;
    });
    if (safe) {
      text += w;
      continue;
    }
    const bool control = std::any_of(w.begin(), w.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7F || u >= 0x80;
    });
    if (!control) {
      text += '\'';
      for (const char c : w) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
      text += '\'';
      continue;
    }
    text += "$'";
    for (const char c : w) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '\n') text += "\\n";
      else if (c == '\t') text += "\\t";
      else if (c == '\r') text += "\\r";
      else if (c == '\'' || c == '\\') text += std::string("\\") + c;
      else if (u < 0x20 || u == 0x7F || u >= 0x80) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        text += hex;
      } else {
        text += c;
      }
    }
    text += '\'';
  }
  return text;
}

namespace {

// A port as part of a file name: every character that could leave the folder or trouble a
// shell replaced.
std::string PortFilePart(const std::string& port) {
  std::string name;
  for (const char c : port)
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
  while (!name.empty() && (name.front() == '_' || name.front() == '.')) name.erase(name.begin());
  return name.empty() ? "port" : name;
}

// A name in a header line: a control character would end the line or fake another one, so
// it is shown escaped (\n, \t, \x1b), as history's table shows it.
std::string HeaderText(const std::string& s) {
  std::string o;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') o += "\\n";
    else if (c == '\t') o += "\\t";
    else if (c == '\r') o += "\\r";
    else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      o += hex;
    } else {
      o += c;
    }
  }
  return o;
}

// "20261216T121346Z" from "2026-12-16T12:13:46.123Z": no colons, which Windows refuses.
std::string FileTime(const std::string& iso) {
  std::string t;
  for (const char c : iso.substr(0, 19))
    if (c != '-' && c != ':') t += c;
  return t + "Z";
}

}  // namespace

std::unique_ptr<std::ofstream> OpenPortLogFile(const std::string& dir, const std::string& port,
                                               const LogHeader& h, std::set<std::string>& taken,
                                               std::string* path, std::string* problem) {
  const std::string stem = FileTime(h.started) + "_" + PortFilePart(port);
  std::string name = stem + ".log";
  std::error_code ec;
  for (int n = 2; taken.count(name) > 0 || fs::exists(fs::path(dir) / name, ec); ++n)
    name = stem + "-" + std::to_string(n) + ".log";
  taken.insert(name);
  *path = (fs::path(dir) / name).string();
  auto file = std::make_unique<std::ofstream>(*path, std::ios::out | std::ios::trunc);
  if (!*file) {
    *problem = std::strerror(errno);
    return nullptr;
  }
  *file << "# plenk-update " << PLENK_VERSION << "\n# started " << h.started << "\n# command "
        << HeaderText(h.command) << "\n# port " << HeaderText(h.port)
        << (h.device.empty() || h.device == h.port ? "" : " (" + HeaderText(h.device) + ")")
        << (h.identity.empty() ? "" : ", " + HeaderText(h.identity)) << "\n# file "
        << HeaderText(h.file);
  if (h.fileSize >= 0) *file << ", " << h.fileSize << " bytes, SHA-256 " << h.sha256;
  *file << "\n" << std::flush;
  if (!*file) {
    *problem = std::strerror(errno);
    return nullptr;
  }
  return file;
}

}  // namespace plenk
