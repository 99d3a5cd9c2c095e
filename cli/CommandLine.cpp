#include "cli/CommandLine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <set>
#include <thread>

#include "shell/Entry.h"
#include "shell/PortSetup.h"
#include "RSCOM/FileLock.h"
#include "RSCOM/PortList.h"
#include "RSCOM/PortProblem.h"
#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/ConsoleLog.h"
#include "RSCOM/NetworkPortName.h"
#include "cli/OutputFiles.h"
#include "cli/PageCommand.h"
#include "cli/Recording.h"
#include "cli/SerialsCommand.h"
#include "cli/Tracing.h"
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

// What Boot Error means and what to check, with the port it tried.
std::string BootErrorText(const std::string& port, const std::string& device) {
  const std::string where = port + (device != port && !device.empty() ? " = " + device : "");
  return "the boot loader on " + where +
         " did not answer its entry; nothing was written. Check the wiring "
         "(TX, RX, ground, DTR and RTS), that no other program reads the port, "
         "and that the device is powered";
}

// The same words on standard error, in --json and in the record.
std::string SilentText(const RunReport& r) {
  return "the device stopped answering at page " + Hex4(r.silentPage);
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

// "interrupted by signal 2", or without a number for a request that came without one.
std::string InterruptedBy(int signal) {
  return std::string("interrupted") + (signal > 0 ? " by signal " + std::to_string(signal) : "");
}

// Says at once that a stop was asked for, while the runs wind down: a device that fell silent
// can hold a run in its page write for many seconds, and the signal handler may do nothing
// but set the request.
class StopNotice {
 public:
  explicit StopNotice(Console& console)
      : console_(console), thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!done_) {
            if (ProcessStop().Requested()) {
              Acknowledge();
              return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(20));
          }
        }) {}
  ~StopNotice() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;

  // Once, when a stop was asked for. A run that reaches its boundary before the next look
  // calls it too, so the acknowledgement always comes before the run's own words.
  void Acknowledge() {
    if (!ProcessStop().Requested() || said_.exchange(true)) return;
    console_.Err(InterruptedBy(ProcessStop().Signal()) + ": stopping after the current command…");
  }

 private:
  Console& console_;
  std::atomic<bool> said_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Passes every line on to another log; a decorator overrides only what it adds to.
class ForwardingLog : public RunLog {
 public:
  explicit ForwardingLog(RunLog& log) : log_(log) {}
  void LogStatus(const std::string& text) override { log_.LogStatus(text); }
  void ClearText() override { log_.ClearText(); }
  void LogBeginRow(std::uint16_t address) override { log_.LogBeginRow(address); }
  void LogAppendByte(unsigned j, std::uint8_t value) override { log_.LogAppendByte(j, value); }
  void LogAppendMismatch(unsigned j) override { log_.LogAppendMismatch(j); }
  void LogEndRow() override { log_.LogEndRow(); }
  void LogFault(const std::string& text) override { log_.LogFault(text); }
  void LogResult(const std::string& text) override { log_.LogResult(text); }

 protected:
  RunLog& log_;
};

// The log of a run on a simulated device whose flash a file keeps: the flash is saved as the
// result is known and before it is said, so that a save that fails is the run's failure and
// the result line never says OK over a flash that was lost.
class SavingLog : public ForwardingLog {
 public:
  SavingLog(RunLog& log, std::function<bool()> save, std::string errorText)
      : ForwardingLog(log), save_(std::move(save)), errorText_(std::move(errorText)) {}

  void LogResult(const std::string& text) override { log_.LogResult(Save() ? text : errorText_); }

  // Saves once; later calls give the first one's outcome.
  bool Save() {
    if (!saved_) saved_ = save_();
    return *saved_;
  }

 private:
  std::function<bool()> save_;
  std::string errorText_;
  std::optional<bool> saved_;
};

// A stop asked for is acknowledged before the run's result or status line, whichever thread
// gets there first: the acknowledgement never stands after the run's end.
class AcknowledgingLog : public ForwardingLog {
 public:
  AcknowledgingLog(RunLog& log, std::function<void()> acknowledge)
      : ForwardingLog(log), acknowledge_(std::move(acknowledge)) {}
  void LogStatus(const std::string& text) override {
    acknowledge_();
    log_.LogStatus(text);
  }
  void LogResult(const std::string& text) override {
    acknowledge_();
    log_.LogResult(text);
  }

 private:
  std::function<void()> acknowledge_;
};

// The error result line of the command, which a run that could not keep its result shows.
std::string ErrorTextFor(const Invocation& inv) {
  switch (inv.command) {
    case Command::Flash:
      return inv.pages.dryRun ? DryRunErrorText : FlashErrorText;
    case Command::Verify:
      return VerifyErrorText;
    case Command::Read:
      return ReadErrorText;
    case Command::Erase:
      return EraseErrorText;
    default:
      return FlashErrorText;
  }
}

// One port's run: its own station (port, clock, image, boot loader), log and report.
struct PortRun {
  std::string port;
  std::unique_ptr<Station> station;
  std::unique_ptr<ConsoleLog> log;
  std::unique_ptr<std::ofstream> logFile;
  std::unique_ptr<FileLock> simLock;  // sim:FILE: held from the load of its flash to the save
  std::string saveProblem;            // sim:FILE: why its flash could not be saved
  bool stopAsked = false;  // a stop came while the run ended for another reason (a silent device)
  RunReport report;
  RunReport shown;  // the report as the progress line last saw it
  RunResult result = RunResult::Failed;
  bool opened = false;
  int exit = exit_code::RunFailed;
  double seconds = 0;
  std::string problem;  // the port's own
  std::string note;     // what the operator is told after the run
  WallClock::time_point started;
  std::chrono::system_clock::time_point startedUtc;
  std::string device;    // what the port stood for
  PortIdentity identity;
  PortFiles files;       // what the command writes for this port
  RunRecord toKeep;  // made when the run ends, kept with the other ports' records
  KeptRecord record;
  std::string trace;      // where its trace goes; empty without --trace
  std::string traceLost;  // why its trace could not be written whole
  std::unique_ptr<FileLock> traceLock;  // held while the trace is written
  std::optional<UnitShown> unit;  // --serial: the number taken (flash), next (dry run) or read (verify)
  bool unitGiven = false;         // the pool gave it to a unit (a dry run's is only the next)
};

// What the run's record needs beside the run itself.
struct RecordContext {
  RecordPlan plan;
  std::string sha256;
  long long fileSize = -1;
};

std::string ResultName(const PortRun& run);
RunRecord MakeRecord(const PortRun& run, const Invocation& inv, const RecordContext& context);

class Session {
 public:
  Session(const Invocation& inv, Console& console, std::shared_ptr<const FileImage> image,
          unsigned pagesTotal, const RecordContext& record)
      : inv_(inv),
        console_(console),
        image_(std::move(image)),
        pagesTotal_(pagesTotal),
        record_(record),
        fileSha256_(record.sha256) {}

  std::vector<PortRun>& Runs() { return runs_; }

  // Why the command cannot run, with its exit status: a replayed trace that is damaged or
  // whose reading was stopped, a trace that cannot be written (the user asked for one, so
  // nothing runs without it). Nothing is written before every replayed trace was read.
  struct Refusal {
    std::string problem;
    int status;
  };
  std::optional<Refusal> Prepare(const std::vector<std::string>& ports,
                                 const FilePlan& files) {
    const bool several = ports.size() > 1;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string& port = ports[i];
      PortRun run;
      run.port = port;
      run.files = files.ports[i];
      PortMap map;
      for (int n = 1; n <= 4; ++n)
        if (!inv_.com[n - 1].empty()) map.SetDevice(n, inv_.com[n - 1]);
      // A device named directly stands in for COM1.
      if (PortMap::ComNumber(port) == 0) map.SetDevice(1, port);
      run.device = DeviceForPort(inv_, port);
      run.identity = IdentifyPort(run.device);
      run.station = std::make_unique<Station>(map);
      if (auto refused = LoadReplay(run)) return refused;
      runs_.push_back(std::move(run));
    }
    // Every port's trace can be written before any is begun: a refusal for one never leaves
    // another's earlier trace of that name cut to a header.
    if (!inv_.trace.empty())
      for (auto& run : runs_) {
        std::string problem = PrepareTrace(run);
        if (!problem.empty()) return Refusal{std::move(problem), exit_code::Usage};
      }
    for (auto& run : runs_) {
      const std::string& port = run.port;
      ConsoleLogOptions options;
      options.prefix = several ? port + " | " : "";
      options.rows = !inv_.quiet && !inv_.json;
      // A read to standard output keeps it for the file's bytes.
      options.resultToOut = !inv_.json && !(inv_.command == Command::Read && inv_.pages.out == "-");
      if (!inv_.logDir.empty()) {
        const LogHeader header{UtcIso(std::chrono::system_clock::now()), CommandText(inv_.words),
                               port, run.device, run.identity.Text(), inv_.file,
                               record_.sha256, record_.fileSize};
        std::string path, problem;
        run.logFile = OpenPortLogFile(inv_.logDir, port, header, logNames_, &path, &problem);
        if (run.logFile && inv_.serial) *run.logFile << "# serial " << inv_.serial->text << '\n';
        if (run.logFile)
          options.file = run.logFile.get();
        else
          console_.Err(port + ": cannot write its log " + path + ": " + problem);
      }
      run.log = std::make_unique<ConsoleLog>(console_, options);
      if (!inv_.trace.empty()) {
        std::string problem = StartTrace(run);
        if (!problem.empty()) return Refusal{std::move(problem), exit_code::Usage};
      }
    }
    return std::nullopt;
  }

  // flash, verify --serial: the pool's numbers for each port.
  void UseUnits(const UnitNumbers* units) { units_ = units; }

  void RunAll(StopNotice& notice) {
    notice_ = &notice;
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
    run.startedUtc = std::chrono::system_clock::now();
    Station& st = *run.station;
    const int n = std::max(1, PortMap::ComNumber(run.port));
    const std::string device = st.port.Map().Device(n);
    const auto refuse = [&] {
      run.note = "cannot open " + run.port + (device != run.port ? " (" + device + ")" : "") +
                 ": " + (run.problem.empty() ? "it did not open" : run.problem);
      // A stop asked for while the port opened (a network port's opening may take seconds).
      run.exit = ProcessStop().Requested() ? InterruptedExitStatus(ProcessStop().Signal())
                                           : exit_code::NoDevice;
      Finish(run);
    };
    const std::string simFile = SimFlashFile(device);
    if (!simFile.empty()) {
      // Held for the whole command, as a real port is.
      run.simLock = std::make_unique<FileLock>();
      if (!run.simLock->TryLock(simFile + ".lock")) {
        run.problem = run.simLock->Problem();
        return refuse();
      }
      if (!LoadSimFlash(st, simFile, run)) return Finish(run);
    }

    run.opened = OpenAndSetUp(st.line, st.clock, ModeText(n));
    if (!run.opened) {
      run.problem = st.port.Problem();
      return refuse();
    }
    if (inv_.verbose || st.line.Tracing()) Trace(run);

    RunOptions options;
    options.stop = &ProcessStop();
    options.skipUnchanged = inv_.skipUnchanged;
    options.report = &run.report;
    options.progress = [this, &run](const RunReport& report) {
      const std::lock_guard<std::mutex> lock(progressMutex_);
      run.shown = report;
      DrawProgress();
    };
    std::optional<SavingLog> saving;
    if (!simFile.empty())
      saving.emplace(
          *run.log, [&] { return SaveSimFlash(st, simFile, run); }, ErrorTextFor(inv_));
    AcknowledgingLog log(saving ? static_cast<RunLog&>(*saving) : *run.log, [this] {
      if (notice_ != nullptr) notice_->Acknowledge();
    });
    CommandContext context{inv_,     image_.get(),     st.boot, log,     console_,
                           run.port, runs_.size() > 1, options, {},      -1,
                           run.files, {},      {},      {}};
    std::shared_ptr<FileImage> unitImage;  // flash --serial: the file with this unit's number
    if (units_ != nullptr) AttachUnit(run, context, unitImage);
    try {
      run.result = RunPageCommand(context);
      run.exit = context.exitStatus >= 0 ? context.exitStatus
                                         : ExitFor(run.result, run.report.stopSignal);
    } catch (const HexIoError& e) {
      run.note = std::string("error reading the file: ") + e.what();
      run.exit = exit_code::BadFile;
    }
    run.problem = st.port.Problem();
    if (st.line.Tracing()) st.line.Mark("result " + ResultText(run));
    st.line.EndTrace();
    if (saving && !saving->Save()) {
      if (run.result == RunResult::Ok) run.result = RunResult::Failed;
      run.exit = std::max(run.exit, static_cast<int>(exit_code::RunFailed));
    }
    // A stop asked for while the run ended otherwise (a device that fell silent holds the
    // page write to its time-out) still decides the status.
    if (ProcessStop().Requested() && run.result != RunResult::Interrupted &&
        run.exit != exit_code::Ok) {
      run.stopAsked = true;
      run.exit = InterruptedExitStatus(ProcessStop().Signal());
    }
    if (notice_ != nullptr) notice_->Acknowledge();
    Explain(run);
    for (const auto& note : context.notes)
      run.note += (run.note.empty() ? "" : "\n" + Prefix(run)) + note;
    Finish(run);
  }

  // A unit's number for the port's run: flash takes one just before the device is first
  // written and lays it over its own copy of the file; the dry run shows the next; verify
  // reads it back and says which unit it is.
  void AttachUnit(PortRun& run, CommandContext& context, std::shared_ptr<FileImage>& own) {
    const UnitSerialPlace& place = units_->Place();
    const std::string where = " at " + Hex4(place.address) + " (" + place.format.name + ")";
    if (inv_.command == Command::Verify) {
      context.extraPages = units_->Pages();
      context.checkDevice = [this, &run](const DeviceBytes& device, std::vector<std::string>& notes) {
        const UnitNumbers::Read read = units_->Look(device);
        if (read.value) run.unit = UnitShown{units_->Place().pool, *read.value, units_->Next().mac};
        run.unitGiven = read.ok;
        // A unit found is said as the run goes; one that is not is the verify's problem.
        if (read.ok) {
          console_.Err(Prefix(run) + read.text);
          if (run.logFile) *run.logFile << "# " << read.text << '\n';
        } else
          notes.push_back(read.text);
        if (run.station->line.Tracing()) run.station->line.Mark(read.text);
        return read.ok;
      };
      return;
    }
    if (inv_.pages.dryRun) {
      run.unit = units_->Next();
      console_.Err(Prefix(run) + "the next unit would get " + run.unit->Text() + " from the pool " +
                   place.pool + where + "; a dry run takes none");
      return;
    }
    own = std::make_shared<FileImage>(*image_);
    context.file = own.get();
    context.beforeFirstWrite = [this, &run, &context, own, where]() -> std::string {
      const UnitTaker by{ThisHost(),         ThisUser(),          run.port,
                         run.device,         run.identity.usbId,  run.identity.serial,
                         run.identity.byId,  fileSha256_,         UtcIso(run.startedUtc)};
      const UnitNumbers::Taken taken = units_->Take(by, UtcIso(std::chrono::system_clock::now()));
      if (!taken.value) {
        context.exitStatus = taken.status;
        return taken.problem;
      }
      LayUnitValue(*own, units_->Place(), *taken.value);
      run.unit = UnitShown{units_->Place().pool, *taken.value, units_->Next().mac};
      run.unitGiven = true;
      const std::string said = "unit " + run.unit->Text() + " from the pool " + run.unit->pool + where;
      if (run.logFile) *run.logFile << "# " << said << '\n';
      if (run.station->line.Tracing()) run.station->line.Mark(said);
      console_.Err(Prefix(run) + said);
      return {};
    };
  }

  void Finish(PortRun& run) {
    run.station->line.EndTrace();
    run.traceLost = run.station->line.Lost();
    // The device's result stands; only the trace is lost, and that is said.
    if (!run.traceLost.empty())
      run.note += (run.note.empty() ? "" : "\n" + Prefix(run)) + "the trace " + run.trace +
                  " could not be written whole (" + run.traceLost + "); what it holds is cut short";
    run.seconds = Seconds(WallClock::now() - run.started).count();
    if (!run.note.empty()) console_.Err(Prefix(run) + run.note);
    // The leave command has gone: from here on nothing can cost the device.
    if (run.logFile) {
      if (!run.note.empty()) *run.logFile << run.note << '\n';
      run.logFile->flush();
      if (!*run.logFile) console_.Err(Prefix(run) + "its log file could not be written in full");
    }
    run.toKeep = MakeRecord(run, inv_, record_);
  }


 public:
  // Every port's record in one go once all have ended: one wait for the store, not one per
  // port.
  void KeepAll() {
    std::vector<RunRecord> records;
    for (const auto& run : runs_) records.push_back(run.toKeep);
    const std::vector<KeptRecord> kept = KeepRecords(record_.plan, records);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      runs_[i].record = kept[i];
      const std::string notKept = NotKeptLine(record_.plan, kept[i]);
      if (!notKept.empty()) console_.Err(Prefix(runs_[i]) + notKept);
    }
  }

  // What became of each number given, once the runs' records are kept: OK, failed or
  // interrupted, with its run. A verify links its run to the unit it read.
  void SettleUnits() {
    if (units_ == nullptr) return;
    for (auto& run : runs_) {
      if (!run.unit || !run.unitGiven) continue;
      if (inv_.command == Command::Verify) {
        const std::string why = units_->Link(run.unit->value, run.record.id);
        if (!why.empty())
          console_.Err(Prefix(run) + "the verify of unit " + run.unit->Text() +
                       " is not linked to it: " + why);
        continue;
      }
      const std::string result = run.result == RunResult::Interrupted || run.stopAsked
                                     ? unit_result::Interrupted
                                 : run.exit == exit_code::Ok ? unit_result::Ok
                                                             : unit_result::Failed;
      const std::string why = units_->Settle(run.unit->value, result, run.record.id);
      if (!why.empty())
        console_.Err(Prefix(run) + "unit " + run.unit->Text() + " stays on record as taken, not " +
                     result + ": " + why);
    }
  }

 private:

  std::string Prefix(const PortRun& run) const { return runs_.size() > 1 ? run.port + " | " : ""; }

  // Reads a replayed trace whole before anything runs: a damaged one is refused with its
  // line, never taken for a program or a device that departs from it. A run of another
  // command or file is said at once.
  std::optional<Refusal> LoadReplay(PortRun& run) {
    ReplayPort* replay = run.station->replay.get();
    if (replay == nullptr) return std::nullopt;
    {
      // A trace on a pipe that brings nothing more cannot hold off a stop.
      const StopCutsReads cut;
      if (!replay->Load()) {
        if (ProcessStop().Requested())
          return Refusal{InterruptedBy(ProcessStop().Signal()) + " while the trace " +
                             ReplayTraceFile(run.device) + " was read; no device was touched",
                         InterruptedExitStatus(ProcessStop().Signal())};
        return Refusal{replay->Problem() + "; nothing was replayed", exit_code::BadFile};
      }
    }
    const std::string mismatch = ReplayMismatch(*replay->Loaded(), inv_, fileSha256_);
    if (!mismatch.empty()) console_.Err(run.port + ": " + mismatch);
    return std::nullopt;
  }

  // Empty when the port's trace can be written; else why it cannot be. Nothing in it is
  // changed yet.
  std::string PrepareTrace(PortRun& run) {
    namespace fs = std::filesystem;
    run.trace = run.files.trace;
    std::set<std::string> alone;
    if (run.trace != TracePath(inv_.trace, run.port, alone))
      console_.Err(run.port + ": its trace goes to " + run.trace +
                   ", as another port's name gives the same file name");
    // A folder that is not there yet is made, as --log-dir and --out-dir do.
    const fs::path folder = fs::path(run.trace).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      fs::create_directories(folder, ec);
      if (ec) return "cannot make the trace folder " + folder.string() + ": " + ec.message();
    }
    // Two commands tracing into one file would each write at its own offset over the other's:
    // the second is refused, as a sim:FILE device in use is. A device such as /dev/null is
    // anybody's.
    const auto type = fs::status(run.trace, ec).type();
    if (type == fs::file_type::regular || type == fs::file_type::not_found) {
      run.traceLock = std::make_unique<FileLock>();
      if (!run.traceLock->TryLock(run.trace + ".lock"))
        return "cannot write the trace " + run.trace + ": " +
               (run.traceLock->Problem() == port_problem::Busy ? "another command is writing it"
                                                               : run.traceLock->Problem());
    }
    if (type == fs::file_type::fifo || type == fs::file_type::socket)
      return "cannot write the trace " + run.trace + ": it is a pipe; a trace goes to a file";
    // Opened to be written, but not cut: a name the system refuses is known now.
    const bool existed = type != fs::file_type::not_found;
    std::FILE* file = std::fopen(run.trace.c_str(), "ab");
    if (file == nullptr)
      return "cannot write the trace " + run.trace + ": " +
             std::error_code(errno, std::generic_category()).message();
    std::fclose(file);
    if (!existed) fs::remove(run.trace, ec);
    return {};
  }

  // Empty when the trace is being written; else why it cannot be.
  std::string StartTrace(PortRun& run) {
    const int n = std::max(1, PortMap::ComNumber(run.port));
    const std::string device = run.station->port.Map().Device(n);
    std::string why;
    run.station->line.WatchStop(&ProcessStop());
    if (run.station->line.StartTrace(run.trace, TraceHeader(inv_, run.port, device, fileSha256_),
                                     &why))
      return {};
    return "cannot write the trace " + run.trace + ": " + why;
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

  bool SaveSimFlash(Station& st, const std::string& file, PortRun& run) {
    // Written beside under a name nobody can plant a link at, and renamed, so an interrupted
    // save never leaves half a flash.
    const auto& flash = st.simDevice.Flash();
    const std::string why = WriteFileWhole(
        file, std::string(reinterpret_cast<const char*>(flash.data()), flash.size()));
    if (why.empty()) return true;
    run.saveProblem = "cannot save the simulated device's flash to " + file + ": " + why +
                      "; what this run did to it is lost";
    return false;
  }

  // What the log's result line cannot say.
  void Explain(PortRun& run) {
    const RunReport& r = run.report;
    std::vector<std::string> notes;
    if (run.result == RunResult::NoFile) {
      notes.push_back("cannot open '" + inv_.file + "'" +
                      (r.fileProblem.empty() ? "" : ": " + r.fileProblem));
    }
    if (run.result == RunResult::BootError) notes.push_back(BootErrorText(run.port, run.device));
    if (r.bootArea.count > 0) notes.push_back(Skipped(r.bootArea, "in the boot loader's area"));
    if (r.pastDevice.count > 0) notes.push_back(Skipped(r.pastDevice, "past the device's 8 KiB"));
    const bool flash = inv_.command == Command::Flash && !inv_.pages.dryRun;
    const bool writes = flash || inv_.command == Command::Erase;
    if (run.stopAsked) notes.push_back(InterruptedBy(ProcessStop().Signal()));
    if (!run.saveProblem.empty()) notes.push_back(run.saveProblem);
    if (run.result == RunResult::Interrupted && !run.problem.empty()) {
      // The leave was sent into a port that had gone: no word that the device got it.
      notes.push_back(InterruptedBy(r.stopSignal) + ": the run ended between two commands, but " +
                      run.port + ": " + run.problem +
                      ", so the leave command may not have reached the device; " +
                      Unfinished(inv_, r));
    } else if (run.result == RunResult::Interrupted) {
      notes.push_back(InterruptedBy(r.stopSignal) +
                      ": the run ended between two commands and the device got its leave "
                      "command; " +
                      Unfinished(inv_, r));
    } else if (!run.problem.empty()) {
      notes.push_back(run.port + ": " + run.problem + (writes ? "; " + Unfinished(inv_, r) : ""));
    } else if (r.deviceSilent && run.exit != CannotWriteExit) {
      // (A backup that the silence cut short has said so, and that nothing was written.)
      notes.push_back(SilentText(r) + "; " +
                      (inv_.command == Command::Verify ? std::string("the verify could not finish")
                                                       : Unfinished(inv_, r)));
    } else if (flash && run.result == RunResult::Failed && r.pagesFailed > 0) {
      notes.push_back(std::to_string(r.pagesFailed) +
                      (r.pagesFailed == 1 ? " page did" : " pages did") +
                      " not read back as written; flash the device again");
    }
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i > 0 || !run.note.empty()) {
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
  StopNotice* notice_ = nullptr;
  RecordContext record_;
  std::set<std::string> logNames_;
  std::string fileSha256_;
  const UnitNumbers* units_ = nullptr;
};

std::string ResultName(const PortRun& run) {
  if (!run.opened) return "port did not open";
  if (run.result == RunResult::Interrupted) return "interrupted";
  const std::string& last = run.log->LastResult();
  return last.empty() ? "error" : last;
}

// The problem of a run as every output says it: the port's own, the simulated flash's save,
// a device that fell silent, or what the operator was told after the run (a verify's
// differing bytes).
std::string ProblemText(const PortRun& run) {
  if (!run.problem.empty()) return run.problem;
  if (!run.saveProblem.empty()) return run.saveProblem;
  if (run.report.deviceSilent) return SilentText(run.report);
  if (run.result == RunResult::BootError) return BootErrorText(run.port, run.device);
  return run.note;
}

// The parts every record of this command shares: who, where, what file.
RunRecord CommonRecord(const Invocation& inv, const RecordContext& context) {
  RunRecord rec;
  rec.host = ThisHost();
  rec.user = ThisUser();
  rec.version = PLENK_VERSION;
  rec.command = CommandName(inv);  // "flash", "dry run", "verify", "read", "erase"
  rec.options = CommandText(inv.words);
  // read's file is the one it writes; erase names none.
  rec.file = inv.command == Command::Read ? inv.pages.out : inv.file;
  rec.fileSize = context.fileSize;
  rec.sha256 = context.sha256;
  return rec;
}

RunRecord MakeRecord(const PortRun& run, const Invocation& inv, const RecordContext& context) {
  RunRecord rec = CommonRecord(inv, context);
  const RunReport& r = run.report;
  rec.started = UtcIso(run.startedUtc);
  rec.ended = UtcIso(std::chrono::system_clock::now());
  rec.port = run.port;
  rec.portResolved = run.device;
  rec.usbId = run.identity.usbId;
  rec.serial = run.identity.serial;
  rec.byId = run.identity.byId;
  rec.pagesTotal = r.pagesTotal;
  rec.pagesWritten = r.pagesWritten;
  rec.pagesUnchanged = r.pagesUnchanged;
  rec.pagesFailed = r.pagesFailed;
  rec.retries = r.retries;
  rec.bytesSkipped = r.bootArea.count + r.pastDevice.count;
  if (r.bootArea.count > 0) rec.skippedWhy = Skipped(r.bootArea, "in the boot loader's area");
  if (r.pastDevice.count > 0)
    rec.skippedWhy += (rec.skippedWhy.empty() ? "" : "; ") +
                      Skipped(r.pastDevice, "past the device's 8 KiB");
  rec.bytesDiffering = r.bytesDiffering;
  rec.result = ResultName(run);
  rec.exitStatus = run.exit;
  rec.signal = r.stopSignal;
  rec.problem = ProblemText(run);
  rec.seconds = run.seconds;
  rec.pages = r.pages;
  return rec;
}

void PrintTable(Console& console, const std::vector<PortRun>& runs, bool units) {
  std::size_t width = 4;
  for (const auto& r : runs) width = std::max(width, r.port.size());
  std::ostringstream head;
  head << std::left << std::setw(static_cast<int>(width)) << "port"
       << "  result             pages  failed  unchanged  retries  time";
  if (units) head << "              unit";
  console.Out(head.str());
  for (const auto& r : runs) {
    std::ostringstream line;
    line << std::left << std::setw(static_cast<int>(width)) << r.port << "  " << std::setw(17)
         << ResultName(r) << "  " << std::right << std::setw(5) << r.report.pagesWritten
         << std::setw(8) << r.report.pagesFailed << std::setw(11) << r.report.pagesUnchanged
         << std::setw(9) << r.report.retries << std::setw(8) << std::fixed << std::setprecision(1)
         << r.seconds << " s  exit " << r.exit;
    if (units) line << "  " << (r.unit ? r.unit->Text() : std::string("-"));
    console.Out(line.str());
  }
}

// One JSON object: a port's, or with run null the command's when no port was reached (result
// null, problem the reason). The same keys either way.
std::string Json(const Invocation& inv, const PortRun* r, int exit, const std::string& problem,
                 double seconds, const std::string& port, const std::string& record,
                 const std::string& earlyResult = {}) {
  const RunReport report = r != nullptr ? r->report : RunReport{};
  nlohmann::ordered_json o;
  o["result"] = r != nullptr             ? nlohmann::ordered_json(ResultName(*r))
                : !earlyResult.empty() ? nlohmann::ordered_json(earlyResult)
                                       : nullptr;
  o["exit"] = exit;
  o["command"] = CommandName(inv);
  o["port"] = port.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(port);
  o["file"] = inv.file;
  o["pages_total"] = report.pagesTotal;
  o["pages_done"] = report.pagesDone;
  o["pages_written"] = report.pagesWritten;
  o["pages_failed"] = report.pagesFailed;
  o["pages_unchanged"] = report.pagesUnchanged;
  o["retries"] = report.retries;
  o["bytes_skipped"] = report.bootArea.count + report.pastDevice.count;
  o["bytes_differing"] = report.bytesDiffering;
  o["device_silent"] = report.deviceSilent;
  o["interrupted"] =
      r != nullptr ? r->result == RunResult::Interrupted || r->stopAsked : exit > 128;
  o["problem"] = problem;
  o["seconds"] = std::round(seconds * 1000) / 1000;
  o["record"] = nlohmann::ordered_json::parse(record);
  // The unit's number: taken (flash), the next one (dry run), or read back (verify); given says
  // whether the pool gave it to a unit.
  o["unit"] = nullptr;
  if (r != nullptr && r->unit)
    o["unit"] = {{"pool", r->unit->pool}, {"number", r->unit->Text()}, {"given", r->unitGiven}};
  // Whether the run's trace is whole, as the record says whether it was kept.
  o["trace"] = nullptr;
  if (r != nullptr && !r->trace.empty()) {
    o["trace"] = {{"file", r->trace}, {"kept", r->traceLost.empty()}};
    if (!r->traceLost.empty()) o["trace"]["why"] = r->traceLost;
  }
  // Names come as the system gives them: bytes that are no UTF-8 become U+FFFD, so the
  // output is always valid JSON.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Json(const PortRun& r, const Invocation& inv) {
  return Json(inv, &r, r.exit, ProblemText(r), r.seconds, r.port,
              RecordJsonValue(r.record.id, r.record.whyNot, r.record.spooled));
}

int RunProcedure(const Invocation& inv, Console& console, std::ostream& out) {
  const auto began = WallClock::now();
  const bool flash = inv.command == Command::Flash;
  const std::vector<std::string> ports =
      inv.ports.empty() ? std::vector<std::string>{"COM1"} : inv.ports;
  RecordContext record;
  {
    std::string problem;
    record.plan = PlanRecord(inv, &problem);
    if (!problem.empty()) {
      console.Err("plenk-update: " + problem);
      return exit_code::Usage;
    }
  }
  const auto startedUtc = std::chrono::system_clock::now();
  // The command ends before any port is reached: the reason on standard error. A file refused
  // or a stop while it was read is each port's run, on record and with --json one object per
  // port (result null); a command that makes no sense is one object for the command.
  const auto endEarly = [&](const std::string& problem, int status) {
    console.Err(problem);
    // A file refused, or a unit's pool or its store that cannot give a number: the result line
    // says it as --json and the record do.
    if (status == exit_code::BadFile || status == exit_code::NotRecorded)
      console.Result(ErrorTextFor(inv), !inv.json);
    const double seconds = Seconds(WallClock::now() - began).count();
    // The result as standard output, the record and --json all say it.
    const std::string result = status == exit_code::Usage ? std::string()
                               : status > 128             ? std::string("interrupted")
                                                          : ErrorTextFor(inv);
    const auto print = [&](const std::string& port, const std::string& recordValue) {
      if (!inv.json) return;
      out << Json(inv, nullptr, status, problem, seconds, port, recordValue, result) << '\n'
          << std::flush;
      if (!out) out.clear();
    };
    if (status == exit_code::Usage) {
      print("", RecordJsonValue("", "the command ended before any run"));
      return status;
    }
    int worst = status;
    std::vector<RunRecord> records;
    for (const auto& port : ports) {
      RunRecord rec = CommonRecord(inv, record);
      rec.started = UtcIso(startedUtc);
      rec.ended = UtcIso(std::chrono::system_clock::now());
      rec.port = port;
      rec.result = result;
      rec.exitStatus = status;
      if (status > 128) rec.signal = ProcessStop().Signal();
      rec.problem = problem;
      rec.seconds = seconds;
      records.push_back(rec);
    }
    const std::vector<KeptRecord> kept = KeepRecords(record.plan, records);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string notKept = NotKeptLine(record.plan, kept[i]);
      if (!notKept.empty()) console.Err((ports.size() > 1 ? ports[i] + " | " : "") + notKept);
      print(ports[i], RecordJsonValue(kept[i].id, kept[i].whyNot, kept[i].spooled));
    }
    return worst;
  };
  // Every file the command writes is named and checked before anything is read or touched.
  const FilePlan files = PlanFiles(inv, ports, record.plan.target);
  if (!files.problem.empty()) return endEarly(files.problem, files.status);
  if (!inv.logDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(inv.logDir, ec);
    if (ec)
      return endEarly("cannot make the log folder " + inv.logDir + ": " + ec.message(),
                      exit_code::Usage);
  }

  // The file is copied and checked once, before any device is touched: every run writes and
  // compares exactly these bytes, whatever happens to the file afterwards. A stop request
  // ends this at once: nothing has been sent to any device yet.
  std::shared_ptr<const FileImage> image;
  if (inv.command == Command::Flash || inv.command == Command::Verify) {
    const std::string shown = inv.file == "-" ? std::string("standard input") : inv.file;
    const auto interrupted = [&] {
      const int signal = ProcessStop().Signal();
      return endEarly(InterruptedBy(signal) + " while " + shown +
                          " was read and checked; no device was touched",
                      InterruptedExitStatus(signal));
    };
    const HexStopTest stopped = [] { return ProcessStop().Requested(); };
    try {
      std::string problem;
      std::shared_ptr<HexCopy> copy;
      {
        const StopCutsReads cut;
        copy = inv.file == "-" ? HexCopy::FromStream(stdin, stopped)
                               : HexCopy::FromFile(inv.file, &problem, stopped);
      }
      if (!copy) return endEarly("cannot open '" + inv.file + "': " + problem, exit_code::BadFile);
      copy->InterruptReadsWhen(stopped);
      record.fileSize = static_cast<long long>(copy->Size());
      record.sha256 = Sha256Hex(*copy);
      const FileFormat asked =
          inv.pages.format.empty() ? FileFormat::Auto : *FormatFromName(inv.pages.format);
      LoadedFile loaded = LoadFile(copy, inv.file, asked, inv.pages.offsetValue);
      copy->InterruptReadsWhen({});
      if (loaded.fault) {
        // "line 3: ..." follows the name after a comma; a fault of the whole file ("ends at
        // line 50 ...", "holds no data byte at all") reads as a sentence about it.
        const std::string& why = loaded.fault->message;
        const bool whole = why.rfind("ends at ", 0) == 0 || why.rfind("holds no ", 0) == 0;
        const bool said =
            why.size() >= 19 && why.compare(why.size() - 19, 19, "nothing was written") == 0;
        return endEarly(shown + (whole ? " " : ", ") + why +
                            (loaded.format == FileFormat::Hex
                                 ? ""
                                 : " (read as " + FormatName(loaded.format) + ")") +
                            (said ? "" : "; nothing was written"),
                        exit_code::BadFile);
      }
      if (!inv.pages.offset.empty() && loaded.format != FileFormat::Bin)
        return endEarly("--offset places a raw binary file, and " + shown + " is read as " +
                            FormatName(loaded.format) +
                            ", which says its own addresses (--format bin reads it as binary)",
                        exit_code::Usage);
      image = loaded.image;
    } catch (const HexInterrupted&) {
      return interrupted();
    } catch (const HexTooLarge& e) {
      return endEarly(shown + " is refused: " + std::string(e.what()) + "; nothing was written",
                      exit_code::BadFile);
    } catch (const HexIoError& e) {
      return endEarly("cannot read '" + inv.file + "': " + e.what(), exit_code::BadFile);
    }
    for (const auto& notice : image->notices) console.Err(shown + ": " + notice);
    if (image->BeyondCount() > 0)
      console.Err(std::to_string(image->BeyondCount()) + " bytes at " + Hex4(image->BeyondFirst()) +
                  "–" + Hex4(image->BeyondLast()) + " lie past the device's 8 KiB" +
                  (flash ? " and were not written" : ""));
    if (image->RowsOmitted() > 0)
      console.Err(std::to_string(image->RowsOmitted()) +
                  " records past the first million are not shown in the log");
    if (ProcessStop().Requested()) return interrupted();
    // A flash that would write nothing of the file must not end in an OK.
    if (flash && FilePages(*image, WalkMode::Flash).empty()) {
      RunReport skipped;
      CountSkipped(*image, skipped);
      std::vector<std::string> where;
      const auto lie = [](const SkippedBytes& b, const std::string& place) {
        return std::to_string(b.count) + (b.count == 1 ? " byte at " : " bytes at ") +
               Hex4(b.first) + (b.count == 1 ? "" : "–" + Hex4(b.last)) + " " + place;
      };
      if (skipped.bootArea.count > 0)
        where.push_back(lie(skipped.bootArea, "in the boot loader's area"));
      if (skipped.pastDevice.count > 0)
        where.push_back(lie(skipped.pastDevice, "past the device's 8 KiB"));
      // Bytes past 64 KiB were counted on their own line above.
      if (where.empty()) where.push_back("every byte lies past the device's 8 KiB");
      std::string text;
      for (const auto& w : where) text += (text.empty() ? "" : "; ") + w;
      return endEarly(shown + " holds no byte the device can take (" + text +
                          "); nothing was written",
                      exit_code::BadFile);
    }
  }
  // The pool answers before any device is touched: a number cannot be spooled. Its page is
  // among those written, with the next number standing in until each port takes its own.
  std::unique_ptr<UnitNumbers> units;
  if (inv.serial) {
    UnitNumbers::Refusal refusal;
    units = UnitNumbers::Prepare(*inv.serial, record.plan.target, *image,
                                 flash && !inv.pages.dryRun, flash, &refusal);
    // A stop that came while the store was waited for ends the command as a stop, whatever
    // the store said meanwhile.
    if (!units && ProcessStop().Requested())
      return endEarly(refusal.problem + "; " + InterruptedBy(ProcessStop().Signal()),
                      InterruptedExitStatus(ProcessStop().Signal()));
    if (!units) return endEarly(refusal.problem, refusal.status);
    if (flash) image = units->WithNumber(*image);
  }
  if (flash && inv.pages.erase) {
    // The file with 0xFF wherever it says nothing below the boot area: one walk writes both,
    // each page once. The log still shows the file's own records only.
    auto whole = std::make_shared<FileImage>(*image);
    for (std::uint32_t a = 0; a < BootAreaStart; ++a)
      if (!whole->Has(a)) whole->Set(a, 0xFF);
    image = whole;
  }
  const unsigned pagesTotal = CommandPages(inv, image.get());
  if (ProcessStop().Requested())
    return endEarly(InterruptedBy(ProcessStop().Signal()) + " before any device was touched",
                    InterruptedExitStatus(ProcessStop().Signal()));

  Session session(inv, console, image, pagesTotal, record);
  session.UseUnits(units.get());
  if (const auto refused = session.Prepare(ports, files))
    return endEarly(refused->problem, refused->status);
  {
    StopNotice notice(console);
    session.RunAll(notice);
  }
  console.EndProgress();
  session.KeepAll();
  session.SettleUnits();

  int worst = exit_code::Ok;
  for (const auto& run : session.Runs()) worst = std::max(worst, run.exit);
  // A run that ended OK with no record of it is not done, for a line that asked for records;
  // a stop that came while the records were kept ends the command as a stop. Each port's
  // --json says the status the process ends with on its account.
  for (auto& run : session.Runs()) {
    if (inv.recordRequired && run.exit == exit_code::Ok && run.record.id.empty())
      run.exit = exit_code::NotRecorded;
    if (ProcessStop().Requested() && run.exit <= 128) {
      run.exit = InterruptedExitStatus(ProcessStop().Signal());
      run.stopAsked = true;
    }
  }
  if (inv.recordRequired && worst == exit_code::Ok)
    for (const auto& run : session.Runs())
      if (run.record.id.empty()) worst = exit_code::NotRecorded;
  if (ProcessStop().Requested()) worst = InterruptedExitStatus(ProcessStop().Signal());
  if (inv.json) {
    for (const auto& run : session.Runs()) {
      out << Json(run, inv) << '\n' << std::flush;
      if (!out) out.clear();
    }
  } else if (session.Runs().size() > 1) {
    PrintTable(console, session.Runs(), inv.serial.has_value());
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
  if (inv.command == Command::History) return {false, ShowHistory(inv.history, out, err)};
  if (inv.command == Command::Serials) return {false, RunSerials(inv.serials, out, err)};
  return {false, RunProcedure(inv, console, out)};
}

}  // namespace plenk
