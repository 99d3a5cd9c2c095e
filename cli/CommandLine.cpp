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
#include "cli/CommandFile.h"
#include "cli/Console.h"
#include "cli/ConsoleLog.h"
#include "cli/EarlyEnd.h"
#include "cli/ForwardingLogs.h"
#include "cli/JsonReport.h"
#include "RSCOM/NetworkPortName.h"
#include "cli/OutputFiles.h"
#include "cli/PageCommand.h"
#include "cli/PortRun.h"
#include "cli/RecordOfRun.h"
#include "cli/Recording.h"
#include "cli/Session.h"
#include "cli/RunParts.h"
#include "cli/StopNotice.h"
#include "cli/SummaryTable.h"
#include "cli/Tracing.h"
#include "image/HexFile.h"
#include "image/Sha256.h"
#include "procedures/Procedures.h"

namespace plenk {

namespace {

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

}  // namespace

namespace cli {
namespace {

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
  const EarlyEnd endEarly{inv, console, out, ports, record, began, startedUtc};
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

  std::shared_ptr<const FileImage> image;
  if (const auto ended = ReadCommandFile(inv, console, record, endEarly, image)) return *ended;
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
  if (const auto refused = session.Prepare(ports, files))
    return endEarly(refused->problem, refused->status);
  {
    StopNotice notice(console);
    session.RunAll(notice);
  }
  console.EndProgress();
  session.KeepAll();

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
    PrintTable(console, session.Runs());
  }
  return worst;
}

}  // namespace
}  // namespace cli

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
  return {false, cli::RunProcedure(inv, console, out)};
}

}  // namespace plenk
