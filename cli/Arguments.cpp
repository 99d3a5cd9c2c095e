#include "cli/Arguments.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <filesystem>

#include "cli/CommandLine.h"
#include "cli/History.h"
#include "cli/PageOptions.h"
#include "RSCOM/NetworkPortName.h"
#include "RSCOM/PortMap.h"

namespace plenk {

namespace {

const char* const PortHelp =
    "The device: COM1 to COM4 (default COM1; COMn is /dev/ttyS<n-1> unless --com1 .. --com4 say "
    "otherwise), a device path such as /dev/ttyUSB0, \"sim\" (a simulated device, new for "
    "this command), \"sim:FILE\" (a simulated device whose flash FILE keeps across runs) or "
    "rfc2217://HOST:PORT (a network serial port) or \"replay:FILE\" (a device that answers as "
    "the one in the trace FILE did). Give it more than once to serve several devices at the "
    "same time.";

const char* const Footer = R"(
Output: the transfer log goes to standard output, one row per data record (its address, then
its bytes; the 17th byte on continues on the next line), then the result line. Messages (why a
file or port was refused, what was skipped, an interruption) go to standard error. When
standard output is not a terminal, the result line is also written to standard error, so the
terminal always shows it. On a terminal, standard error shows a progress line (pages done of
all, percentage, time elapsed and left). With several ports, every line starts with its port.

Formats: flash and verify take Intel HEX, Motorola S-records, raw binary (.bin or --format bin,
at --offset) and ELF (what objcopy -O ihex writes of it: the allocated sections at their load
addresses; not available in the Windows build); the format comes from --format, else the
content, else the name's ending. Numbers: 0x... hexadecimal, plain digits decimal.

Exit status:
  0    "Flash Write OK  ", "Verify OK", "Read OK", "Erase OK", or a dry run's line
  1    "Flash Write Error", "Verify Error", "Read Error", "Erase Error", or with --dry-run
       --exit-code: something would change
  2    "Boot Error" (the boot loader did not answer), or the port did not open
  3    the file cannot be opened, is damaged, has bytes past the device's 8 KiB (without
       --only-device) or is HEX, S-record or ELF named .bin (nothing was written), or could
       not be read
  4    with --record-required: the run ended OK but its record was not kept (history: the
       records could not be read)
  64   bad arguments
  69   no command, and no desktop session answers for the window
  73   read's OUT or flash's --backup FILE could not be written, or the backup exists
       already (then nothing was written to the device)
  128+N  interrupted by signal N (130: Ctrl-C, 143: SIGTERM, 129: SIGHUP); the device got its
         leave command
With several ports: the worst of them.)";

const char* const CommandFooter =
    "The output, the file formats and the exit statuses: plenk-update --help (and man "
    "plenk-update).";

// Run options are the same for flash and verify, and may stand before the command too.
struct RunFlags {
  std::vector<std::string> ports;
  bool quiet = false, verbose = false, json = false, skipUnchanged = false;
  std::string logDir;
  std::string record;
  bool recordGiven = false;  // --record '' is refused, not taken for "the default"
  CLI::Option* recordOption = nullptr;
  bool noRecord = false, recordRequired = false;
  std::string trace;
  bool traceHost = false;
  std::string baud;  // -b, --baud: only ever the boot loader's 9600
};

// The boot loader's line speed is fixed; the port is always set to it.
constexpr const char* FixedBaud = "9600";

const char* const TraceHelp =
    "every event on the port, with its time, into FILE (a text file to send to support, who "
    "replay it with plenk-devsim); with several ports, {port} in FILE or a folder "
    "gives each port its own file";

void AddRunOptions(CLI::App& app, RunFlags& flags, bool flash, bool hidden) {
  const std::string group = hidden ? "" : "Options";
  app.add_option("-p,--port", flags.ports, PortHelp)
      ->type_name("PORT")
      ->allow_extra_args(false)
      ->group(group);
  app.add_flag("-q,--quiet", flags.quiet, "no log rows, only the result line")->group(group);
  app.add_flag("-v,--verbose", flags.verbose,
               "each boot-loader step on standard error, with its time")
      ->group(group);
  app.add_flag("--json", flags.json,
               "one JSON object per port on standard output at the end, instead of the log")
      ->group(group);
  app.add_option("--log-dir", flags.logDir, "one transfer log file per port in DIR")
      ->type_name("DIR")
      ->group(group);
  flags.recordOption = app.add_option("--record", flags.record,
                 "keep the run's record in DB: an SQLite file or postgresql://... (default: "
                 "PLENK_RECORD, else $XDG_STATE_HOME/plenk-update/runs.sqlite)")
      ->type_name("DB")
      ->group(group);
  app.add_flag("--no-record", flags.noRecord, "keep no record of the run")->group(group);
  app.add_flag("--record-required", flags.recordRequired,
               "exit status 4 when the run ended OK but its record was not kept")
      ->group(group);
  // An empty name is refused with every other option's empty word (below).
  app.add_option("--trace", flags.trace, TraceHelp)->type_name("FILE")->group(group);
  app.add_flag("--trace-host", flags.traceHost,
               "the trace also names the port's device and this machine (left out otherwise)")
      ->group(group);
  // Other flashing tools take the line's speed; this boot loader has one, and scripts written
  // for those tools may still name it.
  app.add_option("-b,--baud", flags.baud,
                 std::string("the line's speed: the boot loader runs at ") + FixedBaud +
                     " baud, fixed, so only " + FixedBaud + " is taken (the port is always set to it)")
      ->type_name("N")
      ->group(group);
  if (flash || hidden) {
    app.add_flag("--skip-unchanged", flags.skipUnchanged,
                 "do not write pages the device already holds as the file has them")
        ->group(group);
  }
}

// The first option given an empty word ("--range \"$RANGE\"" with RANGE unset): such an
// option names nothing, and taking it for not given would quietly do the default.
std::string EmptyValue(CLI::App& app) {
  for (const CLI::Option* opt : app.get_options())
    if (opt->nonpositional() && opt->get_type_size_max() > 0)
      for (const auto& value : opt->results())
        if (value.empty()) return opt->get_name();
  for (CLI::App* sub : app.get_subcommands())
    if (std::string name = EmptyValue(*sub); !name.empty()) return name;
  return {};
}

// The run options given after the command join those given before it.
void Merge(RunFlags& flags, const RunFlags& f) {
  flags.ports.insert(flags.ports.end(), f.ports.begin(), f.ports.end());
  flags.quiet |= f.quiet;
  flags.verbose |= f.verbose;
  flags.json |= f.json;
  flags.skipUnchanged |= f.skipUnchanged;
  if (!f.logDir.empty()) flags.logDir = f.logDir;
  if (f.recordOption != nullptr && f.recordOption->count() > 0) {
    flags.record = f.record;
    flags.recordGiven = true;
  }
  flags.noRecord |= f.noRecord;
  flags.recordRequired |= f.recordRequired;
  if (!f.trace.empty()) flags.trace = f.trace;
  flags.traceHost |= f.traceHost;
  if (!f.baud.empty()) flags.baud = f.baud;
}

// What each command takes. history is not here: it brings its own options (cli/History.h).
struct CommandRow {
  Command command;
  const char* name;
  const char* help;
  bool file = false;           // FILE, the firmware
  bool run = false;            // reaches a device: the run options and the page options
  bool skipUnchanged = false;  // --skip-unchanged
  const char* serial = nullptr;  // --serial POOL@ADDRESS:FORMAT, and what it does here
};

const CommandRow Commands[] = {
    {.command = Command::Flash,
     .name = "flash",
     .help = "write the firmware file into the device, then check it",
     .file = true,
     .run = true,
     .skipUnchanged = true,
     .serial = "give each unit the next number of the pool POOL, laid at ADDRESS in FORMAT "
               "(u16le u16be u32le u32be u48be u64le u64be dec:N): widget-rev3@0x1EF0:u32le"},
    {.command = Command::Verify,
     .name = "verify",
     .help = "compare the device with the firmware file",
     .file = true,
     .run = true,
     .serial = "also read the unit's number at ADDRESS and say which unit it is; fails when "
               "the pool never gave it"},
    {.command = Command::Read,
     .name = "read",
     .help = "read the device into a file",
     .run = true},
    {.command = Command::Erase,
     .name = "erase",
     .help = "set every byte of the application area to 0xFF",
     .run = true},
    {.command = Command::Ports, .name = "ports", .help = "list the serial devices present"},
    {.command = Command::Station,
     .name = "station",
     .help = "a bench: flash every board put on the ports, one after the other, until a stop",
     .file = true,
     .run = true,
     .skipUnchanged = true,
     .serial = "give each board the next number of the pool POOL, as flash --serial does; a "
               "board that holds an OK unit's number is said as already done and left alone"},
};

// Null for the window, history and serials.
const CommandRow* RowOf(Command command) {
  for (const CommandRow& row : Commands)
    if (row.command == command) return &row;
  return nullptr;
}

// What the words after one command gave.
struct CommandWords {
  CLI::App* app = nullptr;
  RunFlags flags;
  std::string file;
  std::string serial;  // --serial
};

void AddCommand(CLI::App& app, const CommandRow& row, CommandWords& words, PageOptions& pages,
                StationOptions& station) {
  CLI::App& command = *app.add_subcommand(row.name, row.help);
  words.app = &command;
  if (row.file)
    command.add_option("FILE", words.file, "the firmware file (HEX, S-record, binary, ELF), or -")
        ->required();
  // Its own options first, then those every run command takes; station flashes each board as
  // flash does, with flash's options for the file.
  const bool bench = row.command == Command::Station;
  if (row.run) AddPageOptions(command, pages, bench ? "flash" : row.name);
  if (bench) AddStationOptions(command, station);
  if (row.serial != nullptr)
    command.add_option("--serial", words.serial, row.serial)->type_name("POOL@ADDRESS:FORMAT");
  if (row.run) AddRunOptions(command, words.flags, row.skipUnchanged, false);
  // The output, formats and exit statuses are the same for every command: said once, in the
  // program's own help.
  command.footer(row.run ? CommandFooter : "");
  command.fallthrough();
}

// Built by appending: MinGW's GCC 12 takes a sum that starts with a literal for an overlapping
// copy.
std::string NotANetworkPort(const std::string& name, const std::string& why) {
  std::string text = "not a network port: ";
  text += rfc2217::Shown(name);
  text += ": ";
  text += why;
  text += " (write rfc2217://HOST:PORT)";
  return text;
}

// Why the words make no sense, the first reason found; empty when they make sense. Completes
// inv.history, inv.serials and inv.serial. window: a window option was given; serial: the
// command's --serial.
std::string Refusal(Invocation& inv, const RunFlags& flags, HistoryWords& historyWords,
                    SerialsWords& serialsWords, const std::string& serial, bool window) {
  const CommandRow* row = RowOf(inv.command);
  const bool run = row != nullptr && row->run;
  const bool runOptions = !flags.ports.empty() || flags.quiet || flags.verbose || flags.json ||
                          flags.skipUnchanged || !flags.logDir.empty() ||
                          flags.recordGiven || flags.noRecord || flags.recordRequired;
  if (!run && runOptions) {
    std::string why =
        "--port, --quiet, --verbose, --json, --log-dir, --skip-unchanged and the --record "
        "options belong to flash, verify, read or erase";
    if (inv.command == Command::History) why += " (history takes its own after it)";
    return why;
  }
  if (inv.command == Command::Serials) {
    std::string problem;
    if (!FinishSerials(serialsWords, &problem)) return problem;
    inv.serials = serialsWords.query;
  }
  if (!serial.empty()) {
    std::string problem;
    inv.serial = ParseUnitSerialPlace(serial, &problem);
    if (!inv.serial) return problem;
    if (flags.noRecord)
      return "--serial keeps every number it gives on record; --no-record contradicts it";
    // A replayed trace is a look at a past run, not a unit: it would take a real number that
    // differs from the trace's and depart from it.
    if (inv.command == Command::Flash || inv.command == Command::Station)
      for (const auto& port : flags.ports)
        if (port.rfind("replay:", 0) == 0)
          return "--serial takes a real number from the pool for each unit, and a replay: "
                 "port replays a past run, which is no unit; flash it without --serial";
  }
  if (inv.command == Command::History) {
    std::string problem;
    if (!FinishHistory(historyWords, &problem)) return problem;
    inv.history = historyWords.query;
  }
  if (flags.noRecord && (flags.recordGiven || flags.recordRequired))
    return "--no-record contradicts --record and --record-required";
  if (flags.recordGiven) {
    // Checked before any device is touched; the target itself is never repeated, it may
    // hold a password.
    const std::string why = RefusedRecordTarget(flags.record);
    if (!why.empty()) return "--record is refused: " + why;
  }
  if (inv.command != Command::Window && window)
    return "--demo-flash, --demo-verify and --screenshot are window options";
  if (!flags.baud.empty() && flags.baud != FixedBaud)
    return "--baud " + rfc2217::Shown(flags.baud) + ": the boot loader's line runs at " + FixedBaud +
           " baud, fixed, and the port is always set to it; leave --baud out";
  if (!flags.baud.empty() && !run) return "--baud belongs to flash, verify, read or erase";
  if (flags.traceHost && flags.trace.empty()) return "--trace-host belongs to --trace";
  if (inv.command != Command::Window && !run && !flags.trace.empty())
    return "--trace belongs to flash, verify, read, erase or the window";
  if (flags.ports.size() > 1 && !flags.trace.empty() &&
      flags.trace.find("{port}") == std::string::npos && !IsTraceFolder(flags.trace))
    return "with several ports, --trace needs {port} in its name or a folder";
  if (flags.skipUnchanged && (row == nullptr || !row->skipUnchanged))
    return "--skip-unchanged belongs to flash";
  if (flags.quiet && flags.verbose) return "--quiet and --verbose contradict each other";
  // The window's COMn devices likewise, before any display is looked for.
  for (const auto& d : inv.com) {
    if (!rfc2217::IsNetworkName(d)) continue;
    const std::string why = rfc2217::UrlProblem(d);
    if (!why.empty()) return NotANetworkPort(d, why);
  }
  for (const auto& p : flags.ports) {
    if (p.empty()) return "--port needs a device";
    // A network port that cannot be one is a bad argument, said before any port is opened.
    if (rfc2217::IsNetworkName(p)) {
      const std::string why = rfc2217::UrlProblem(p);
      if (!why.empty()) return NotANetworkPort(p, why);
    }
#ifndef _WIN32
    // COMn past 4 is no name here: it would be taken for a file of that name.
    if (p.size() > 3 && p.compare(0, 3, "COM") == 0 &&
        std::all_of(p.begin() + 3, p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        PortMap::ComNumber(p) == 0)
      return p +
             ": only COM1 to COM4 exist (map one with --com1 DEVICE .. --com4 DEVICE, "
             "or give the device's path, e.g. /dev/ttyUSB0)";
#endif
    if (std::count(flags.ports.begin(), flags.ports.end(), p) > 1)
      return std::string("the port ").append(rfc2217::Shown(p)).append(" is given twice");
  }
  if (row != nullptr && row->file && inv.file.empty()) return "FILE is empty";
  if (run) {
    const std::string why = CheckPageOptions(inv.pages, row->name, flags.ports.size() > 1);
    if (!why.empty()) return why;
  }
  if (const std::string why = StationRefusal(inv, flags.trace, flags.ports); !why.empty()) return why;
  if (inv.command == Command::Read && inv.pages.out == "-" && flags.json)
    return "read - writes the file to standard output, which --json would mix its object "
           "into; give OUT a name";
  return {};
}

// The words between a and b apart: insertions, deletions, changes and two neighbours swapped.
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// A word standing where the command does that is none ("flsh" in "-p COM1 flsh fw.hex"), said
// with the nearest command; empty when the first such word is a command, or there is none.
std::string UnknownCommand(CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") return {};
    if (word.size() > 1 && word[0] == '-') {
      // An option's value is the next word, unless it came with it (--port=X, -pX).
      if (word.find('=') != std::string::npos || (word[1] != '-' && word.size() > 2)) continue;
      const CLI::Option* option = app.get_option_no_throw(word);
      if (option != nullptr && option->get_type_size_max() > 0) ++i;
      continue;
    }
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
      names.push_back(command->get_name());
    if (std::find(names.begin(), names.end(), word) != names.end()) return {};
    std::string nearest;
    std::size_t best = 3;  // farther than two edits is no slip of the finger
    for (const std::string& name : names) {
      // The start of a command ("hist") is as good as a slip of the finger.
      const std::size_t d = word.size() >= 3 && name.rfind(word, 0) == 0 ? 0 : Distance(word, name);
      if (d < best && d < word.size()) {
        best = d;
        nearest = name;
      }
    }
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return "'" + rfc2217::Shown(word) + "' is not a command; " +
           (nearest.empty() ? "the commands are " + list : "did you mean '" + nearest + "'?");
  }
  return {};
}

}  // namespace

bool IsTraceFolder(const std::string& trace) {
  std::error_code ec;
  return trace.back() == '/' || trace.back() == '\\' || std::filesystem::is_directory(trace, ec);
}

Parsed ParseArguments(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app(R"(Plenk Update: writes firmware (Intel HEX, S-records, raw binary, ELF) into a Plenk
device through its boot loader, and verifies a device against a file.

  plenk-update [--com1 DEVICE ..]        open the window
  plenk-update flash FILE [-p PORT]...   write the firmware file into the device, then check it
  plenk-update verify FILE [-p PORT]...  compare the device with the firmware file
  plenk-update read OUT [-p PORT]...     read the device into a file (HEX, S-record, binary)
  plenk-update erase [-p PORT]...        set the application area to 0xFF
  plenk-update ports                     list the serial devices present
  plenk-update station FILE -p PORT...   a bench: flash every board put on the ports
  plenk-update history                   the runs on record
  plenk-update serials create|show|units NAME
                                         pools of unit numbers (see flash --serial)
  plenk-update COMMAND --help            the options of a command; -p/--port PORT, -q, -v,
                                         --json, --log-dir, --trace and --skip-unchanged
                                         may also stand before the command
)",
               "plenk-update");
  // A file name is a file name on every platform: CLI11 would take "/home/me/fw.hex" for a
  // Windows-style option there. Set before the commands are added, which inherit it.
  app.allow_windows_style_options(false);
  app.set_version_flag("-V,--version", std::string("plenk-update ") + PLENK_VERSION);
  app.footer(Footer);
  app.require_subcommand(0, 1);

  RunFlags before;  // run options given before the command
  AddRunOptions(app, before, true, true);

  Invocation inv;
  for (int n = 1; n <= 4; ++n) {
    app.add_option("--com" + std::to_string(n), inv.com[n - 1],
                   "window and commands: COM" + std::to_string(n) +
                       " stands for DEVICE (a path, sim, sim:FILE or rfc2217://HOST:PORT)")
        ->type_name("DEVICE")
        ->group("Port mapping");
  }
  // The window's own options for its demonstration and screenshots.
  std::string demoFlash, demoVerify, screenshot, demoReport;
  app.add_option("--demo-report", demoReport)->group("");
  app.add_option("--demo-flash", demoFlash)->group("");
  app.add_option("--demo-verify", demoVerify)->group("");
  app.add_option("--screenshot", screenshot)->group("");

  std::array<CommandWords, std::size(Commands)> words;
  for (std::size_t i = 0; i < words.size(); ++i) AddCommand(app, Commands[i], words[i], inv.pages, inv.station);
  HistoryWords historyWords;
  CLI::App* history = AddHistoryCommand(app, historyWords);
  history->footer("");
  SerialsWords serialsWords;
  CLI::App* serials = AddSerialsCommand(app, serialsWords);
  serials->footer("");

  std::vector<const char*> argv{"plenk-update"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return {std::nullopt, exit_code::Ok};
  } catch (const CLI::CallForVersion& e) {
    app.exit(e, out, err);
    return {std::nullopt, exit_code::Ok};
  } catch (const CLI::ParseError& e) {
    const std::string unknown = UnknownCommand(app, args);
    err << "plenk-update: " << (unknown.empty() ? std::string(e.what()) : unknown)
        << "\nRun 'plenk-update --help' for the usage.\n";
    return {std::nullopt, exit_code::Usage};
  }

  if (const std::string empty = EmptyValue(app); !empty.empty()) {
    err << "plenk-update: " << empty << " needs a value, not an empty word\nRun 'plenk-update "
        << "--help' for the usage.\n";
    return {std::nullopt, exit_code::Usage};
  }

  RunFlags flags = before;
  flags.recordGiven = before.recordOption->count() > 0;
  std::string serial;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].app->parsed()) continue;
    inv.command = Commands[i].command;
    inv.file = words[i].file;
    serial = words[i].serial;
    if (Commands[i].run) Merge(flags, words[i].flags);
  }
  if (history->parsed()) inv.command = Command::History;
  if (serials->parsed()) inv.command = Command::Serials;

  const bool window = !demoFlash.empty() || !demoVerify.empty() || !screenshot.empty();
  if (const std::string why = Refusal(inv, flags, historyWords, serialsWords, serial, window); !why.empty()) {
    err << "plenk-update: " << why << "\nRun 'plenk-update --help' for the usage.\n";
    return {std::nullopt, exit_code::Usage};
  }
  inv.ports = flags.ports;
  inv.quiet = flags.quiet;
  inv.verbose = flags.verbose;
  inv.json = flags.json;
  inv.skipUnchanged = flags.skipUnchanged;
  inv.logDir = flags.logDir;
  inv.record = flags.record;
  inv.noRecord = flags.noRecord;
  inv.recordRequired = flags.recordRequired;
  inv.words = args;
  inv.trace = flags.trace;
  inv.traceHost = flags.traceHost;
  return {inv, exit_code::Ok};
}

}  // namespace plenk
