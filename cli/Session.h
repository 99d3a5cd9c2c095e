#pragma once
// The command's runs on its ports: every port's station, log file and trace made ready before
// any is begun, each port run on a thread of its own, and all the records kept in one go once
// every run has ended. The command's run alone includes it.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RSCOM/FileLock.h"
#include "RSCOM/PortMap.h"
#include "RSCOM/PortProblem.h"
#include "RSCOM/StopRequest.h"
#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/ConsoleLog.h"
#include "cli/ForwardingLogs.h"
#include "cli/OutputFiles.h"
#include "cli/PageCommand.h"
#include "cli/PortRun.h"
#include "cli/RecordOfRun.h"
#include "cli/Recording.h"
#include "cli/RunParts.h"
#include "cli/SerialsCommand.h"
#include "cli/StopNotice.h"
#include "cli/Tracing.h"
#include "image/FileImage.h"
#include "image/HexFile.h"
#include "procedures/Procedures.h"
#include "shell/Entry.h"
#include "shell/PortSetup.h"
#include "sim/Replay.h"

namespace plenk::cli {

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
    const bool several = ports.size() > 1 || named_;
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
      options.prefix = several ? OneLine(port) + " | " : "";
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

  // Every line carries its port, also with one port: a station's boards on several ports
  // each run in a session of their own.
  void NamePorts() { named_ = true; }

  // flash, verify --serial: the pool's numbers for each port.
  void UseUnits(const UnitNumbers* units) { units_ = units; }
  // erase, flash --erase: the pools' places the 0xFF would wipe.
  void UseGuard(const UnitGuard* guard) { guard_ = guard; }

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
      run.note = "cannot open " + run.Named() + (device != run.port ? " (" + OneLine(device) + ")" : "") +
                 ": " + (run.problem.empty() ? "it did not open" : run.problem);
      // A stop asked for while the port opened (a network port's opening may take seconds):
      // the run was interrupted, as every output says.
      run.stopAsked = ProcessStop().Requested();
      run.exit = run.stopAsked ? InterruptedExitStatus(ProcessStop().Signal()) : exit_code::NoDevice;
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
                           run.files, {},      {},      {},      {},      {},      false};
    std::shared_ptr<FileImage> unitImage;  // flash --serial: the file with this unit's number
    if (units_ != nullptr) AttachUnit(run, context, unitImage);
    if (guard_ != nullptr) AttachGuard(context);
    try {
      run.result = RunPageCommand(context);
      run.files = context.files;  // read: what it wrote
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
    Explain(run, context.failureSaid);
    for (const auto& note : context.notes)
      run.note += (run.note.empty() ? "" : "\n" + Prefix(run)) + note;
    for (const auto& said : context.said)
      run.told += (run.told.empty() ? "" : "\n" + Prefix(run)) + said;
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
        // A unit found is said as the run goes; one that is not is the verify's problem, and
        // so is one whose flash is not on record as OK (failed, interrupted, never settled).
        if (read.ok) {
          console_.Err(Prefix(run) + read.text);
          if (run.logFile) *run.logFile << "# " << read.text << '\n';
          if (read.result != unit_result::Ok)
            notes.push_back("unit " + run.unit->Text() + " is not on record as flashed OK");
        } else
          notes.push_back(read.text);
        TraceMark(run, read.text, read.named);
        return read.ok && read.result == unit_result::Ok;
      };
      return;
    }
    own = std::make_shared<FileImage>(*image_);
    context.file = own.get();
    context.beforeFirstWritePages = units_->AllPages();
    // What the device holds where its number goes decides first: a unit's number is never
    // replaced by a second (the first would stay booked OK on no device).
    const auto say = [this, &run](const std::string& said, const TracingPort::Names& named = {}) {
      if (said.empty()) return;
      if (run.logFile) *run.logFile << "# " << said << '\n';
      TraceMark(run, said, named);
      console_.Err(Prefix(run) + said);
    };
    if (inv_.pages.dryRun) {
      context.beforeFirstWrite = [this, &run, &context, say, place, where](const DeviceBytes& device) {
        const UnitNumbers::Check check = units_->Judge(device);
        if (check.refusal) {
          context.exitStatus = check.refusal->status;
          return "a flash would be refused: " + check.refusal->problem;
        }
        say(check.note, check.named);
        run.unit = units_->Next();
        console_.Err(Prefix(run) + "the next unit would get " + run.unit->Text() + " from the pool " +
                     place.pool + where + "; a dry run takes none");
        return std::string();
      };
      return;
    }
    context.beforeFirstWrite = [this, &run, &context, own, where, say](const DeviceBytes& device) -> std::string {
      const UnitTaker by{ThisHost(),         ThisUser(),          run.port,
                         run.device,         run.identity.usbId,  run.identity.serial,
                         run.identity.byId,  fileSha256_,         UtcIso(run.startedUtc)};
      const UnitNumbers::Taken taken =
          units_->Take(by, UtcIso(std::chrono::system_clock::now()), &device);
      if (!taken.value) {
        context.exitStatus = taken.status;
        if (!taken.unanswered.empty()) {
          const std::lock_guard<std::mutex> hold(unansweredLock_);
          unanswered_ = taken.unanswered;
        }
        // Said with the run's end; the trace keeps it where it came.
        TraceMark(run, taken.problem, taken.named);
        return taken.problem;
      }
      say(taken.note, taken.named);
      LayUnitValue(*own, units_->Place(), *taken.value);
      run.unit = UnitShown{units_->Place().pool, *taken.value, units_->Next().mac};
      run.unitGiven = true;
      say("unit " + run.unit->Text() + " from the pool " + run.unit->pool + where);
      return {};
    };
  }

  // A step in the run's trace. The names of ports and machines a message holds stay out of
  // it, as the header's do, unless --trace-host.
  void TraceMark(PortRun& run, const std::string& text, const TracingPort::Names& named = {}) {
    if (run.station->line.Tracing())
      run.station->line.Mark(text, inv_.traceHost ? TracingPort::Names{} : named);
  }

  // A unit's number in the erase's way refuses the port before anything is written; with
  // --serial, the pool's own look comes after.
  void AttachGuard(CommandContext& context) {
    std::vector<unsigned> pages = guard_->Pages();
    pages.insert(pages.end(), context.beforeFirstWritePages.begin(),
                 context.beforeFirstWritePages.end());
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    context.beforeFirstWritePages = pages;
    auto then = context.beforeFirstWrite;
    context.beforeFirstWrite = [this, &context, then](const DeviceBytes& device) -> std::string {
      int status = 0;
      std::string why = guard_->Check(device, &status);
      if (!why.empty()) {
        context.exitStatus = status;
        return inv_.pages.dryRun ? "a flash would be refused: " + why : why;
      }
      return then ? then(device) : std::string();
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
    if (!run.told.empty()) console_.Err(Prefix(run) + run.told);
    if (!run.note.empty()) console_.Err(Prefix(run) + run.note);
    // The leave command has gone: from here on nothing can cost the device.
    if (run.logFile) {
      if (!run.told.empty()) *run.logFile << run.told << '\n';
      if (!run.note.empty()) *run.logFile << NoteLines(run, "\n") << '\n';
      run.logFile->flush();
      if (!*run.logFile) console_.Err(Prefix(run) + "its log file could not be written in full");
    }
    run.toKeep = MakeRecord(run, inv_, record_);
    // A replayed verify is a look at a past run, not a run of the unit: not one of its runs.
    if (run.unit && run.unitGiven && run.port.rfind("replay:", 0) != 0) {
      run.toKeep.unitPool = run.unit->pool;
      run.toKeep.unitValue = run.unit->value;
      run.toKeep.unitTook = inv_.command == Command::Flash;
    }
  }


 public:
  // Every port's record in one go once all have ended: one wait for the store, not one per
  // port.
  void KeepAll() {
    std::vector<RunRecord> records;
    for (const auto& run : runs_) records.push_back(run.toKeep);
    RecordPlan plan = record_.plan;
    {
      const std::lock_guard<std::mutex> hold(unansweredLock_);
      if (plan.unanswered.empty()) plan.unanswered = unanswered_;
    }
    const std::vector<KeptRecord> kept = KeepRecords(plan, records);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      PortRun& run = runs_[i];
      run.record = kept[i];
      // A stop that came before this record was kept ends the run as a stop; an OK run whose
      // record was not kept ends with --record-required's status. The record, --json and the
      // exit status say the same.
      if (records[i].exitStatus != run.toKeep.exitStatus) {
        run.exit = records[i].exitStatus;
        run.stopAsked = run.stopAsked || kept[i].stopped;
        if (ProblemText(run).empty()) {
          run.note = records[i].problem;
          if (kept[i].stopped) Tell(run, run.note);  // the rest says the line below
        }
        run.toKeep = records[i];
      }
      const std::string notKept = NotKeptLine(record_.plan, kept[i]);
      if (!notKept.empty()) Tell(run, notKept);
    }
    if (const std::string aside = SetAsideNote(record_.plan, kept); !aside.empty())
      console_.Err("plenk-update: " + aside);
  }

  // A word after the run, on standard error and in the port's log file, which says all the
  // rest.
  void Tell(PortRun& run, const std::string& line) {
    console_.Err(Prefix(run) + line);
    if (!run.logFile) return;
    *run.logFile << line << '\n' << std::flush;
  }

  // What became of each number a flash gave, once the runs' records are kept: OK, failed or
  // interrupted.
  void SettleUnits() {
    if (units_ == nullptr || inv_.command != Command::Flash) return;
    for (auto& run : runs_) {
      if (!run.unit || !run.unitGiven) continue;
      // A record kept says the unit's result and links its run (a verify's too) as it is
      // added, in the same transaction; one in the spool will when it is added. Only a lost
      // flash record asks again (no second wait for a store that did not answer).
      if (!run.record.id.empty() || !run.record.spooled.empty()) continue;
      // The device's result, not the command's: an OK flash whose record was lost (the exit
      // status --record-required gives it) is an OK unit.
      const std::string result = run.result == RunResult::Interrupted || run.stopAsked
                                     ? unit_result::Interrupted
                                 : run.result == RunResult::Ok ? unit_result::Ok
                                                               : unit_result::Failed;
      const std::string why = units_->Settle(run.unit->value, result);
      if (!why.empty())
        console_.Err(Prefix(run) + "unit " + run.unit->Text() + " stays on record as taken, not " +
                     result + ": " + why);
    }
  }

 private:

  std::string Prefix(const PortRun& run) const {
    return runs_.size() > 1 || named_ ? run.Named() + " | " : "";
  }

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
    if (!mismatch.empty()) console_.Err(run.Named() + ": " + mismatch);
    return std::nullopt;
  }

  // Empty when the port's trace can be written; else why it cannot be. Nothing in it is
  // changed yet.
  std::string PrepareTrace(PortRun& run) {
    namespace fs = std::filesystem;
    run.trace = run.files.trace;
    std::set<std::string> alone;
    if (run.trace != TracePath(inv_.trace, run.port, alone))
      console_.Err(run.Named() + ": its trace goes to " + OneLine(run.trace) +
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
    if (!inv_.traceHost)
      KeepNamesOut(run.station->line, {run.port, device, run.device, run.identity.byId});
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
    const bool whole = in.gcount() == static_cast<std::streamsize>(flash.size());
    // A longer file is no device's flash either: its save would cut it to the device's size.
    const bool longer = whole && in.peek() != std::ifstream::traits_type::eof();
    if (!whole || longer) {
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
    // A run that changed nothing (verify, read, a dry run, a flash that wrote no page) leaves
    // the file as it is: not even replaced by the same bytes.
    {
      std::ifstream in(file, std::ios::binary);
      std::array<char, SimFlashSize + 1> kept{};
      in.read(kept.data(), static_cast<std::streamsize>(kept.size()));
      if (in.gcount() == static_cast<std::streamsize>(flash.size()) &&
          std::equal(flash.begin(), flash.end(), kept.begin(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        return true;
    }
    const std::string why = WriteFileWhole(
        file, std::string(reinterpret_cast<const char*>(flash.data()), flash.size()));
    if (why.empty()) return true;
    run.saveProblem = "cannot save the simulated device's flash to " + file + ": " + why +
                      "; what this run did to it is lost";
    return false;
  }

  // What the log's result line cannot say.
  // failureSaid: the command's own notes say why its pages failed.
  void Explain(PortRun& run, bool failureSaid = false) {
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
                      run.Named() + ": " + run.problem +
                      ", so the leave command may not have reached the device; " +
                      Unfinished(inv_, r));
    } else if (run.result == RunResult::Interrupted) {
      notes.push_back(InterruptedBy(r.stopSignal) +
                      ": the run ended between two commands and the device got its leave "
                      "command; " +
                      Unfinished(inv_, r));
    } else if (!run.problem.empty()) {
      notes.push_back(run.Named() + ": " + run.problem + (writes ? "; " + Unfinished(inv_, r) : ""));
    } else if (r.deviceSilent && run.exit != CannotWriteExit) {
      // (A backup that the silence cut short has said so, and that nothing was written.)
      notes.push_back(SilentText(r) + "; " +
                      (inv_.command == Command::Verify ? std::string("the verify could not finish")
                                                       : Unfinished(inv_, r)));
    } else if (flash && run.result == RunResult::Failed && r.pagesFailed > 0 && !failureSaid) {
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
        line << run.Named() << ' ' << percent << "%  ";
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
  // Why a port's take found the store not answering: the records do not wait for it again.
  std::mutex unansweredLock_;
  std::string unanswered_;
  std::set<std::string> logNames_;
  std::string fileSha256_;
  const UnitNumbers* units_ = nullptr;
  bool named_ = false;
  const UnitGuard* guard_ = nullptr;
};

}  // namespace plenk::cli
