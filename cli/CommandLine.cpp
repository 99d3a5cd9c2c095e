#include "cli/CommandLine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "PlenkUpdateU/Entry.h"
#include "PlenkUpdateU/PortSetup.h"
#include "RSCOM/PortList.h"
#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/ConsoleLog.h"
#include "RSCOM/NetworkPortName.h"
#include "image/HexFile.h"
#include "image/Sha256.h"
#include "procedures/Procedures.h"

namespace plenk {

namespace {

using Seconds = std::chrono::duration<double>;
using WallClock = std::chrono::steady_clock;

int ListPorts(Console& console) {
  const std::vector<PortInfo> ports = ListSerialPorts();
  if (ports.empty()) console.Out("no serial devices found");
  for (const PortInfo& p : ports) {
    std::string line = p.device;
    if (!p.description.empty()) line += "  " + p.description;
    if (!p.alias.empty()) line += "  (" + p.alias + ")";
    line += p.accessible ? "  [you may open it]" : "  [" + p.problem + "]";
    console.Out(line);
  }
  return exit_code::Ok;
}

int ExitFor(RunResult result, int stopSignal) {
  switch (result) {
    case RunResult::Ok:
      return exit_code::Ok;
    case RunResult::Failed:
      return exit_code::RunFailed;
    case RunResult::BootError:
      return exit_code::NoDevice;
    case RunResult::NoFile:
    case RunResult::Damaged:
      return exit_code::BadFile;
    case RunResult::Interrupted:
      return InterruptedExitStatus(stopSignal);
  }
  return exit_code::RunFailed;
}

std::string Hex4(unsigned a) {
  std::ostringstream s;
  s << "0x" << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << a;
  return s.str();
}

std::string Skipped(const SkippedBytes& b, const std::string& why) {
  return std::to_string(b.count) + (b.count == 1 ? " byte at " : " bytes at ") + Hex4(b.first) +
         (b.count == 1 ? "" : "–" + Hex4(b.last)) + (b.count == 1 ? " lies " : " lie ") + why +
         " and " + (b.count == 1 ? "was" : "were") + " not written";
}

std::string Clock(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  std::ostringstream o;
  o << s / 60 << ':' << std::setw(2) << std::setfill('0') << s % 60;
  return o.str();
}

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// A name for a port's log file: the port with every character that could leave the folder
// or trouble a shell replaced.
std::string LogFileName(const std::string& port) {
  std::string name;
  for (const char c : port)
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  while (!name.empty() && name.front() == '_') name.erase(name.begin());
  return (name.empty() ? "port" : name) + ".log";
}

// Where a port's trace goes: {port} in the name stands for the port; a folder gets a file per
// port named for it.
std::string TracePath(const std::string& trace, const std::string& port) {
  std::string name = LogFileName(port);
  name.resize(name.size() - 4);  // without ".log"
  std::string path = trace;
  for (auto at = path.find("{port}"); at != std::string::npos; at = path.find("{port}", at))
    path.replace(at, 6, name);
  if (path == trace && IsTraceFolder(trace))
    path = (std::filesystem::path(trace) / (name + ".trace")).string();
  return path;
}

std::string CopySha256(const HexCopy& copy) {
  Sha256 sha;
  char buffer[64 * 1024];
  for (std::uint64_t at = 0; at < copy.Size();) {
    const std::size_t got = copy.ReadAt(at, buffer, sizeof buffer);
    if (got == 0) break;
    sha.Add(buffer, got);
    at += got;
  }
  return Sha256Text(sha.Finish());
}

// What kind of device a name is; the trace says only this unless asked for the name.
std::string DeviceKind(const std::string& device) {
  if (IsSimDevice(device)) return "simulated";
  if (IsReplayDevice(device)) return "replay";
  if (rfc2217::IsNetworkName(device)) return "network";
  return "serial";
}

// One port's run: its own station (port, clock, image, boot loader), log and report.
struct PortRun {
  std::string port;
  std::unique_ptr<Station> station;
  std::unique_ptr<ConsoleLog> log;
  std::unique_ptr<std::ofstream> logFile;
  RunReport report;
  RunReport shown;  // the report as the progress line last saw it
  RunResult result = RunResult::Failed;
  bool opened = false;
  int exit = exit_code::RunFailed;
  double seconds = 0;
  std::string problem;  // the port's own
  std::string note;     // what the operator is told after the run
  WallClock::time_point started;
};

class Session {
 public:
  Session(const Invocation& inv, Console& console, std::shared_ptr<const HexCopy> copy,
          unsigned pagesTotal)
      : inv_(inv), console_(console), copy_(std::move(copy)), pagesTotal_(pagesTotal) {
    if (!inv_.trace.empty()) fileSha256_ = CopySha256(*copy_);
  }

  std::vector<PortRun>& Runs() { return runs_; }

  // False when a trace cannot be written: the user asked for one, so nothing runs without it.
  bool Prepare(const std::vector<std::string>& ports) {
    const bool several = ports.size() > 1;
    for (const auto& port : ports) {
      PortRun run;
      run.port = port;
      PortMap map;
      for (int n = 1; n <= 4; ++n)
        if (!inv_.com[n - 1].empty()) map.SetDevice(n, inv_.com[n - 1]);
      // A device named directly stands in for COM1.
      if (PortMap::ComNumber(port) == 0) map.SetDevice(1, port);
      run.station = std::make_unique<Station>(map);
      ConsoleLogOptions options;
      options.prefix = several ? port + " | " : "";
      options.rows = !inv_.quiet && !inv_.json;
      options.resultToOut = !inv_.json;
      if (!inv_.logDir.empty()) {
        run.logFile = std::make_unique<std::ofstream>(
            std::filesystem::path(inv_.logDir) / LogFileName(port), std::ios::trunc);
        if (*run.logFile)
          options.file = run.logFile.get();
        else
          console_.Err(port + ": cannot write its log into " + inv_.logDir);
      }
      run.log = std::make_unique<ConsoleLog>(console_, options);
      if (!inv_.trace.empty() && !StartTrace(run)) return false;
      runs_.push_back(std::move(run));
    }
    return true;
  }

  void RunAll() {
    if (runs_.size() == 1) {
      RunOne(runs_[0]);
      return;
    }
    std::vector<std::thread> threads;
    for (auto& run : runs_) threads.emplace_back([this, &run] { RunOne(run); });
    for (auto& t : threads) t.join();
  }

 private:
  void RunOne(PortRun& run) {
    {
      const std::lock_guard<std::mutex> lock(progressMutex_);
      run.started = WallClock::now();
    }
    Station& st = *run.station;
    const int n = std::max(1, PortMap::ComNumber(run.port));
    const std::string device = st.port.Map().Device(n);
    const std::string simFile = SimFlashFile(device);
    if (!simFile.empty() && !LoadSimFlash(st, simFile, run)) return Finish(run);

    run.opened = OpenAndSetUp(st.line, st.clock, ModeText(n));
    if (!run.opened) {
      run.problem = st.port.Problem();
      run.note = "cannot open " + run.port + (device != run.port ? " (" + device + ")" : "") +
                 ": " + (run.problem.empty() ? "it did not open" : run.problem);
      run.exit = exit_code::NoDevice;
      return Finish(run);
    }
    if (inv_.verbose || st.line.Tracing()) Trace(run);

    RunOptions options;
    options.stop = &ProcessStop();
    options.skipUnchanged = inv_.skipUnchanged;
    options.file = copy_;
    options.report = &run.report;
    options.progress = [this, &run](const RunReport& report) {
      const std::lock_guard<std::mutex> lock(progressMutex_);
      run.shown = report;
      DrawProgress();
    };
    const FileChooser choose = [this](const std::string&) { return inv_.file; };
    try {
      run.result = inv_.command == Command::Flash
                       ? RunFlash(st.boot, st.image, *run.log, choose, options)
                       : RunVerify(st.boot, st.image, *run.log, choose, options);
      run.exit = ExitFor(run.result, run.report.stopSignal);
    } catch (const HexIoError& e) {
      run.note = std::string("error reading the HEX file: ") + e.what();
      run.exit = exit_code::BadFile;
    }
    run.problem = st.port.Problem();
    if (st.line.Tracing()) st.line.Mark("result " + ResultText(run));
    st.line.EndTrace();
    if (!simFile.empty()) SaveSimFlash(st, simFile, run);
    Explain(run);
    Finish(run);
  }

  void Finish(PortRun& run) {
    run.station->line.EndTrace();
    run.seconds = Seconds(WallClock::now() - run.started).count();
    if (!run.note.empty()) console_.Err(Prefix(run) + run.note);
  }

  std::string Prefix(const PortRun& run) const { return runs_.size() > 1 ? run.port + " | " : ""; }

  bool StartTrace(PortRun& run) {
    const std::string path = TracePath(inv_.trace, run.port);
    const int n = std::max(1, PortMap::ComNumber(run.port));
    const std::string device = run.station->port.Map().Device(n);
    // Only what crosses the port, and the file by its name and contents: no folder, no user,
    // no machine unless asked.
    std::vector<std::pair<std::string, std::string>> header = {
        {"program", std::string("plenk-update ") + PLENK_VERSION},
        {"command", inv_.command == Command::Flash ? "flash" : "verify"},
        {"file", (inv_.file == "-" ? std::string("-")
                                   : std::filesystem::path(inv_.file).filename().string()) +
                     " sha256 " + fileSha256_},
        {"port", inv_.traceHost ? device : DeviceKind(device)}};
    if (inv_.traceHost) header.emplace_back("host", HostName());
    std::string why;
    if (run.station->line.StartTrace(path, header, &why)) return true;
    console_.Err("cannot write the trace " + path + ": " + why);
    return false;
  }

  static std::string ResultText(const PortRun& run) {
    std::string text = run.log->LastResult().empty() ? "none" : run.log->LastResult();
    if (run.result == RunResult::Interrupted)
      text += " (interrupted by signal " + std::to_string(run.report.stopSignal) + ")";
    return text;
  }

  void Trace(PortRun& run) {
    auto lastWrite = std::make_shared<std::pair<std::string, int>>();
    run.station->boot.SetTrace([this, &run, lastWrite](double ms, const std::string& step) {
      std::string text = step;
      if (step.size() > 8 && step.compare(step.size() - 8, 8, " written") == 0) {
        lastWrite->second = lastWrite->first == step ? lastWrite->second + 1 : 1;
        lastWrite->first = step;
        text += " (attempt " + std::to_string(lastWrite->second) + ")";
      }
      run.station->line.Mark(text);
      if (!inv_.verbose) return;
      std::ostringstream line;
      line << Prefix(run) << std::fixed << std::setprecision(1) << std::setw(9) << ms << " ms  "
           << text;
      console_.Err(line.str());
    });
  }

  bool LoadSimFlash(Station& st, const std::string& file, PortRun& run) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;  // created on first use
    auto& flash = st.simDevice.Flash();
    in.read(reinterpret_cast<char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if (in.gcount() != static_cast<std::streamsize>(flash.size())) {
      run.note = "the simulated device's flash " + file + " is not " +
                 std::to_string(flash.size()) + " bytes long";
      run.exit = exit_code::NoDevice;
      return false;
    }
    return true;
  }

  void SaveSimFlash(Station& st, const std::string& file, PortRun& run) {
    // Written beside and renamed, so an interrupted save never leaves half a flash.
    const std::string tmp = file + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      const auto& flash = st.simDevice.Flash();
      out.write(reinterpret_cast<const char*>(flash.data()),
                static_cast<std::streamsize>(flash.size()));
      if (!out) {
        run.note = "cannot save the simulated device's flash to " + file;
        return;
      }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec) run.note = "cannot save the simulated device's flash to " + file + ": " + ec.message();
  }

  // What the log's result line cannot say.
  void Explain(PortRun& run) {
    const RunReport& r = run.report;
    std::vector<std::string> notes;
    if (run.result == RunResult::NoFile) {
      notes.push_back("cannot open '" + inv_.file + "'" +
                      (r.fileProblem.empty() ? "" : ": " + r.fileProblem));
    }
    if (r.bootArea.count > 0) notes.push_back(Skipped(r.bootArea, "in the boot loader's area"));
    if (r.pastDevice.count > 0) notes.push_back(Skipped(r.pastDevice, "past the device's 8 KiB"));
    const bool flash = inv_.command == Command::Flash;
    const std::string written = std::to_string(r.pagesWritten) + " of " +
                                std::to_string(r.pagesTotal) + " pages were written";
    if (run.result == RunResult::Interrupted) {
      notes.push_back(std::string("interrupted") +
                      (r.stopSignal > 0 ? " by signal " + std::to_string(r.stopSignal) : "") +
                      ": the run ended between two commands and the device got its leave "
                      "command; " +
                      (flash ? written + ", so the device needs a new flash"
                             : "the verify did not finish and proves nothing"));
    } else if (!run.problem.empty()) {
      notes.push_back(run.port + ": " + run.problem +
                      (flash ? "; " + written + ", so the device needs a new flash" : ""));
    } else if (r.deviceSilent) {
      notes.push_back("the device stopped answering" +
                      (flash ? "; " + written + ", so the device needs a new flash"
                             : std::string("; the verify could not finish")));
    } else if (flash && run.result == RunResult::Failed && r.pagesFailed > 0) {
      notes.push_back(std::to_string(r.pagesFailed) +
                      (r.pagesFailed == 1 ? " page did" : " pages did") +
                      " not read back as written; flash the device again");
    }
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) {
        run.note += '\n';
        run.note += Prefix(run);
      }
      run.note += notes[i];
    }
  }

  void DrawProgress() {
    if (!console_.ShowsProgress()) return;
    std::ostringstream line;
    double worstLeft = 0;
    double elapsed = 0;
    for (const PortRun& run : runs_) {
      const unsigned total = run.shown.pagesTotal > 0 ? run.shown.pagesTotal : pagesTotal_;
      const unsigned done = std::min(run.shown.pagesDone, total);
      const double spent = Seconds(WallClock::now() - run.started).count();
      elapsed = std::max(elapsed, spent);
      if (done > 0 && total > done) worstLeft = std::max(worstLeft, spent / done * (total - done));
      const unsigned percent = total == 0 ? 100 : 100 * done / total;
      if (runs_.size() > 1)
        line << run.port << ' ' << percent << "%  ";
      else
        line << done << '/' << total << " pages (" << percent << "%)  ";
    }
    line << Clock(elapsed) << " elapsed, " << Clock(worstLeft) << " left";
    console_.Progress(line.str());
  }

  const Invocation& inv_;
  Console& console_;
  std::shared_ptr<const HexCopy> copy_;
  unsigned pagesTotal_;
  std::vector<PortRun> runs_;
  std::mutex progressMutex_;
  std::string fileSha256_;
};

std::string ResultName(const PortRun& run) {
  if (!run.opened) return "port did not open";
  if (run.result == RunResult::Interrupted) return "interrupted";
  const std::string& last = run.log->LastResult();
  return last.empty() ? "error" : last;
}

void PrintTable(Console& console, const std::vector<PortRun>& runs) {
  std::size_t width = 4;
  for (const auto& r : runs) width = std::max(width, r.port.size());
  std::ostringstream head;
  head << std::left << std::setw(static_cast<int>(width)) << "port"
       << "  result             pages  failed  unchanged  retries  time";
  console.Out(head.str());
  for (const auto& r : runs) {
    std::ostringstream line;
    line << std::left << std::setw(static_cast<int>(width)) << r.port << "  " << std::setw(17)
         << ResultName(r) << "  " << std::right << std::setw(5) << r.report.pagesWritten
         << std::setw(8) << r.report.pagesFailed << std::setw(11) << r.report.pagesUnchanged
         << std::setw(9) << r.report.retries << std::setw(8) << std::fixed << std::setprecision(1)
         << r.seconds << " s  exit " << r.exit;
    console.Out(line.str());
  }
}

std::string Json(const PortRun& r, const Invocation& inv) {
  std::ostringstream o;
  o << "{\"result\":" << JsonString(ResultName(r)) << ",\"exit\":" << r.exit
    << ",\"command\":" << JsonString(inv.command == Command::Flash ? "flash" : "verify")
    << ",\"port\":" << JsonString(r.port) << ",\"file\":" << JsonString(inv.file)
    << ",\"pages_total\":" << r.report.pagesTotal << ",\"pages_done\":" << r.report.pagesDone
    << ",\"pages_written\":" << r.report.pagesWritten
    << ",\"pages_failed\":" << r.report.pagesFailed
    << ",\"pages_unchanged\":" << r.report.pagesUnchanged << ",\"retries\":" << r.report.retries
    << ",\"bytes_skipped\":" << r.report.bootArea.count + r.report.pastDevice.count
    << ",\"bytes_differing\":" << r.report.bytesDiffering
    << ",\"device_silent\":" << (r.report.deviceSilent ? "true" : "false")
    << ",\"interrupted\":" << (r.result == RunResult::Interrupted ? "true" : "false")
    << ",\"problem\":" << JsonString(r.problem) << ",\"seconds\":" << std::fixed
    << std::setprecision(3) << r.seconds << "}";
  return o.str();
}

int RunProcedure(const Invocation& inv, Console& console, std::ostream& out) {
  const bool flash = inv.command == Command::Flash;
  const std::string errorText = flash ? FlashErrorText : VerifyErrorText;
  const std::vector<std::string> ports =
      inv.ports.empty() ? std::vector<std::string>{"COM1"} : inv.ports;
  if (!inv.logDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(inv.logDir, ec);
    if (ec) {
      console.Err("cannot make the log folder " + inv.logDir + ": " + ec.message());
      return exit_code::Usage;
    }
  }

  // The file is copied and checked once, before any device is touched: every run writes and
  // compares exactly these bytes, whatever happens to the file afterwards.
  std::shared_ptr<const HexCopy> copy;
  unsigned pagesTotal = 0;
  try {
    std::string problem;
    copy = inv.file == "-" ? HexCopy::FromStream(stdin) : HexCopy::FromFile(inv.file, &problem);
    if (!copy) {
      console.Err("cannot open '" + inv.file + "': " + problem);
      console.Result(errorText, !inv.json);
      return exit_code::BadFile;
    }
    HexFile file;
    file.OpenHexCopy(copy);
    if (auto fault = CheckHexFile(file)) {
      console.Err((inv.file == "-" ? std::string("standard input") : inv.file) + ", " +
                  fault->message + "; nothing was written");
      console.Result(errorText, !inv.json);
      return exit_code::BadFile;
    }
    pagesTotal = CountFilePages(file, flash);
  } catch (const HexIoError& e) {
    console.Err("cannot read '" + inv.file + "': " + e.what());
    console.Result(errorText, !inv.json);
    return exit_code::BadFile;
  }
  if (ProcessStop().Requested()) return InterruptedExitStatus(ProcessStop().Signal());

  Session session(inv, console, copy, pagesTotal);
  if (!session.Prepare(ports)) return exit_code::Usage;
  session.RunAll();
  console.EndProgress();

  int worst = exit_code::Ok;
  for (const auto& run : session.Runs()) worst = std::max(worst, run.exit);
  if (inv.json) {
    for (const auto& run : session.Runs()) {
      out << Json(run, inv) << '\n' << std::flush;
      if (!out) out.clear();
    }
  } else if (session.Runs().size() > 1) {
    PrintTable(console, session.Runs());
  }
  return worst;
}

}  // namespace

Dispatch RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                        Terminals terminals, bool windowBuilt) {
  const Parsed parsed = ParseArguments(args, out, err);
  if (!parsed.invocation) return {false, parsed.status};
  const Invocation& inv = *parsed.invocation;
  if (inv.command == Command::Window) {
    if (windowBuilt) return {true, 0};
    err << "plenk-update: this build has no window; give a command (plenk-update --help)\n";
    return {false, exit_code::Usage};
  }
  Console console(out, err, terminals.out, terminals.err && !inv.json);
  if (inv.command == Command::Ports) return {false, ListPorts(console)};
  return {false, RunProcedure(inv, console, out)};
}

}  // namespace plenk
