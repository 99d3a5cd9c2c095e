// plenk-devsim: the simulated device on a pseudo-terminal, so the real program can be tried
// and tested end to end through the real serial backend.
//
// A pty carries no modem lines, so the device cannot see the entry sequence: it answers the
// entry when the program opens the terminal, and again after each leave command.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "RSCOM/PreciseWait.h"
#include "RSCOM/PreciseWaitPosix.h"
#include "sim/DevsimBench.h"
#include "sim/Replay.h"
#include "sim/SimDevice.h"
#include "sim/VirtualClock.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
// --bench: SIGUSR1 puts a board on, SIGUSR2 takes it off.
volatile sig_atomic_t boardsPutOn = 0, boardsTakenOff = 0;
void OnBoardOn(int) { boardsPutOn = boardsPutOn + 1; }
void OnBoardOff(int) { boardsTakenOff = boardsTakenOff + 1; }

const char* const Usage = R"(Usage: plenk-devsim [options]
Serves a simulated Plenk device on a pseudo-terminal and prints the terminal's path.

  --flash FILE        load the device's 8192-byte flash from FILE (raw bytes) at start
  --save FILE         save the flash to FILE after every page write and at exit
  --fill XX           fill the flash with the hexadecimal byte XX at start (default FF)
  --link PATH         also make PATH a symbolic link to the terminal
  --report FILE       at exit, write how many commands of each kind were served, and how
                      many bytes came that were no part of a command
  --pace BAUD         bytes take their time on the line (e.g. 9600)
  --silent-from N     the device dies at its Nth answer byte (0-based)
  --drop READ:OFFSET  in page read number READ (0-based) the byte at OFFSET is not sent
  --corrupt READ:OFFSET  in page read number READ the byte at OFFSET comes with a bit flipped
  --flip OFFSET[:TIMES]  a read-back after a write flips the byte at OFFSET (TIMES: -1 all)
  --noisy OFFSET      in every page read the byte at OFFSET comes changed, differently each time
  --extra N           one byte more after the Nth answer byte
  --stuck ADDR        the flash cell at ADDR keeps its value
  --spin-after MS     a paced device polls without sleeping for MS after a byte moved
  --replay FILE       answer as the device in the trace FILE (plenk-update --trace) did,
                      byte for byte and with its delays; says on standard error (and in
                      --report) where the program departs from the trace; --save writes
                      the flash as the trace shows it; ends by itself, its report written,
                      once the trace has ended and the program has closed the terminal
  --events FILE       append a line to FILE as each command is served ("read 3": the
                      device's third page read) and when the device falls silent ("silent"),
                      so that a test can wait for the run to reach a point
  --each-open         answer the entry afresh at every opening of the terminal and drop
                      what the last program left unread (for a network serial server such
                      as ser2net in front: it reads every byte while it has the terminal)

A bench (a station's port, for plenk-update station): the terminal starts with no board on
it; nothing answers until one is put on. Each board is a new device (blank, or --board-flash),
with --pace and the faults above; --events says "board on K" and "board off K writes W".
  --bench             a bench: SIGUSR1 puts a board on, SIGUSR2 takes it off
  --bench-schedule ON:OFF[:N]  a bench whose boards come by themselves: each stays ON
                      seconds, then the terminal has none for OFF seconds (N boards)
  --board-flash FILE  each board's flash as it is put on (8192 raw bytes; default blank)
  --board-save DIR    each board's flash into DIR/board-K.bin as it is taken off
  --board-stuck K:ADDR  board K's flash cell at ADDR keeps its value (a board that fails)
  --node-with-board   --link PATH exists only while a board is on (a USB adapter on the
                      board itself)
)";

bool SaveFlash(const std::array<std::uint8_t, plenk::SimFlashSize>& flash,
               const std::string& path) {
  if (path.empty()) return true;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(flash.data()), flash.size());
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

unsigned long Number(const std::string& text) { return std::stoul(text, nullptr, 0); }

// What a file named in the options holds is wrong, not the options.
struct FileProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// The device plenk-devsim serves: the simulated one, or one that replays a trace.
class Served {
 public:
  explicit Served(plenk::SimDevice& device) : device_(device) {}
  void Replay(plenk::Trace trace) { replay_.emplace(std::move(trace)); }
  bool Replaying() const { return replay_.has_value(); }

  void Receive(std::uint8_t b, double now) {
    if (!replay_) return device_.Receive(b, now);
    const bool before = replay_->Departed().has_value();
    replay_->Receive(b, now);
    if (!before && replay_->Departed())
      std::cerr << "plenk-devsim: " << replay_->Departed()->Text() << std::endl;
  }
  bool HasOutput() const { return replay_ ? replay_->HasOutput() : device_.HasOutput(); }
  double NextOutputAt() const { return replay_ ? replay_->NextOutputAt() : device_.NextOutputAt(); }
  // The next byte for the terminal; none where the trace holds what a terminal cannot show
  // (a port that failed, a stop the traced run was asked for), which is said instead.
  std::optional<std::uint8_t> TakeOutput() {
    if (!replay_) return device_.TakeOutput();
    const plenk::ReplayDevice::Output out = replay_->TakeOutput();
    using Kind = plenk::ReplayDevice::Output::Kind;
    if (out.kind == Kind::Byte) return out.byte;
    if (out.kind == Kind::Gone) {
      std::cerr << "plenk-devsim: here the traced port failed: " << out.why
                << "; the terminal goes away, as the device did" << std::endl;
      gone_ = true;
    } else
      std::cerr << "plenk-devsim: here the traced run was asked to stop (signal " << out.signal
                << ")" << std::endl;
    return std::nullopt;
  }
  void Connected(double now, bool eachOpen) {
    if (replay_) {
      std::string why;
      if (!replay_->Opened(now, &why))
        std::cerr << "plenk-devsim: the traced port did not open here: " << why << std::endl;
    } else if (eachOpen) {
      device_.AnswerNewHost(now);
    } else {
      device_.AnswerEntry(now);
    }
  }
  // The program let go of the terminal; true when what it left unread there is stale.
  bool Disconnected() { return !replay_ && device_.HostLeft(); }
  // A replay whose trace has ended serves nothing more.
  bool Ended() const { return replay_ && replay_->Ended(); }
  std::array<std::uint8_t, plenk::SimFlashSize> Flash() const {
    return replay_ ? replay_->Flash() : device_.Flash();
  }
  const std::optional<plenk::ReplayDevice>& Replayed() const { return replay_; }
  // The traced port failed here: the terminal is closed, so the program's port fails too.
  bool Gone() const { return gone_; }

 private:
  bool gone_ = false;
  plenk::SimDevice& device_;
  std::optional<plenk::ReplayDevice> replay_;
};

int main(int argc, char** argv) {
  // A stop ends a long trace's reading, and a write to a terminal nobody reads: the call is
  // cut short rather than restarted.
  struct sigaction stop {};
  stop.sa_handler = OnSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction boardOn {}, boardOff {};
  boardOn.sa_handler = OnBoardOn;
  boardOff.sa_handler = OnBoardOff;
  sigemptyset(&boardOn.sa_mask);
  sigemptyset(&boardOff.sa_mask);
  sigaction(SIGUSR1, &boardOn, nullptr);
  sigaction(SIGUSR2, &boardOff, nullptr);
  plenk::SimDevice device;
  plenk::DevsimBench bench;
  Served served(device);
  std::string savePath, linkPath, reportPath, eventsPath;
  double spinAfterMs = 0;
  bool eachOpen = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--flash") {
        std::ifstream f(value(), std::ios::binary);
        if (!f) throw FileProblem("cannot read the flash file");
        f.read(reinterpret_cast<char*>(device.Flash().data()), device.Flash().size());
      } else if (a == "--save") {
        savePath = value();
      } else if (a == "--fill") {
        device.Flash().fill(static_cast<std::uint8_t>(std::stoul(value(), nullptr, 16)));
      } else if (a == "--report") {
        reportPath = value();
      } else if (a == "--link") {
        linkPath = value();
      } else if (a == "--pace") {
        device.SetByteMs(10000.0 / static_cast<double>(Number(value())));
      } else if (a == "--silent-from") {
        device.Faults().silentFromAnswer = Number(value());
      } else if (a == "--drop" || a == "--corrupt") {
        const std::string v = value();
        const auto colon = v.find(':');
        if (colon == std::string::npos) throw std::invalid_argument(a + " READ:OFFSET");
        const plenk::SimFaults::Drop where{static_cast<unsigned>(Number(v.substr(0, colon))),
                                           static_cast<unsigned>(Number(v.substr(colon + 1)))};
        (a == "--drop" ? device.Faults().drops : device.Faults().corruptions).push_back(where);
      } else if (a == "--flip") {
        const std::string v = value();
        const auto colon = v.find(':');
        plenk::SimFaults::Flip flip{static_cast<unsigned>(Number(v.substr(0, colon))), 1};
        if (colon != std::string::npos) flip.times = std::stoi(v.substr(colon + 1));
        device.Faults().flipReadBack = flip;
      } else if (a == "--noisy") {
        device.Faults().noisyOffset = static_cast<unsigned>(Number(value()));
      } else if (a == "--extra") {
        device.Faults().extraAfterAnswer.push_back(Number(value()));
      } else if (a == "--stuck") {
        device.Faults().stuckCells.push_back(static_cast<std::uint16_t>(Number(value())));
      } else if (a == "--spin-after") {
        spinAfterMs = std::stod(value());
      } else if (a == "--replay") {
        const std::string path = value();
        std::string why;
        auto trace = plenk::ReadTraceFile(path, &why, [] { return stopRequested != 0; });
        if (!trace) throw FileProblem("cannot replay " + path + ": " + why);
        served.Replay(std::move(*trace));
      } else if (a == "--events") {
        eventsPath = value();
      } else if (a == "--each-open") {
        eachOpen = true;
      } else if (bench.Option(a, value)) {
      } else if (a == "--help" || a == "-h") {
        std::cout << Usage;
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
  } catch (const FileProblem& e) {
    // The options were right: only the file is wrong.
    std::cerr << "plenk-devsim: " << e.what() << "\n";
    return 65;
  } catch (const std::exception& e) {
    std::cerr << "plenk-devsim: " << e.what() << "\n" << Usage;
    return 64;
  }

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("plenk-devsim: pseudo-terminal");
    return 1;
  }
  const char* slave = ptsname(master);
  // Raw from the start, so nothing is echoed back before the program configures its side.
  termios tio{};
  if (tcgetattr(master, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
  }
  if (!linkPath.empty()) {
    unlink(linkPath.c_str());
    if (symlink(slave, linkPath.c_str()) != 0) std::perror("plenk-devsim: --link");
  }
  std::cout << slave << std::endl;

  plenk::LowerTimerSlack();
  signal(SIGPIPE, SIG_IGN);

  device.SetAnswerEntryAfterLeave(true);
  // A bench's boards are each this device as the options made it.
  const plenk::SimDevice model = device;
  std::optional<std::array<std::uint8_t, plenk::SimFlashSize>> boardImage;
  if (!bench.boardFlash.empty()) {
    std::ifstream f(bench.boardFlash, std::ios::binary);
    boardImage.emplace();
    boardImage->fill(0xFF);
    if (!f || !f.read(reinterpret_cast<char*>(boardImage->data()), boardImage->size())) {
      std::cerr << "plenk-devsim: cannot read 8192 bytes of the board's flash "
                << bench.boardFlash << "\n";
      return 65;
    }
  }
  if (bench.on && bench.nodeWithBoard && !linkPath.empty()) unlink(linkPath.c_str());
  plenk::RealSimTime time;
  bool connected = false;
  const bool paced = device.ByteMs() > 0;
  double lastActivity = -1e9;
  std::uint64_t writes = device.Served(plenk::SimCommand::Kind::Write);
  std::ofstream events;
  if (!eventsPath.empty()) events.open(eventsPath, std::ios::app);
  std::array<std::uint64_t, 4> noted{};
  bool saidSilent = false;
  auto noteEvents = [&] {
    if (!events.is_open()) return;
    static const char* const names[] = {"enter", "write", "read", "leave"};
    for (int k = 0; k < 4; ++k) {
      const auto n = device.Served(static_cast<plenk::SimCommand::Kind>(k));
      for (; noted[k] < n; ++noted[k])
        events << names[k] << " " << noted[k] + 1 << std::endl;
    }
    if (device.Silent() && !saidSilent) {
      saidSilent = true;
      events << "silent" << std::endl;
    }
  };
  sig_atomic_t seenOn = 0, seenOff = 0;
  if (bench.onSeconds > 0) bench.nextAt = time.NowMs();
  // Puts a board on (true) or takes the one on off.
  auto boardChange = [&](bool on) {
    if (on == (bench.board != 0)) return;
    if (on) {
      bench.PutOn(device, model, boardImage);
      if (bench.nodeWithBoard && !linkPath.empty() && symlink(slave, linkPath.c_str()) != 0)
        std::perror("plenk-devsim: --link");
      if (events.is_open()) events << "board on " << bench.board << std::endl;
      // A program that has the terminal open meanwhile is answering its entry.
      if (connected) served.Connected(time.NowMs(), eachOpen);
    } else {
      using K = plenk::SimCommand::Kind;
      if (events.is_open())
        events << "board off " << bench.board << " writes " << device.Served(K::Write)
               << " leaves " << device.Served(K::Leave) << std::endl;
      if (!bench.saveDir.empty())
        SaveFlash(device.Flash(), bench.saveDir + "/board-" + std::to_string(bench.board) + ".bin");
      if (bench.nodeWithBoard && !linkPath.empty()) unlink(linkPath.c_str());
      bench.board = 0;
      device = model;
      // What the board said and nobody read went with it.
      tcflush(master, TCIOFLUSH);
      const int fd = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        tcflush(fd, TCIFLUSH);
        close(fd);
      }
    }
    noted = {};
    saidSilent = false;
    writes = device.Served(plenk::SimCommand::Kind::Write);
  };
  // What was served is saved, then said: a write said served is on disk.
  auto settle = [&] {
    const std::uint64_t nowWrites = device.Served(plenk::SimCommand::Kind::Write);
    if (nowWrites != writes) {
      writes = nowWrites;
      SaveFlash(device.Flash(), savePath);
      device.ClearCommands();  // nobody reads them here; keep memory flat
    }
    noteEvents();
  };
  while (!stopRequested && !served.Gone()) {
    if (bench.on) {
      if (boardsPutOn != seenOn) {
        seenOn = boardsPutOn;
        boardChange(true);
      }
      if (boardsTakenOff != seenOff) {
        seenOff = boardsTakenOff;
        boardChange(false);
      }
      if (bench.nextAt >= 0 && time.NowMs() >= bench.nextAt) {
        const bool put = bench.board == 0;
        if (put && bench.scheduled > 0 && bench.boards >= bench.scheduled) {
          bench.nextAt = -1;
        } else {
          boardChange(put);
          bench.nextAt = time.NowMs() + 1000 * (put ? bench.onSeconds : bench.offSeconds);
        }
      }
    }
    const bool noBoard = bench.on && bench.board == 0;
    // Wake exactly when the next answer byte is due, and take the program's bytes the moment
    // they come (ppoll wakes for them). The sleep ends the spin margin before the answer is
    // due and the rest is polled without sleeping, as the program's own waits do; with
    // --spin-after the loop also polls without sleeping for that long after a byte moved.
    const double marginMs = std::chrono::duration<double, std::milli>(plenk::SpinMargin()).count();
    double waitMs = connected ? 50.0 : 5.0;
    if (connected && served.HasOutput())
      waitMs = std::max(0.0, served.NextOutputAt() - time.NowMs() - marginMs);
    if (paced && time.NowMs() - lastActivity < spinAfterMs) waitMs = 0;
    if (bench.nextAt >= 0) waitMs = std::max(0.0, std::min(waitMs, bench.nextAt - time.NowMs()));
    const timespec timeout{static_cast<time_t>(waitMs / 1000),
                           static_cast<long>(std::fmod(waitMs, 1000.0) * 1e6)};
    pollfd p{master, POLLIN, 0};
    const auto wake = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double, std::milli>(waitMs));
    const int ready = ppoll(&p, 1, &timeout, nullptr);
    if (ready < 0) continue;
    if (ready == 0 && waitMs > 0)
      plenk::NoteSleepOvershoot(std::chrono::steady_clock::now() - wake);
    // Bytes the program wrote just before it closed the terminal still count: a leave
    // command is often the last thing it says.
    if (p.revents & POLLIN) {
      std::uint8_t buffer[256];
      const ssize_t got = read(master, buffer, sizeof buffer);
      // With no board on the bench, nothing hears the bytes.
      for (ssize_t i = 0; i < got && !noBoard; ++i) served.Receive(buffer[i], time.NowMs());
      if (got > 0) lastActivity = time.NowMs();
    }
    if (p.revents & POLLHUP) {
      // The program's last bytes (its leave command, often) came with its close: what they
      // did is said before anything else happens.
      settle();
      // No program has the terminal open. Sleep a little: POLLHUP does not wait.
      const bool stale = connected && served.Disconnected();
      if (connected && (eachOpen || stale)) {
        // Bytes written as the server let go would wait in the terminal for the next one.
        const int fd = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          tcflush(fd, TCIFLUSH);
          close(fd);
        }
      }
      connected = false;
      // The traced run is over: the report is due, nobody needs to stop plenk-devsim for it.
      if (served.Ended()) break;
      usleep(2000);
      continue;
    }
    if (!connected) {
      connected = true;
      // A program has opened the terminal and will play the entry sequence, which cannot
      // be seen here. Answer it now, unless the last answer may still be waiting unread.
      if (!noBoard) served.Connected(time.NowMs(), eachOpen);
    }
    while (served.HasOutput() && served.NextOutputAt() <= time.NowMs()) {
      const std::optional<std::uint8_t> b = served.TakeOutput();
      if (b && write(master, &*b, 1) != 1) break;
      lastActivity = time.NowMs();
    }
    settle();
  }
  // Bytes already written to the terminal when the stop came are the device's to serve: a
  // leave command is often the last thing a program says before it is stopped.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    std::uint8_t buffer[256];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) served.Receive(buffer[i], time.NowMs());
  }
  SaveFlash(served.Flash(), savePath);
  if (served.Replaying()) {
    const plenk::ReplayDevice& replay = *served.Replayed();
    std::ofstream report(reportPath.empty() ? "/dev/null" : reportPath);
    report << "bytes matched " << replay.BytesMatched() << "\nfinished "
           << (replay.Finished() ? "yes" : "no") << "\n";
    if (replay.Departed()) report << "departed " << replay.Departed()->Text() << "\n";
  } else if (!reportPath.empty()) {
    using K = plenk::SimCommand::Kind;
    std::ofstream(reportPath) << "entries " << device.Served(K::Enter) << "\nreads "
                              << device.Served(K::Read) << "\nwrites " << device.Served(K::Write)
                              << "\nleaves " << device.Served(K::Leave) << "\nstray "
                              << device.StrayBytes() << "\nsilent "
                              << (device.Silent() ? "yes" : "no") << "\nlast received "
                              << device.LastReceived() << "\n";
  }
  if (!linkPath.empty()) unlink(linkPath.c_str());
  return 0;
}
