#include "record/Spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "image/Sha256.h"
#include "record/SqlDb.h"

namespace plenk {

namespace fs = std::filesystem;

namespace {

// A spooled record is named for its store (the first 16 digits of the target's SHA-256), so
// that a command reads only the names of its own store's records.
std::string Tag(const std::string& target) { return Sha256Hex(target).substr(0, 16); }

// The store a target names, wherever the command stands: a file by its absolute name, so that
// a record spooled for runs.sqlite in one folder never goes into runs.sqlite of another.
std::string Place(const std::string& target) {
  if (IsDatabaseTarget(target)) return target;
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec);
  return ec ? target : absolute.lexically_normal().string();
}

// Records waiting at most: past this the spool takes no more for that store (said as the
// reason), so that a store that never comes back cannot fill the disk.
constexpr std::size_t MaxWaiting = 1000;

// Text as JSON carries it; bytes that are no UTF-8 (a file name) go as hexadecimal, so the
// record reaches the store as it would have.
nlohmann::json Text(const std::string& s) {
  if (ValidUtf8(s) == s) return s;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (const char c : s) {
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 15];
  }
  return {{"hex", hex}};
}

std::string FromText(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  const std::string hex = j.at("hex").get<std::string>();
  std::string s;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

nlohmann::json ToJson(const std::string& target, const RunRecord& r) {
  nlohmann::json pages = nlohmann::json::array();
  for (const auto& p : r.pages) pages.push_back({p.address, p.attempts, std::string(1, p.outcome)});
  return {{"target", Text(target)}, {"started", Text(r.started)}, {"ended", Text(r.ended)},
          {"host", Text(r.host)}, {"user", Text(r.user)}, {"version", Text(r.version)},
          {"command", Text(r.command)}, {"options", Text(r.options)}, {"port", Text(r.port)},
          {"port_resolved", Text(r.portResolved)}, {"usb_id", Text(r.usbId)},
          {"serial", Text(r.serial)}, {"by_id", Text(r.byId)}, {"file", Text(r.file)},
          {"file_size", r.fileSize}, {"sha256", Text(r.sha256)}, {"pages_total", r.pagesTotal},
          {"pages_written", r.pagesWritten}, {"pages_unchanged", r.pagesUnchanged},
          {"pages_failed", r.pagesFailed}, {"retries", r.retries},
          {"bytes_skipped", r.bytesSkipped}, {"skipped_why", Text(r.skippedWhy)},
          {"bytes_differing", r.bytesDiffering}, {"result", Text(r.result)},
          {"exit", r.exitStatus}, {"signal", r.signal}, {"problem", Text(r.problem)},
          {"seconds", r.seconds}, {"pages", pages}, {"unit_pool", Text(r.unitPool)},
          {"unit_value", r.unitValue}, {"unit_took", r.unitTook}};
}

RunRecord FromJson(const nlohmann::json& j) {
  RunRecord r;
  r.started = FromText(j.at("started"));
  r.ended = FromText(j.at("ended"));
  r.host = FromText(j.at("host"));
  r.user = FromText(j.at("user"));
  r.version = FromText(j.at("version"));
  r.command = FromText(j.at("command"));
  r.options = FromText(j.at("options"));
  r.port = FromText(j.at("port"));
  r.portResolved = FromText(j.at("port_resolved"));
  r.usbId = FromText(j.at("usb_id"));
  r.serial = FromText(j.at("serial"));
  r.byId = FromText(j.at("by_id"));
  r.file = FromText(j.at("file"));
  r.fileSize = j.at("file_size").get<std::int64_t>();
  r.sha256 = FromText(j.at("sha256"));
  r.pagesTotal = j.at("pages_total").get<unsigned>();
  r.pagesWritten = j.at("pages_written").get<unsigned>();
  r.pagesUnchanged = j.at("pages_unchanged").get<unsigned>();
  r.pagesFailed = j.at("pages_failed").get<unsigned>();
  r.retries = j.at("retries").get<unsigned>();
  r.bytesSkipped = j.at("bytes_skipped").get<unsigned>();
  r.skippedWhy = FromText(j.at("skipped_why"));
  r.bytesDiffering = j.at("bytes_differing").get<unsigned>();
  r.result = FromText(j.at("result"));
  r.exitStatus = j.at("exit").get<int>();
  r.signal = j.at("signal").get<int>();
  r.problem = FromText(j.at("problem"));
  r.seconds = j.at("seconds").get<double>();
  // Records spooled before units were kept with them have none.
  if (j.contains("unit_pool")) {
    r.unitPool = FromText(j.at("unit_pool"));
    r.unitValue = j.at("unit_value").get<std::uint64_t>();
    r.unitTook = j.at("unit_took").get<bool>();
  }
  for (const auto& p : j.at("pages")) {
    PageRow row;
    row.address = p.at(0).get<std::uint16_t>();
    row.attempts = p.at(1).get<std::uint8_t>();
    const std::string o = p.at(2).get<std::string>();
    row.outcome = o.empty() ? '?' : o[0];
    r.pages.push_back(row);
  }
  return r;
}

// The spool folder, made the owner's alone; refused when it is a link or someone else's.
std::string ReadySpool() {
  const std::string dir = SpoolFolder();
  if (dir.empty()) throw RecordError("there is no home or state folder for a spool");
  MakeOwnFolders(fs::path(dir).parent_path().string());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw RecordError("cannot make the spool " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0)
    throw RecordError("the spool " + dir + " is not a folder of this user's alone");
  return dir;
}

// A spooled record's text; none when the entry is no plain file of a record's size (a pipe, a
// device, a link, an endless file put there): it is never waited on nor read without end.
std::optional<std::string> ReadSpooled(const std::string& path) {
  constexpr off_t MaxRecord = 1 << 20;  // a record of 124 pages is a few KiB
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxRecord) {
    std::string t(static_cast<std::size_t>(st.st_size), '\0');
    if (::read(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size())) text = std::move(t);
  }
  ::close(fd);
  return text;
}

bool Alive(const std::string& pid) {
  try {
    return ::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno == EPERM;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string SpoolFolder() {
  const std::string place = DefaultRecordPlace();
  return place.empty() ? std::string() : (fs::path(place).parent_path() / "spool").string();
}

std::string SpoolRecord(const std::string& given, const RunRecord& record) {
  const std::string target = Place(given);
  const std::string dir = ReadySpool();
  if (SpooledFor(target).size() >= MaxWaiting)
    throw RecordError("the spool holds " + std::to_string(MaxWaiting) +
                      " records for this store already");
  static std::atomic<unsigned> counter{0};
  const std::string name = Tag(target) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + "-" + record.started.substr(0, 19);
  const std::string path = dir + "/" + name + ".json", part = dir + "/." + name + ".part";
  // Written whole beside its name, then renamed: a reader never meets half a record.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw RecordError("cannot write into the spool: " + std::string(std::strerror(errno)));
  const std::string text = ToJson(target, record).dump() + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    throw RecordError("cannot write into the spool: " + std::string(std::strerror(errno)));
  }
  return path;
}

std::vector<std::string> SpooledFor(const std::string& given) {
  const std::string target = Place(given);
  std::vector<std::string> files;
  const std::string dir = SpoolFolder();
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return files;
  const std::string tag = Tag(target) + "-";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(tag, 0) != 0) continue;
    // A claim whose command is gone (killed while it added the record) is free again.
    const auto claimed = name.find(".json.claimed-");
    if (claimed != std::string::npos) {
      if (Alive(name.substr(claimed + 14))) continue;
      const std::string free = (fs::path(dir) / name.substr(0, claimed + 5)).string();
      if (::rename(e.path().c_str(), free.c_str()) != 0) continue;
      files.push_back(free);
      continue;
    }
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> SetAsideFor(const std::string& given) {
  std::vector<std::string> files;
  const std::string dir = SpoolFolder();
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return files;
  const std::string tag = Tag(Place(given)) + "-", end = ".unreadable";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(tag, 0) == 0 && name.size() > end.size() &&
        name.compare(name.size() - end.size(), end.size(), end) == 0)
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string SetAsideLine(const std::string& given, std::size_t count) {
  if (count == 0) return {};
  return std::to_string(count) + (count == 1 ? " spool entry" : " spool entries") + " for " +
         ShownRecordTarget(given) + (count == 1 ? " is" : " are") +
         " no record this program wrote and " + (count == 1 ? "was" : "were") +
         " set aside, never added: " + (fs::path(SpoolFolder()) / (Tag(Place(given)) + "-*.unreadable")).string();
}

unsigned DrainSpool(const std::string& given, RecordStore& store,
                    std::chrono::steady_clock::time_point deadline, unsigned* setAside) {
  const std::string target = Place(given);
  unsigned added = 0;
  const auto putAside = [setAside](const std::string& claim, const std::string& file) {
    ::rename(claim.c_str(), (file + ".unreadable").c_str());
    if (setAside != nullptr) ++*setAside;
  };
  for (const auto& file : SpooledFor(target)) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Claimed by renaming: of two commands draining at once, one takes each record.
    const std::string claim = file + ".claimed-" + std::to_string(::getpid());
    if (::rename(file.c_str(), claim.c_str()) != 0) continue;
    try {
      const std::optional<std::string> text = ReadSpooled(claim);
      if (!text) {
        putAside(claim, file);
        continue;
      }
      const nlohmann::json j = nlohmann::json::parse(*text);
      if (FromText(j.at("target")) != target) throw RecordError("another store's record");
      const RunRecord record = FromJson(j);
      // Kept already, by a command whose store answered after the wait: once is enough.
      if (!store.Holds(record)) store.Keep(record);
      ::unlink(claim.c_str());
      ++added;
    } catch (const nlohmann::json::exception&) {
      // Not a record this program wrote: left where it is, under a name no drain takes.
      putAside(claim, file);
    } catch (const std::exception&) {
      ::rename(claim.c_str(), file.c_str());
      break;  // the store refuses: the rest waits for the next command
    }
  }
  return added;
}

}  // namespace plenk
