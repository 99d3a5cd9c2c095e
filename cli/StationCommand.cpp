#include "cli/StationCommand.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RSCOM/PortMap.h"
#include "RSCOM/StopRequest.h"
#include "cli/BoardWatch.h"
#include "cli/CommandLine.h"
#include "cli/OutputFiles.h"
#include "cli/PortRun.h"
#include "cli/RunParts.h"
#include "cli/RunProcedure.h"
#include "shell/Entry.h"

namespace plenk::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The boot loader is asked about once a second: a look that found nothing (an entry that
// ran out its time-out) is followed at once by the next.
constexpr std::chrono::milliseconds LookPeriod{1000};
// How often a wait looks whether the shift has ended.
constexpr std::chrono::milliseconds EndLook{50};

// What flash --serial says of a device that is already a unit flashed OK.
constexpr const char* AlreadyUnit = "the device already holds ";

enum class Verdict { Pass, Fail, AlreadyDone };

struct PortCount {
  unsigned passed = 0, failed = 0, already = 0;
  std::string trouble;  // what the port last said of itself, for the summary
};

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string Duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, s / 60 % 60);
  else
    std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
  return text;
}

class Shift {
 public:
  Shift(const Invocation& flash, Console& console, std::ostream& out, bool colour,
        PreparedRuns& prepared, std::vector<std::string> ports)
      : flash_(flash),
        console_(console),
        out_(out),
        colour_(colour),
        prepared_(prepared),
        ports_(std::move(ports)),
        counts_(ports_.size()),
        began_(Clock::now()) {}

  // Every port's loop at once; the worst board's exit status, 0 when every board passed.
  int Run() {
    ProcessStop().SendFirstTo(&end_);
    std::vector<std::thread> loops;
    std::atomic<std::size_t> running{ports_.size()};
    for (std::size_t i = 0; i < ports_.size(); ++i)
      loops.emplace_back([this, i, &running] {
        PortLoop(i);
        --running;
      });
    bool said = false;
    while (running > 0) {
      if (end_.Requested() && !said && !countReached_) {
        said = true;
        console_.Err(InterruptedBy(end_.Signal()) +
                     ": the shift ends after the boards in progress (a second stop ends them at "
                     "once, with the leave command)");
      }
      std::this_thread::sleep_for(EndLook);
    }
    for (auto& t : loops) t.join();
    ProcessStop().SendFirstTo(nullptr);
    Summary();
    int worst = worst_;
    // A stop that ended the runs themselves: the status says so, as any command's does.
    if (ProcessStop().Requested())
      worst = std::max(worst, InterruptedExitStatus(ProcessStop().Signal()));
    return worst;
  }

 private:
  bool Ended() const { return end_.Requested() || ProcessStop().Requested() || countReached_; }

  // Sleeps until t, or until the shift ends.
  bool WaitUntil(Clock::time_point t) const {
    while (Clock::now() < t) {
      if (Ended()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(EndLook, t - Clock::now()));
    }
    return !Ended();
  }

  void Say(std::size_t i, const std::string& text) {
    console_.Err(OneLine(ports_[i]) + " | " + text);
  }

  // A port's trouble is said once when it begins, and when it is over.
  void Note(std::size_t i, const Look& look, std::string& last) {
    std::string now;
    if (look.on == OnPort::NoNode) now = "its device is not there; waiting for it to appear";
    if (look.on == OnPort::Trouble) now = look.why + "; waiting for a board";
    if (now == last) return;
    if (!now.empty()) Say(i, now);
    if (now.empty() && !last.empty()) Say(i, "the port is back; waiting for a board");
    last = now;
    const std::lock_guard<std::mutex> hold(mutex_);
    // A port that is back has nothing left to say of itself in the summary.
    counts_[i].trouble = now;
  }

  void PortLoop(std::size_t i) {
    const std::string& port = ports_[i];
    PortMap map;
    for (int n = 1; n <= 4; ++n)
      if (!flash_.com[n - 1].empty()) map.SetDevice(n, flash_.com[n - 1]);
    if (PortMap::ComNumber(port) == 0) map.SetDevice(1, port);
    const BoardWatch watch(port, DeviceForPort(flash_, port), map);
    std::string trouble;
    Say(i, "waiting for a board");
    while (!Ended()) {
      // 1. A board: the boot loader answers.
      Clock::time_point looked;
      Look look;
      for (;;) {
        looked = Clock::now();
        look = watch.LookOnce();
        Note(i, look, trouble);
        if (look.on == OnPort::Board || !WaitUntil(looked + LookPeriod)) break;
      }
      if (look.on != OnPort::Board || Ended()) break;
      const unsigned board = ++boards_;
      if (flash_.station.count > 0 && board > flash_.station.count) break;
      Say(i, "board " + std::to_string(board) + " answers");
      // 2. Its flash, as flash runs it.
      FlashBoard(i, board);
      if (flash_.station.count > 0 && board >= flash_.station.count) countReached_ = true;
      // 3. Gone: the boot loader no longer answers, or the device node went away. Until
      // then the board is the same board, however long it stays.
      for (;;) {
        if (!WaitUntil(looked + LookPeriod)) break;
        looked = Clock::now();
        look = watch.LookOnce();
        if (look.on != OnPort::Board) break;
      }
      if (Ended()) break;
      Say(i, "board " + std::to_string(board) + " is gone; waiting for the next");
    }
  }

  void FlashBoard(std::size_t i, unsigned board) {
    const std::string& port = ports_[i];
    Invocation inv = flash_;
    inv.ports = {port};
    inv.trace = Replace(inv.trace, "{board}", std::to_string(board));
    std::vector<PortRun> runs;
    const FilePlan files = PlanFiles(inv, inv.ports, prepared_.record.plan.target);
    int exit = exit_code::Usage;
    if (!files.problem.empty())
      Say(i, files.problem);
    else
      exit = RunOnPorts(inv, console_, out_, prepared_, inv.ports, files, &runs, true);
    const PortRun* run = runs.empty() ? nullptr : &runs.front();
    Verdict verdict = exit == exit_code::Ok ? Verdict::Pass : Verdict::Fail;
    if (run != nullptr && run->exit == exit_code::BadFile &&
        run->note.find(AlreadyUnit) != std::string::npos)
      verdict = Verdict::AlreadyDone;
    std::string why;
    if (run != nullptr && verdict != Verdict::Pass) {
      why = run->note.empty() ? run->log->LastResult() : run->note;
      why = why.substr(0, why.find('\n'));
      // The port's name is already in front of the line.
      const std::string prefix = run->Named() + " | ";
      if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
    }
    if (run == nullptr && verdict != Verdict::Pass) why = files.problem;
    std::string unit;
    if (run != nullptr && run->unit && run->unitGiven) unit = "unit " + run->unit->Text();
    Tell(i, board, verdict, unit, why, exit);
  }

  void Tell(std::size_t i, unsigned board, Verdict verdict, const std::string& unit,
            const std::string& why, int exit) {
    std::string line;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      PortCount& c = counts_[i];
      if (verdict == Verdict::Pass) ++c.passed, ++passed_;
      if (verdict == Verdict::Fail) {
        ++c.failed, ++failed_;
        worst_ = std::max(worst_, exit);
      }
      if (verdict == Verdict::AlreadyDone) ++c.already, ++already_;
      const char* word = verdict == Verdict::Pass   ? "PASS"
                         : verdict == Verdict::Fail ? "FAIL"
                                                    : "already done";
      const char* paint = !colour_                   ? ""
                          : verdict == Verdict::Pass ? "\x1b[1;32m"
                          : verdict == Verdict::Fail ? "\x1b[1;31m"
                                                     : "\x1b[1;33m";
      line = OneLine(ports_[i]) + "  board " + std::to_string(board) + "  " + paint + word +
             (colour_ ? "\x1b[0m" : "");
      if (!unit.empty()) line += "  " + unit;
      if (!why.empty()) line += "  " + OneLine(why);
      line += "   [port: " + std::to_string(c.passed) + " passed, " + std::to_string(c.failed) +
              " failed; all: " + std::to_string(passed_) + " passed, " +
              std::to_string(failed_) + " failed, " + PerHour() + "]";
    }
    if (flash_.json) {
      console_.Err(line);
    } else {
      console_.Out(line);
    }
    // A bell an operator hears from a step away; on standard error, which is the terminal.
    if (verdict == Verdict::Fail && !flash_.station.quietBell) console_.Err("\a");
  }

  std::string PerHour() const {
    const double hours = std::chrono::duration<double>(Clock::now() - began_).count() / 3600;
    const unsigned done = passed_ + failed_ + already_;
    return std::to_string(hours > 0 ? static_cast<long>(done / hours + 0.5) : 0) + " boards/h";
  }

  void Summary() {
    const std::lock_guard<std::mutex> hold(mutex_);
    const double seconds = std::chrono::duration<double>(Clock::now() - began_).count();
    const unsigned done = passed_ + failed_ + already_;
    std::string text = "shift: " + std::to_string(done) + (done == 1 ? " board" : " boards") +
                       " in " + Duration(seconds) + " (" + PerHour() + "): " +
                       std::to_string(passed_) + " passed, " + std::to_string(failed_) +
                       " failed";
    if (already_ > 0) text += ", " + std::to_string(already_) + " already done";
    const auto say = [this](const std::string& l) {
      if (flash_.json)
        console_.Err(l);
      else
        console_.Out(l);
    };
    say(text);
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const PortCount& c = counts_[i];
      std::string l = "  " + OneLine(ports_[i]) + ": " + std::to_string(c.passed) + " passed, " +
                      std::to_string(c.failed) + " failed";
      if (c.already > 0) l += ", " + std::to_string(c.already) + " already done";
      if (!c.trouble.empty()) l += " (last said: " + c.trouble + ")";
      say(l);
    }
  }

  const Invocation& flash_;
  Console& console_;
  std::ostream& out_;
  bool colour_;
  PreparedRuns& prepared_;
  std::vector<std::string> ports_;
  StopRequest end_;  // the first stop: the shift ends after the boards in progress
  std::atomic<bool> countReached_{false};
  std::atomic<unsigned> boards_{0};
  std::mutex mutex_;
  std::vector<PortCount> counts_;
  unsigned passed_ = 0, failed_ = 0, already_ = 0;
  int worst_ = exit_code::Ok;
  Clock::time_point began_;
};

}  // namespace

int RunStation(const Invocation& inv, Console& console, std::ostream& out, bool colour) {
  // Each board is flashed as flash flashes it: its checks, record, unit numbers and leave.
  Invocation flash = inv;
  flash.command = Command::Flash;
  flash.quiet = true;  // the rows of boards on several ports would bury the results
  const std::vector<std::string> ports =
      inv.ports.empty() ? std::vector<std::string>{"COM1"} : inv.ports;
  PreparedRuns prepared;
  if (const auto ended = PrepareRuns(flash, console, out, ports, prepared)) return *ended;
  return Shift(flash, console, out, colour, prepared, ports).Run();
}

}  // namespace plenk::cli
