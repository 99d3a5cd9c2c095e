/*
 * Chooses a distinct trace file for each port, builds the header that describes the run, and
 * registers the names its text must not carry. On replay, the same header fields are read back and
 * compared with the present run. The "file" field ties the two halves together: it is written as
 * name, " sha256 " and digest, and split again at that marker, so writer and readers must change
 * together.
 */
#include "cli/Tracing.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "RSCOM/NetworkPortName.h"
#include "RSCOM/PortMap.h"
#include "cli/OutputFiles.h"
#include "cli/PageCommand.h"
#include "record/RunRecord.h"
#include "shell/Entry.h"

namespace plenk {

namespace {

// The name as the file system tells names apart.
std::string Key(const std::string& path) {
  // Normalised as text only, without touching the disk: "a/./b.trace" and "a/b.trace" give one
  // key, but a link and its target give two.
  std::string key = std::filesystem::path(path).lexically_normal().string();
#ifdef _WIN32
  // The cast to unsigned char matters, as tolower is undefined for negative char values.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return key;
}

// The SHA-256 of a trace's "file NAME sha256 HEX" line.
std::string TracedSha256(const std::string& file) {
  // The last marker counts, since a file's own name may contain " sha256 ".
  const std::string marker = " sha256 ";
  const auto at = file.rfind(marker);
  return at == std::string::npos ? std::string() : file.substr(at + marker.size());
}

// The part before the marker, or the whole text when there is none: "a.hex sha256 12AB" gives
// "a.hex".
std::string TracedName(const std::string& file) {
  const auto at = file.rfind(" sha256 ");
  return at == std::string::npos ? file : file.substr(0, at);
}

}  // namespace

// The caller must pass the same set for all ports of a command, as the names given out earlier are
// known only from it.
std::string TracePath(const std::string& trace, const std::string& port,
                      std::set<std::string>& taken) {
  namespace fs = std::filesystem;
  const std::string name = NameForPort("{port}", port);
  std::string path = NameForPort(trace, port);
  // An unchanged path means the port's name was not put in, so a folder still needs a file name of
  // its own.
  if (path == trace && IsTraceFolder(trace)) path = (fs::path(trace) / (name + ".trace")).string();
  const fs::path first(path);
  // Each try starts from the first name, so suffixes do not pile up: with "t.trace" and
  // "t-2.trace" taken, the result is "t-3.trace", not "t-2-3.trace".
  for (int n = 2; taken.count(Key(path)) > 0; ++n) {
    fs::path next = first;
    next.replace_filename(first.stem().string() + "-" + std::to_string(n) +
                          first.extension().string());
    path = next.string();
  }
  taken.insert(Key(path));
  return path;
}

std::vector<std::pair<std::string, std::string>> TraceHeader(const Invocation& inv,
                                                              const std::string& port,
                                                              const std::string& device,
                                                              const std::string& fileSha256) {
  namespace fs = std::filesystem;
  // Only what crosses the port, and the files by their names and contents: no folder, no
  // user, no machine unless asked.
  std::vector<std::pair<std::string, std::string>> header = {
      {"program", std::string("plenk-update ") + PLENK_VERSION}, {"command", CommandName(inv)}};
  if (inv.command == Command::Flash || inv.command == Command::Verify)
    header.emplace_back("file",
                        (inv.file == "-" ? std::string("-") : fs::path(inv.file).filename().string()) +
                            " sha256 " + fileSha256);
  if (inv.command == Command::Read)
    header.emplace_back("output", inv.pages.out == "-"
                                      ? std::string("-")
                                      : fs::path(NameForPort(inv.pages.out, port)).filename().string());
  header.emplace_back("port", inv.traceHost ? device : DeviceKind(device));
  if (inv.traceHost) header.emplace_back("host", HostName());
  return header;
}

std::vector<std::string> NamesOfPort(const std::string& port) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  if (port.empty()) return names;
  names.push_back(port);
  // A network port is no path, so its host is added and the file steps below are skipped.
  if (const auto endpoint = rfc2217::ParseUrl(port)) {
    names.push_back(endpoint->host);
    return names;
  }
  std::string path = port;
  // Tests the port as given, not the shortened path, so one scheme at most comes off: "sim:a.hex"
  // leaves "a.hex".
  for (const char* scheme : {"sim:", "replay:"})
    if (port.rfind(scheme, 0) == 0) path = port.substr(std::string(scheme).size());
  if (path.empty() || path == "sim") return names;
  names.push_back(path);
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist; on an error it returns an empty
  // path, which is not absolute and so adds no folder below.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (!ec) names.push_back(resolved.string());
  // Both forms are looked at because a link can lie in another folder than its target.
  // "/srv/fw/a.hex" adds "/srv/fw"; a file directly under "/" adds nothing, since a lone slash
  // would match almost any path.
  for (const fs::path& each : {fs::path(path), resolved}) {
    const std::string folder = each.parent_path().string();
    // A device's folder (/dev) says nothing of anyone; a file's may name its user.
    if (each.is_absolute() && folder.size() > 1 && folder.rfind("/dev", 0) != 0)
      names.push_back(folder);
  }
  return names;
}

void KeepNamesOut(TracingPort& line, const std::vector<std::string>& ports) {
  for (const std::string& port : ports)
    for (const std::string& name : NamesOfPort(port)) line.KeepOut(name, "port");
  line.KeepOut(HostName(), "host");
  line.KeepOut(ThisHost(), "host");
  line.KeepOut(ThisUser(), "user");
  // Both variables are tried on every platform, and an unset one is skipped.
  for (const char* variable : {"HOME", "USERPROFILE"})
    if (const char* home = std::getenv(variable); home != nullptr) line.KeepOut(home, "home");
}

// The command is compared before the file, so when both differ only the command is named.
std::string ReplayMismatch(const Trace& trace, const Invocation& inv,
                           const std::string& fileSha256) {
  const std::string tracedCommand = trace.Header("command");
  const std::string command = CommandName(inv);
  if (!tracedCommand.empty() && tracedCommand != command)
    return "the trace is of a run of '" + Printable(tracedCommand, 20) + "', this is '" + command +
           "': the replay departs where they differ";
  const std::string file = trace.Header("file");
  const std::string sha = TracedSha256(file);
  // Without a digest on either side there is nothing to compare, and the files count as agreeing.
  if (!sha.empty() && !fileSha256.empty() && sha != fileSha256)
    return "the trace is of a run with another file (" + Printable(TracedName(file)) +
           ", SHA-256 " + Printable(sha, 16) + "), not this one (SHA-256 " +
           fileSha256.substr(0, 16) + "…): the replay departs where they differ";
  return {};
}

}  // namespace plenk
