/*
 * Carries out one command given as arguments and turns its outcome into an exit status.
 * IsCommandLine decides from the first argument whether this path applies. RunCommandLine answers
 * help, version and the port list directly; for flash and verify it parses the arguments, opens
 * the port through a PortMap and a Station, then hands the station's boot and image to RunFlash or
 * RunVerify. The run reports through a ConsoleLog and asks a callback for the file name.
 */
#include "PlenkUpdateU/CommandLine.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "PlenkUpdateU/ConsoleLog.h"
#include "PlenkUpdateU/PortSetup.h"
#include "image/HexFile.h"
#include "procedures/Procedures.h"

namespace plenk {

namespace {

// The exit status table repeats the values of exit_code in the header, so a change to one needs
// the other.
const char* const Usage = R"(Usage:
  plenk-update                          open the window
  plenk-update flash FILE [--port PORT] write the HEX file into the device, then check it
  plenk-update verify FILE [--port PORT] compare the device with the HEX file
  plenk-update ports                    list the serial devices present
  plenk-update --help | --version

PORT is COM1 to COM4 (default COM1; COMn is /dev/ttyS<n-1>), a device path such as
/dev/ttyUSB0, or "sim", a simulated device built into the program.

The transfer log goes to standard output: one row per data record (address, then its bytes;
bytes from the 17th on continue on the next line), then the result line. Messages go to
standard error, with a progress line when it is a terminal.

Exit status:
  0   "Flash Write OK  " or "Verify OK"
  1   "Flash Write Error" or "Verify Error"
  2   "Boot Error" (the boot loader did not answer), or the port did not open
  3   the file cannot be opened, is damaged (nothing was written), or could not be read
  64  bad arguments

Window options: --com1 DEVICE .. --com4 DEVICE map the port buttons to devices (or "sim").
)";

int ListPorts(std::ostream& out) {
  namespace fs = std::filesystem;
  // With an error code, a directory that is missing gives an empty loop instead of an exception,
  // so a system without by-id links still gets its list.
  std::error_code ec;
  unsigned found = 0;
  for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
    const std::string name = entry.path().filename().string();
    // Entries without a device link, such as virtual consoles, have no hardware behind them.
    if (!fs::exists(entry.path() / "device", ec)) continue;
    // The legacy ports are always listed by the kernel; a type of 0 means no UART is there.
    if (name.rfind("ttyS", 0) == 0) {
      std::ifstream type(entry.path() / "type");
      int t = 0;
      if (!(type >> t) || t == 0) continue;
    }
    out << "/dev/" << name << '\n';
    ++found;
  }
  for (const auto& entry : fs::directory_iterator("/dev/serial/by-id", ec)) {
    out << entry.path().string() << " -> " << fs::canonical(entry.path(), ec).string() << '\n';
  }
  if (found == 0) out << "no serial devices found\n";
  return exit_code::Ok;
}

// Returns 1 to 4 for COM1 to COM4 and 0 for anything else. "COM5" and "com1" also give 0, so the
// caller takes them as device paths.
int ComNumber(const std::string& port) {
  if (port.size() == 4 && port.compare(0, 3, "COM") == 0 && port[3] >= '1' && port[3] <= '4')
    return port[3] - '0';
  return 0;
}

int Exit(RunResult result) {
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
  }
  // Reached only by a value outside the enumeration; it counts as a failed run, not as success.
  return exit_code::RunFailed;
}

}  // namespace

bool IsCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& a = args[0];
  return a == "flash" || a == "verify" || a == "ports" || a == "--help" || a == "-h" ||
         a == "--version";
}

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   bool progress) {
  if (args.empty()) {
    err << Usage;
    return exit_code::Usage;
  }
  const std::string& verb = args[0];
  if (verb == "--help" || verb == "-h") {
    out << Usage;
    return exit_code::Ok;
  }
  if (verb == "--version") {
    out << "plenk-update " << PLENK_VERSION << '\n';
    return exit_code::Ok;
  }
  if (verb == "ports" && args.size() == 1) return ListPorts(out);
  if (verb != "flash" && verb != "verify") {
    err << "unknown command '" << verb << "'\n" << Usage;
    return exit_code::Usage;
  }

  std::string file;
  std::string port = "COM1";
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A --port in last place has no value, fails this test and ends as an unexpected argument.
    // When --port is repeated, the last one wins; a second file name is refused.
    if (args[i] == "--port" && i + 1 < args.size()) {
      port = args[++i];
    } else if (file.empty() && !args[i].empty() && args[i].rfind("--", 0) != 0) {
      file = args[i];
    } else {
      err << "unexpected argument '" << args[i] << "'\n" << Usage;
      return exit_code::Usage;
    }
  }
  if (file.empty()) {
    err << "no HEX file given\n" << Usage;
    return exit_code::Usage;
  }

  PortMap map;
  int n = ComNumber(port);
  if (n == 0) {
    // A device path, or the simulated device, stands in for COM1.
    n = 1;
    map.SetDevice(1, port);
  }
  // The map must be complete here, because the station is built from it.
  Station station(map);
  if (!OpenAndSetUp(station.port, station.clock, ModeText(n))) {
    err << port << " nicht bereit";
    if (const std::string why = station.port.Problem(); !why.empty()) err << ": " << why;
    err << '\n';
    return exit_code::NoDevice;
  }

  ConsoleLog log(out, err, progress);
  // Tells whether the run got as far as asking for the file, so that "cannot open" is printed only
  // for a name that was really handed over.
  bool chosen = false;
  const FileChooser choose = [&](const std::string&) {
    chosen = true;
    return file;
  };
  try {
    const RunResult result = verb == "flash" ? RunFlash(station.boot, station.image, log, choose)
                                             : RunVerify(station.boot, station.image, log, choose);
    if (result == RunResult::NoFile && chosen) log.Message("cannot open '" + file + "'");
    return Exit(result);
  } catch (const HexIoError& e) {
    log.Message(std::string("error reading '") + file + "': " + e.what());
    return exit_code::BadFile;
  }
}

}  // namespace plenk
