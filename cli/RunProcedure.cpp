#include "cli/RunProcedure.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "RSCOM/StopRequest.h"
#include "cli/CommandFile.h"
#include "cli/CommandLine.h"
#include "cli/EarlyEnd.h"
#include "cli/JsonReport.h"
#include "cli/OutputFiles.h"
#include "cli/PageCommand.h"
#include "cli/PortRun.h"
#include "cli/Recording.h"
#include "cli/RunParts.h"
#include "cli/SerialsCommand.h"
#include "cli/Session.h"
#include "cli/StopNotice.h"
#include "cli/SummaryTable.h"
#include "image/DeviceImage.h"
#include "shell/Entry.h"

namespace plenk::cli {

std::optional<int> PrepareRuns(const Invocation& inv, Console& console, std::ostream& out,
                               const std::vector<std::string>& ports, PreparedRuns& prepared) {
  prepared.began = WallClock::now();
  const bool flash = inv.command == Command::Flash;
  RecordContext& record = prepared.record;
  {
    std::string problem;
    record.plan = PlanRecord(inv, &problem);
    if (!problem.empty()) {
      console.Err("plenk-update: " + problem);
      return exit_code::Usage;
    }
  }
  prepared.startedUtc = std::chrono::system_clock::now();
  const EarlyEnd endEarly{inv, console, out, ports, record, prepared.began, prepared.startedUtc};
  // Every file the command writes is named and checked before anything is read or touched.
  prepared.files = PlanFiles(inv, ports, record.plan.target);
  const FilePlan& files = prepared.files;
  if (!files.problem.empty()) return endEarly(files.problem, files.status);
  if (!inv.logDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(inv.logDir, ec);
    if (ec)
      return endEarly("cannot make the log folder " + inv.logDir + ": " + ec.message(),
                      exit_code::Usage);
  }

  std::shared_ptr<const FileImage>& image = prepared.image;
  if (const auto ended = ReadCommandFile(inv, console, record, endEarly, image)) {
    return *ended;
  }
  // The pool answers before any device is touched: a number cannot be spooled. Its page is
  // among those written, with the next number standing in until each port takes its own.
  std::unique_ptr<UnitNumbers>& units = prepared.units;
  if (inv.serial) {
    UnitNumbers::Refusal refusal;
    units = UnitNumbers::Prepare(*inv.serial, record.plan.target, *image,
                                 flash && !inv.pages.dryRun, flash, &refusal);
    if (!units) record.plan.unanswered = refusal.unanswered;
    // A stop that came while the store was waited for ends the command as a stop, whatever
    // the store said meanwhile.
    if (!units && ProcessStop().Requested())
      return endEarly(refusal.problem + "; " + InterruptedBy(ProcessStop().Signal()),
                      InterruptedExitStatus(ProcessStop().Signal()));
    if (!units) return endEarly(refusal.problem, refusal.status);
    if (flash) image = units->WithNumber(*image);
  }
  // erase, flash --erase and a flash whose file reaches a pool's place keep a unit's number
  // unless told to write over it: the pools whose place the command writes are known before
  // any device is touched. (With --serial, the take's own look covers every pool's place
  // already.) The dry run says what such a flash would meet.
  std::unique_ptr<UnitGuard>& guard = prepared.guard;
  const bool erasing = inv.command == Command::Erase || (flash && inv.pages.erase);
  if ((inv.command == Command::Erase || flash) && !inv.pages.wipeUnits && !inv.serial) {
    const std::shared_ptr<const FileImage> file = image;  // the file's own bytes, before any fill
    const bool eraseCommand = inv.command == Command::Erase;
    const bool fill = flash && inv.pages.erase;
    const unsigned first = inv.pages.first, last = inv.pages.last;
    UnitGuard::Writes writes = [=](std::uint32_t a) -> std::optional<std::uint8_t> {
      if (eraseCommand)
        return a >= first && a <= last ? std::optional<std::uint8_t>(0xFF) : std::nullopt;
      if (a >= BootAreaStart) return std::nullopt;
      if (file->Has(a)) return file->At(a);
      return fill ? std::optional<std::uint8_t>(0xFF) : std::nullopt;
    };
    UnitNumbers::Refusal refusal;
    guard = UnitGuard::Prepare(record.plan.target, std::move(writes), erasing, &refusal);
    if (!refusal.problem.empty()) {
      if (record.plan.unanswered.empty()) record.plan.unanswered = refusal.unanswered;
      if (ProcessStop().Requested())
        return endEarly(refusal.problem + "; " + InterruptedBy(ProcessStop().Signal()),
                        InterruptedExitStatus(ProcessStop().Signal()));
      return endEarly(refusal.problem, refusal.status);
    }
  }
  if (flash && inv.pages.erase) {
    // The file with 0xFF wherever it says nothing below the boot area: one walk writes both,
    // each page once. The log still shows the file's own records only.
    auto whole = std::make_shared<FileImage>(*image);
    for (std::uint32_t a = 0; a < BootAreaStart; ++a)
      if (!whole->Has(a)) whole->Set(a, 0xFF);
    image = whole;
  }
  prepared.pagesTotal = CommandPages(inv, image.get());
  if (ProcessStop().Requested())
    return endEarly(InterruptedBy(ProcessStop().Signal()) + " before any device was touched",
                    InterruptedExitStatus(ProcessStop().Signal()));
  return std::nullopt;
}

int RunOnPorts(const Invocation& inv, Console& console, std::ostream& out, PreparedRuns& prepared,
               const std::vector<std::string>& ports, const FilePlan& files,
               std::vector<PortRun>* done, bool namePorts) {
  const EarlyEnd endEarly{inv,   console, out, ports, prepared.record, prepared.began,
                          prepared.startedUtc};
  Session session(inv, console, prepared.image, prepared.pagesTotal, prepared.record);
  session.UseUnits(prepared.units.get());
  session.UseGuard(prepared.guard.get());
  if (namePorts) session.NamePorts();
  if (const auto refused = session.Prepare(ports, files))
    return endEarly(refused->problem, refused->status);
  {
    StopNotice notice(console);
    session.RunAll(notice);
  }
  console.EndProgress();
  session.KeepAll();
  session.SettleUnits();

  // A run that ended OK with no record of it is not done, for a line that asked for records.
  // A stop that came before a record was kept has made that run a stop (KeepAll); one that
  // came after every record was kept found the command done, and changes nothing. Each
  // port's --json says the status the process ends with on its account.
  // --record-required's status is the command's only when every run was OK.
  int worst = exit_code::Ok;
  // (A unit whose pool's store did not answer also ends with 4, and that one counts.)
  for (const auto& run : session.Runs())
    if (run.exit != exit_code::NotRecorded || run.result != RunResult::Ok)
      worst = std::max(worst, run.exit);
  for (auto& run : session.Runs()) {
    if (inv.recordRequired && run.exit == exit_code::Ok && run.record.id.empty())
      run.exit = exit_code::NotRecorded;
  }
  if (inv.recordRequired && worst == exit_code::Ok)
    for (const auto& run : session.Runs())
      if (run.record.id.empty()) worst = exit_code::NotRecorded;
  if (inv.json) {
    for (const auto& run : session.Runs()) {
      out << Json(run, inv) << '\n' << std::flush;
      if (!out) out.clear();
    }
  } else if (session.Runs().size() > 1) {
    PrintTable(console, session.Runs(), inv.serial.has_value(), inv.command == Command::Read);
  }
  if (done != nullptr)
    for (auto& run : session.Runs()) done->push_back(std::move(run));
  return worst;
}

int RunProcedure(const Invocation& inv, Console& console, std::ostream& out) {
  const std::vector<std::string> ports =
      inv.ports.empty() ? std::vector<std::string>{"COM1"} : inv.ports;
  PreparedRuns prepared;
  if (const auto ended = PrepareRuns(inv, console, out, ports, prepared)) return *ended;
  return RunOnPorts(inv, console, out, prepared, ports, prepared.files);
}

}  // namespace plenk::cli
