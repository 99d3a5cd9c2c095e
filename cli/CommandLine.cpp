#include "cli/CommandLine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "PlenkUpdateU/Entry.h"
#include "PlenkUpdateU/PortSetup.h"
#include "RSCOM/PortList.h"
#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/ConsoleLog.h"
#include "cli/PageCommand.h"
#include "image/HexFile.h"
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
  Session(const Invocation& inv, Console& console, std::shared_ptr<const FileImage> image,
          unsigned pagesTotal)
      : inv_(inv), console_(console), image_(std::move(image)), pagesTotal_(pagesTotal) {}

  std::vector<PortRun>& Runs() { return runs_; }

  void Prepare(const std::vector<std::string>& ports) {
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
      // A read to standard output keeps it for the file's bytes.
      options.resultToOut = !inv_.json && !(inv_.command == Command::Read && inv_.pages.out == "-");
      if (!inv_.logDir.empty()) {
        run.logFile = std::make_unique<std::ofstream>(
            std::filesystem::path(inv_.logDir) / LogFileName(port), std::ios::trunc);
        if (*run.logFile)
          options.file = run.logFile.get();
        else
          console_.Err(port + ": cannot write its log into " + inv_.logDir);
      }
      run.log = std::make_unique<ConsoleLog>(console_, options);
      runs_.push_back(std::move(run));
    }
  }

  void RunAll() {
    if (runs_.size() == 1) {
      RunGuarded(runs_[0]);
      return;
    }
    std::vector<std::thread> threads;
    for (auto& run : runs_) threads.emplace_back([this, &run] { RunGuarded(run); });
    for (auto& t : threads) t.join();
  }

 private:
  // Nothing one port meets may end the process and the other ports' runs with it: what
  // escapes a run is that port's failure, with its reason.
  void RunGuarded(PortRun& run) {
    std::string why;
    try {
      RunOne(run);
      return;
    } catch (const std::bad_alloc&) {
      why = "out of memory";
    } catch (const std::exception& e) {
      why = e.what();
    }
    run.result = RunResult::Failed;
    run.exit = exit_code::RunFailed;
    run.problem = "the run failed inside the program: " + why;
    run.note = run.problem + "; the device may need a new flash";
    Finish(run);
  }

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

    run.opened = OpenAndSetUp(st.port, st.clock, ModeText(n));
    if (!run.opened) {
      run.problem = st.port.Problem();
      run.note = "cannot open " + run.port + (device != run.port ? " (" + device + ")" : "") +
                 ": " + (run.problem.empty() ? "it did not open" : run.problem);
      // A stop asked for while the port opened (a network port's opening may take seconds).
      run.exit = ProcessStop().Requested() ? InterruptedExitStatus(ProcessStop().Signal())
                                           : exit_code::NoDevice;
      return Finish(run);
    }
    if (inv_.verbose) Trace(run);

    RunOptions options;
    options.stop = &ProcessStop();
    options.skipUnchanged = inv_.skipUnchanged;
    options.report = &run.report;
    options.progress = [this, &run](const RunReport& report) {
      const std::lock_guard<std::mutex> lock(progressMutex_);
      run.shown = report;
      DrawProgress();
    };
    CommandContext context{inv_,     image_.get(),     st.boot, *run.log, console_,
                           run.port, runs_.size() > 1, options, {},       -1};
    run.result = RunPageCommand(context);
    run.exit =
        context.exitStatus >= 0 ? context.exitStatus : ExitFor(run.result, run.report.stopSignal);
    run.problem = st.port.Problem();
    if (!simFile.empty()) SaveSimFlash(st, simFile, run);
    Explain(run);
    for (const auto& note : context.notes)
      run.note += (run.note.empty() ? "" : "\n" + Prefix(run)) + note;
    Finish(run);
  }

  void Finish(PortRun& run) {
    run.seconds = Seconds(WallClock::now() - run.started).count();
    if (!run.note.empty()) console_.Err(Prefix(run) + run.note);
  }

  std::string Prefix(const PortRun& run) const { return runs_.size() > 1 ? run.port + " | " : ""; }

  void Trace(PortRun& run) {
    auto lastWrite = std::make_shared<std::pair<std::string, int>>();
    run.station->boot.SetTrace([this, &run, lastWrite](double ms, const std::string& step) {
      std::string text = step;
      if (step.size() > 8 && step.compare(step.size() - 8, 8, " written") == 0) {
        lastWrite->second = lastWrite->first == step ? lastWrite->second + 1 : 1;
        lastWrite->first = step;
        text += " (attempt " + std::to_string(lastWrite->second) + ")";
      }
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
    const bool flash = inv_.command == Command::Flash && !inv_.pages.dryRun;
    const bool writes = flash || inv_.command == Command::Erase;
    if (run.result == RunResult::Interrupted) {
      notes.push_back(std::string("interrupted") +
                      (r.stopSignal > 0 ? " by signal " + std::to_string(r.stopSignal) : "") +
                      ": the run ended between two commands and the device got its leave "
                      "command; " +
                      Unfinished(inv_, r));
    } else if (!run.problem.empty()) {
      notes.push_back(run.port + ": " + run.problem + (writes ? "; " + Unfinished(inv_, r) : ""));
    } else if (r.deviceSilent) {
      notes.push_back("the device stopped answering at page " + Hex4(r.silentPage) + "; " +
                      (inv_.command == Command::Verify ? std::string("the verify could not finish")
                                                       : Unfinished(inv_, r)));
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
  std::shared_ptr<const FileImage> image_;
  unsigned pagesTotal_;
  std::vector<PortRun> runs_;
  std::mutex progressMutex_;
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
    << ",\"command\":" << JsonString(CommandName(inv))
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
  std::shared_ptr<const FileImage> image;
  if (inv.command == Command::Flash || inv.command == Command::Verify) {
    const std::string errorText = !flash             ? VerifyErrorText
                                  : inv.pages.dryRun ? DryRunErrorText
                                                     : FlashErrorText;
    const std::string shown = inv.file == "-" ? std::string("standard input") : inv.file;
    try {
      std::string problem;
      const auto copy =
          inv.file == "-" ? HexCopy::FromStream(stdin) : HexCopy::FromFile(inv.file, &problem);
      if (!copy) {
        console.Err("cannot open '" + inv.file + "': " + problem);
        console.Result(errorText, !inv.json);
        return exit_code::BadFile;
      }
      const FileFormat asked =
          inv.pages.format.empty() ? FileFormat::Auto : *FormatFromName(inv.pages.format);
      LoadedFile loaded = LoadFile(copy, inv.file, asked, inv.pages.offsetValue);
      if (loaded.fault) {
        // "line 3: ..." follows the name after a comma; a fault of the whole file ("ends at
        // line 50 ...", "holds no data byte at all") reads as a sentence about it.
        const std::string& why = loaded.fault->message;
        const bool whole = why.rfind("ends at ", 0) == 0 || why.rfind("holds no ", 0) == 0;
        const bool said =
            why.size() >= 19 && why.compare(why.size() - 19, 19, "nothing was written") == 0;
        console.Err(shown + (whole ? " " : ", ") + why +
                    (loaded.format == FileFormat::Hex
                         ? ""
                         : " (read as " + FormatName(loaded.format) + ")") +
                    (said ? "" : "; nothing was written"));
        console.Result(errorText, !inv.json);
        return exit_code::BadFile;
      }
      image = loaded.image;
    } catch (const HexIoError& e) {
      console.Err("cannot read '" + inv.file + "': " + e.what());
      console.Result(errorText, !inv.json);
      return exit_code::BadFile;
    }
    for (const auto& notice : image->notices) console.Err(shown + ": " + notice);
    if (image->BeyondCount() > 0)
      console.Err(std::to_string(image->BeyondCount()) + " bytes at " + Hex4(image->BeyondFirst()) +
                  "–" + Hex4(image->BeyondLast()) + " lie past the device's 8 KiB" +
                  (flash ? " and were not written" : ""));
    if (image->RowsOmitted() > 0)
      console.Err(std::to_string(image->RowsOmitted()) +
                  " records past the first million are not shown in the log");
  }
  const unsigned pagesTotal = CommandPages(inv, image.get());
  if (ProcessStop().Requested()) return InterruptedExitStatus(ProcessStop().Signal());

  Session session(inv, console, image, pagesTotal);
  session.Prepare(ports);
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
