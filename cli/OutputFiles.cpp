#include "cli/OutputFiles.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "RSCOM/PortMap.h"
#include "cli/CommandLine.h"
#include "cli/PageCommand.h"
#include "cli/Tracing.h"
#include "image/FileSync.h"
#include "record/RunRecord.h"

namespace plenk {

namespace fs = std::filesystem;

namespace {

// The file a name stands for: a link's target, followed to its end (also when that does not
// exist yet: then it is what gets made).
fs::path Resolved(const std::string& name) {
  fs::path p(name);
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

fs::path TempBeside(const fs::path& target) {
  static unsigned counter = 0;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path tmp = target;
  tmp += ".plenk-" + std::to_string(stamp) + "-" + std::to_string(++counter) + ".tmp";
  return tmp;
}

// Whether a name reaches, through its links, one of this process's descriptors (/dev/stdout
// is /proc/self/fd/1): the file behind it may be one opened for appending, never to replace.
bool ReachesDescriptor(const std::string& name) {
  fs::path p(name);
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    const std::string text = fs::absolute(p, ec).lexically_normal().generic_string();
    if ((text.rfind("/proc/", 0) == 0 && text.find("/fd/") != std::string::npos) ||
        text.rfind("/dev/fd/", 0) == 0 ||
        text == "/dev/stdout" || text == "/dev/stderr")
      return true;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return false;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return false;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return false;
}

// Why the file name stands for cannot be replaced by a new one; empty when it can.
std::string Unreplaceable(const std::string& name, const fs::path& target, bool* fifo) {
  std::error_code ec;
  if (ReachesDescriptor(name))
    return name + " is a descriptor of this process, not a file to replace; use - for "
                  "standard output";
  const fs::file_status status = fs::status(target, ec);
  *fifo = fs::is_fifo(status);
  if (!fs::exists(status) || *fifo) return {};
  if (fs::is_directory(status)) return name + " is a directory";
  if (!fs::is_regular_file(status))
    return name + " is not a regular file (a device node or a socket); it is left alone";
  // A rename would leave the other names holding the old bytes.
  if (fs::hard_link_count(target, ec) > 1)
    return name + " has other hard links, which would keep the old bytes; give a name of its own";
  return {};
}

// What the port is called in a message, when there are several.
std::string Of(const std::string& port, bool several) { return several ? " of " + port : ""; }

struct Named {
  std::string what;  // "OUT x.hex", "the trace t.txt of COM1"
  std::string path;
  bool used = true;  // an input this command reads or writes, not one it only keeps safe
};

}  // namespace

std::string DeviceForPort(const Invocation& inv, const std::string& port) {
  PortMap map;
  for (int n = 1; n <= 4; ++n)
    if (!inv.com[n - 1].empty()) map.SetDevice(n, inv.com[n - 1]);
  // A device named directly stands in for COM1.
  if (PortMap::ComNumber(port) == 0) map.SetDevice(1, port);
  return map.Device(std::max(1, PortMap::ComNumber(port)));
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const bool hasA = fs::exists(a, ea), hasB = fs::exists(b, eb);
  if (hasA && hasB) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
  }
  if (hasA != hasB) return false;
  const fs::path ca = fs::weakly_canonical(fs::absolute(Resolved(a), ea), ea);
  const fs::path cb = fs::weakly_canonical(fs::absolute(Resolved(b), eb), eb);
  return !ea && !eb && ca == cb;
}

std::string NameForPort(const std::string& name, const std::string& port) {
  std::string safe;
  for (const char c : port)
    safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  while (!safe.empty() && safe.front() == '_') safe.erase(safe.begin());
  if (safe.empty()) safe = "port";
  std::string result = name;
  for (std::size_t at; (at = result.find("{port}")) != std::string::npos;)
    result.replace(at, 6, safe);
  return result;
}

std::string CheckOutputFile(const std::string& name) {
  const fs::path target = Resolved(name);
  bool fifo = false;
  if (std::string why = Unreplaceable(name, target, &fifo); !why.empty()) return why;
  if (fifo) return {};
  // The new file is made beside the old one: try that now, not after the device was read.
  const fs::path tmp = TempBeside(target);
  std::FILE* file = std::fopen(tmp.string().c_str(), "wb");
  if (file == nullptr) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    return "cannot make a file in " + folder.string() + " for " + name + ": " + ErrnoText(errno);
  }
  std::fclose(file);
  std::error_code ec;
  fs::remove(tmp, ec);
  return {};
}

std::string WriteFileWhole(const std::string& name, const std::string& text) {
  const fs::path target = Resolved(name);
  bool fifo = false;
  if (std::string why = Unreplaceable(name, target, &fifo); !why.empty()) return why;
  if (fifo) {
    // Whoever reads the FIFO takes the bytes as they come; there is nothing to replace.
    std::FILE* pipe = std::fopen(target.string().c_str(), "wb");
    if (pipe == nullptr) return "cannot write " + name + ": " + ErrnoText(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), pipe) == text.size();
    const int error = errno;
    const bool closed = std::fclose(pipe) == 0;
    return written && closed ? std::string() : "cannot write " + name + ": " + ErrnoText(error);
  }
  std::error_code ec;
  const fs::file_status before = fs::status(target, ec);
  const fs::path tmp = TempBeside(target);
  std::FILE* file = std::fopen(tmp.string().c_str(), "wb");
  if (file == nullptr) return "cannot write beside " + name + ": " + ErrnoText(errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool flushed = SyncFile(file);
  const int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !flushed || !closed) {
    fs::remove(tmp, ec);
    return "cannot write " + name + ": " + ErrnoText(error);
  }
  if (fs::exists(before)) fs::permissions(tmp, before.permissions(), fs::perm_options::replace, ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return "cannot put " + name + " in place: " + ec.message();
  }
  SyncFolder(target.parent_path().string());
  return {};
}

FilePlan PlanFiles(const Invocation& inv, const std::vector<std::string>& ports,
                   const std::string& store) {
  FilePlan plan;
  const bool several = ports.size() > 1;
  std::vector<Named> outputs, inputs, replaced, backups;
  if ((inv.command == Command::Flash || inv.command == Command::Verify) && inv.file != "-")
    inputs.push_back({"the file " + inv.file, inv.file});
  // The store of the run records, when it is a file, with SQLite's files beside it: the trace,
  // OUT or a simulated device's flash over one would lose them. The places records would go
  // to were they on count too: a command with --no-record must not destroy them either.
  // Each is named as what it is: only the first is the store this command keeps its record in.
  std::vector<std::pair<std::string, std::string>> stores = {{store, ""},
                                                             {inv.record, " given with --record"}};
  if (const char* env = std::getenv("PLENK_RECORD"))
    stores.emplace_back(env, " that PLENK_RECORD names");
  stores.emplace_back(DefaultRecordPlace(), " (the default one)");
  std::set<std::string> storesSeen;
  for (const auto& [place, which] : stores) {
    if (place.empty() || place.find("://") != std::string::npos ||
        place.find('=') != std::string::npos || !storesSeen.insert(place).second)
      continue;
    const bool used = place == store;
    for (const char* side : {"", "-wal", "-shm", "-journal"})
      inputs.push_back(
          {"the run records' store " + place + side + (used ? "" : which), place + side, used});
  }
  const PageOptions& o = inv.pages;
  // Two ports whose names give one trace name get "-2", "-3", ...: a trace is never shared.
  std::set<std::string> traceNames;
  for (const auto& port : ports) {
    PortFiles files;
    if (inv.command == Command::Read) {
      if (o.out == "-") {
        files.out = "-";
      } else if (!o.outDir.empty()) {
        std::string name = o.out;
        if (name.find("{port}") == std::string::npos)
          name = "{port}-" + fs::path(name).filename().string();
        files.out = (fs::path(o.outDir) / NameForPort(name, port)).string();
      } else {
        files.out = NameForPort(o.out, port);
      }
      if (files.out != "-") {
        outputs.push_back({"OUT " + files.out + Of(port, several), files.out});
        replaced.push_back(outputs.back());
      }
    }
    if (inv.command == Command::Flash && !o.backup.empty()) {
      files.backup = NameForPort(o.backup, port);
      outputs.push_back({"the backup " + files.backup + Of(port, several), files.backup});
      replaced.push_back(outputs.back());
      backups.push_back(outputs.back());
    }
    if (!inv.trace.empty()) {
      files.trace = TracePath(inv.trace, port, traceNames);
      outputs.push_back({"the trace " + files.trace + Of(port, several), files.trace});
    }
    const std::string device = DeviceForPort(inv, port);
    if (const std::string sim = SimFlashFile(device); !sim.empty()) {
      outputs.push_back({"the simulated device's flash " + sim + Of(port, several), sim});
      inputs.push_back({"the lock of the simulated device " + sim, sim + ".lock"});
    }
    if (const std::string replay = ReplayTraceFile(device); !replay.empty())
      inputs.push_back({"the replayed trace " + replay + Of(port, several), replay});
    plan.ports.push_back(files);
  }
  const auto refuse = [&plan](std::string why, int status) {
    plan.problem = std::move(why);
    plan.status = status;
    return plan;
  };
  for (const auto& out : outputs)
    for (const auto& in : inputs)
      if (SameFile(out.path, in.path))
        return refuse(out.what + " is " + in.what +
                          (in.used ? ", which this command uses" : std::string()) +
                          "; nothing was touched",
                      exit_code::Usage);
  // Another command's simulated device is held through FILE.lock: a new file renamed over it
  // would let a second command in while the first still writes.
  for (const auto& out : replaced) {
    const std::string& name = out.path;
    std::error_code ec;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 &&
        fs::is_regular_file(name.substr(0, name.size() - 5), ec))
      return refuse(out.what + " would replace the lock of the simulated device " +
                        name.substr(0, name.size() - 5) + "; nothing was touched",
                    exit_code::Usage);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = i + 1; j < outputs.size(); ++j)
      if (SameFile(outputs[i].path, outputs[j].path))
        return refuse(outputs[i].what + " and " + outputs[j].what +
                          " are one file; give each its own name",
                      exit_code::Usage);
  // A backup is the way back, flashed from its file later: a pipe keeps nothing, and one
  // without a reader would hold the command, device in its boot loader, in the pipe's opening.
  for (const auto& out : backups) {
    std::error_code ec;
    if (fs::exists(out.path, ec) && !fs::is_regular_file(out.path, ec))
      return refuse(out.what + " is not a regular file: a backup goes to a file that can be "
                               "flashed back; nothing was touched",
                    exit_code::Usage);
  }
  // A link another user put in a shared folder (/tmp) is not followed: the command would write
  // wherever that user points, a file of this user's included.
  for (const auto& out : outputs)
    if (LinkOfAnotherUser(out.path))
      return refuse(out.what + " is a link another user owns; it is not followed, nothing was "
                               "touched",
                    exit_code::Usage);
  // The trace and a simulated device's flash are opened and written as they are: a FIFO or a
  // device node there would hold the command before any stop could end it.
  for (const auto& out : outputs) {
    std::error_code ec;
    const fs::file_status status = fs::status(out.path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status) &&
        std::find_if(replaced.begin(), replaced.end(), [&out](const Named& r) {
          return r.path == out.path;
        }) == replaced.end())
      return refuse(out.what + " is not a regular file; nothing was touched", exit_code::Usage);
  }
  // A run records' store under another name (an older one, another station's): saved over
  // as a flash, every record in it would be gone.
  for (const auto& port : ports) {
    const std::string sim = SimFlashFile(DeviceForPort(inv, port));
    std::error_code ec;
    // Only a regular file is opened to look: a FIFO was refused above, a missing one is made.
    if (sim.empty() || !fs::is_regular_file(sim, ec)) continue;
    std::ifstream in(sim, std::ios::binary);
    std::array<char, 16> head{};
    if (in && in.read(head.data(), head.size()) &&
        std::string(head.data(), head.size()) == std::string("SQLite format 3\0", 16))
      return refuse("the simulated device's flash " + sim + Of(port, several) +
                        " is an SQLite database (a run records' store?), not a device's flash; "
                        "nothing was touched",
                    exit_code::Usage);
  }
  // A backup already there may be the only copy of what a device held before an earlier
  // flash: replaced by this one's, its roll-back line would put back the new firmware.
  for (const auto& out : backups) {
    std::error_code ec;
    if (fs::exists(out.path, ec))
      return refuse(out.what +
                        " already exists and may hold an earlier backup; give the "
                        "backup another name, or move or remove the old one first; no "
                        "device was touched",
                    CannotWriteExit);
  }
  if (!o.outDir.empty()) {
    std::error_code ec;
    fs::create_directories(o.outDir, ec);
    if (ec) return refuse("cannot make the folder " + o.outDir + ": " + ec.message(), CannotWriteExit);
  }
  for (const auto& out : replaced)
    if (std::string why = CheckOutputFile(out.path); !why.empty())
      return refuse(why + "; no device was touched", CannotWriteExit);
  return plan;
}

}  // namespace plenk
