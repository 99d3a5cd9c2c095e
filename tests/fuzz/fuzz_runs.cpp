// The fuzzed bytes as a HEX file, flashed and then verified against a fresh simulated device
// on virtual time, optionally with one scripted device fault. After each run the promises
// are checked against HexModel.h and against the device's flash, byte for byte.
//
// Input: an optional first line "!LETTERS n1 n2 n3" sets up the device. A fault letter picks
// its one fault: s silence from answer n1; d drop byte n2 of page read n1; k corrupt byte n2
// of page read n1; f flip read-back byte n1, n2 times (0: every time) with mask n3; x extra
// byte after answer n1; c stuck cell at n1. 'e' starts the flash erased (FF) instead of
// a*7+3; 'r' repairs the file's counts and checksums (RepairRecords.h). Answers and page
// reads count over the device's life, the flash's and then the verify's. The rest of the
// input is the HEX file.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "PlenkUpdateU/MemoLog.h"
#include "shell/PortSetup.h"
#include "PlenkUpdateU/TransferLog.h"
#include "image/DeviceImage.h"
#include "image/HexFile.h"
#include "procedures/Procedures.h"
#include "protocol/Bootloader.h"
#include "sim/SimDevice.h"
#include "sim/SimPort.h"
#include "sim/VirtualClock.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/HexModel.h"
#include "tests/fuzz/MemFile.h"
#include "tests/fuzz/RepairRecords.h"

namespace plenk::fuzz {
namespace {

enum class Fault { None, Silence, Drop, Corrupt, Flip, Extra, Stuck };

struct Setup {
  Fault fault = Fault::None;
  bool erased = false;
  std::array<std::uint64_t, 3> n{};
  std::string hex;
};

Setup ParseSetup(std::string_view input) {
  Setup setup;
  setup.hex = input;
  if (input.empty() || input[0] != '!') return setup;
  const std::size_t lineEnd = input.find('\n');
  const std::string_view header = input.substr(0, lineEnd);
  setup.hex = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
  // Letters up to the first number: the last fault letter wins; 'e' and 'r' are options.
  static constexpr std::string_view Letters = "sdkfxc";
  static constexpr Fault Kinds[] = {Fault::Silence, Fault::Drop,  Fault::Corrupt,
                                    Fault::Flip,    Fault::Extra, Fault::Stuck};
  bool repair = false;
  std::size_t i = 1;
  for (; i < header.size() && !(header[i] >= '0' && header[i] <= '9'); ++i) {
    const std::size_t kind = Letters.find(header[i]);
    if (kind != std::string_view::npos) setup.fault = Kinds[kind];
    setup.erased = setup.erased || header[i] == 'e';
    repair = repair || header[i] == 'r';
  }
  for (auto& number : setup.n) {
    while (i < header.size() && header[i] == ' ') ++i;
    // Nine digits at most, so that the number never overflows.
    for (int digits = 0; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i)
      if (digits++ < 9) number = number * 10 + static_cast<unsigned>(header[i] - '0');
  }
  if (repair) RepairRecords(setup.hex);
  return setup;
}

void ApplyFault(const Setup& s, SimFaults& faults) {
  switch (s.fault) {
    case Fault::None:
      break;
    case Fault::Silence:
      faults.silentFromAnswer = s.n[0];
      break;
    case Fault::Drop:
      faults.drops.push_back({static_cast<unsigned>(s.n[0]), static_cast<unsigned>(s.n[1] % 65)});
      break;
    case Fault::Corrupt:
      faults.corruptions.push_back(
          {static_cast<unsigned>(s.n[0]), static_cast<unsigned>(s.n[1] % 65)});
      break;
    case Fault::Flip:
      faults.flipReadBack = SimFaults::Flip{static_cast<unsigned>(s.n[0] % 64),
                                            s.n[1] == 0 ? -1 : static_cast<int>(s.n[1]),
                                            static_cast<std::uint8_t>(s.n[2] % 255 + 1)};
      break;
    case Fault::Extra:
      faults.extraAfterAnswer.push_back(s.n[0]);
      break;
    case Fault::Stuck:
      faults.stuckCells.push_back(static_cast<std::uint16_t>(s.n[0] % SimFlashSize));
      break;
  }
}

// What the host put on the line, taken apart into commands.
struct HostCommands {
  unsigned reads = 0;
  unsigned writes = 0;
  unsigned leaves = 0;
  bool leaveLast = false;
  unsigned highestWrite = 0;
};

HostCommands ParseSent(const std::vector<SimPort::Sent>& sent) {
  HostCommands c;
  std::size_t i = 0;
  while (i < sent.size()) {
    const std::uint8_t command = sent[i].byte;
    c.leaveLast = command == CmdLeave;
    if (command == CmdLeave) {
      ++c.leaves;
      i += 1;
      continue;
    }
    FUZZ_CHECK(command == CmdWritePage || command == CmdReadPage);  // nothing else is sent
    FUZZ_CHECK(i + 2 < sent.size());
    const unsigned address = sent[i + 1].byte << 8 | sent[i + 2].byte;
    if (command == CmdReadPage) {
      ++c.reads;
      i += 3;
    } else {
      ++c.writes;
      c.highestWrite = std::max(c.highestWrite, address);
      FUZZ_CHECK(i + 3 + PageSize <= sent.size());  // a page goes out whole
      i += 3 + PageSize;
    }
  }
  return c;
}

// The longest a run may take: every read of a byte waits out its time-out.
double TimeBound(const HostCommands& c) {
  const double read = 1.0 + RunTimeoutConstant;
  const double entry = EntryRtsLowMs + EntryBreakHeldMs + EntrySettleMs + read;
  const double pageRead = (PageSize + 1) * read + AfterPageCommandMs;
  const double pageWrite = (PageSize + 1) * read + WriteAfterAddressMs + WriteAfterDataMs +
                           WriteSleepMs + AfterPageCommandMs;
  return entry + c.reads * pageRead + c.writes * pageWrite + 1e-6;
}

using Flash = std::array<std::uint8_t, SimFlashSize>;

// The last page the tool can hold in its arrays ends here; a verify cannot read beyond it.
constexpr unsigned ReadableEnd = 8000;

struct Rig {
  VirtualClock clock;
  SimDevice device;
  SimPort port{device, clock};
  DeviceImage image;
  Bootloader boot{port, clock, image};
  TextLog text{InitialLog()};
  MemoLog log{text};

  // The window's log before its first run: a title and room for the status line.
  static std::string InitialLog() {
    std::string t = "Download ...";
    for (int i = 0; i < 148; ++i) t += "\r\n";
    return t;
  }
};

// A page read the device served: a read-back follows the write of its own page. data is
// what the device held, before any fault on the line.
struct ReadServed {
  std::uint16_t address;
  bool readBack;
  std::array<std::uint8_t, PageSize> data;
};

struct RunFacts {
  RunResult result;
  HostCommands host;
  Flash before;
  bool chosen = false;
  std::vector<ReadServed> reads;
};

RunFacts Run(Rig& rig, bool flash, const std::string& name) {
  rig.device.ClearCommands();
  rig.port.ClearRecords();
  RunFacts facts;
  facts.before = rig.device.Flash();
  const double start = rig.clock.NowMs();
  const FileChooser choose = [&](const std::string&) {
    facts.chosen = true;
    return name;
  };
  facts.result = flash ? RunFlash(rig.boot, rig.image, rig.log, choose)
                       : RunVerify(rig.boot, rig.image, rig.log, choose);
  facts.host = ParseSent(rig.port.SentBytes());
  const SimCommand* previous = nullptr;
  for (const auto& c : rig.device.Commands()) {
    if (c.kind == SimCommand::Kind::Read) {
      const bool readBack =
          previous && previous->kind == SimCommand::Kind::Write && previous->address == c.address;
      facts.reads.push_back({c.address, readBack, c.data});
    }
    previous = &c;
  }
  const double elapsed = rig.clock.NowMs() - start;
  FUZZ_CHECK(elapsed <= TimeBound(facts.host));

  const std::string& okText = flash ? FlashOkText : VerifyOkText;
  const std::string& errorText = flash ? FlashErrorText : VerifyErrorText;
  switch (facts.result) {
    case RunResult::BootError:
      // Nothing happens after a failed entry, not even the leave command.
      FUZZ_CHECK(rig.port.SentBytes().empty());
      FUZZ_CHECK(!facts.chosen);
      FUZZ_CHECK(rig.text.GetLine(1) == BootErrorText);
      break;
    case RunResult::NoFile:
      FUZZ_CHECK(false);
      break;  // the file always opens
    case RunResult::Interrupted:
      FUZZ_CHECK(false);
      break;  // nothing asks these runs to stop
    case RunResult::Ok:
      FUZZ_CHECK(rig.text.GetLine(rig.log.RowIndex()) == okText);
      break;
    case RunResult::Failed:
    case RunResult::Damaged:
      // A run that ended before the file was asked for has only the status line to say so.
      FUZZ_CHECK(rig.text.GetLine(facts.chosen ? rig.log.RowIndex() : 1) == errorText);
      break;
  }
  if (facts.result != RunResult::BootError) {
    // After a successful entry the file is asked for once page 0 is read, unless that read
    // brought nothing at all: a device fallen silent ends the run there.
    FUZZ_CHECK(facts.chosen || (rig.device.Faults().silentFromAnswer.has_value() &&
                                facts.result == RunResult::Failed && facts.host.writes == 0));
    // After a successful entry the device is always released, as the last command.
    FUZZ_CHECK(facts.host.leaves == 1 && facts.host.leaveLast);
  }

  // No write ever reaches the boot area, and the boot area keeps its bytes.
  if (facts.host.writes > 0) FUZZ_CHECK(facts.host.highestWrite < BootAreaStart);
  for (const auto& c : rig.device.Commands())
    FUZZ_CHECK(c.kind != SimCommand::Kind::Write || c.address < BootAreaStart);
  for (unsigned a = BootAreaStart; a < SimFlashSize; ++a)
    FUZZ_CHECK(rig.device.Flash()[a] == facts.before[a]);
  return facts;
}

}  // namespace
}  // namespace plenk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plenk;
  using namespace plenk::fuzz;
  static MemFile memFile;
  const Setup setup = ParseSetup(std::string_view(reinterpret_cast<const char*>(data), size));
  memFile.WriteOrDie(setup.hex.data(), setup.hex.size());
  const ModelFile model = ModelHex(setup.hex);
  const bool refused = CheckHexFile(memFile.Name()).has_value();
  FUZZ_CHECK(refused == (model.refusal != Refusal::None));

  // The file's bytes: later records override earlier ones at the same address.
  std::map<unsigned, std::uint8_t> fileBytes;
  for (const auto& b : model.bytes) fileBytes[b.address] = b.value;
  Rig rig;
  OpenAndSetUp(rig.port, rig.clock, "COM1:9600,N,8,1");
  for (unsigned a = 0; a < SimFlashSize; ++a)
    rig.device.Flash()[a] = setup.erased ? 0xFF : static_cast<std::uint8_t>(a * 7 + 3);
  ApplyFault(setup, rig.device.Faults());
  const bool faulty = setup.fault != Fault::None;

  // The flash.
  const RunFacts flash = Run(rig, true, memFile.Name());
  const Flash& after = rig.device.Flash();
  // The protocol carries no checksum the host looks at, so a byte corrupted in a page read
  // cannot be told from the device's own. In a read before writing it is written back and
  // reads back the same: a byte the file does not set (file bytes written on an earlier
  // visit to the page are laid over the read again). In a verify it is
  // compared as if it were the device's. That one address, holding the corrupted value, is
  // the only exception to the checks below, and only when the corrupted read was such a read.
  std::optional<unsigned> unseenInFlash, unseenInVerify;
  std::uint8_t unseenValue = 0;
  const unsigned corruptRead = static_cast<unsigned>(setup.n[0]);
  const unsigned corruptOffset = static_cast<unsigned>(setup.n[1] % 65);
  const bool corrupts = setup.fault == Fault::Corrupt && corruptOffset < PageSize;
  if (corrupts && corruptRead < flash.reads.size() && !flash.reads[corruptRead].readBack) {
    unseenInFlash = flash.reads[corruptRead].address + corruptOffset;
    unseenValue = flash.reads[corruptRead].data[corruptOffset] ^ 0x01;
  }
  auto unseen = [&](unsigned a) { return unseenInFlash == a && after[a] == unseenValue; };
  auto kept = [&](unsigned a) { return after[a] == flash.before[a] || unseen(a); };
  // A device fallen silent in its first page read ends the run before the file is looked at.
  const auto silentFirst = [&](const RunFacts& f) {
    return setup.fault == Fault::Silence && !f.chosen && f.result == RunResult::Failed;
  };
  if (refused) {
    FUZZ_CHECK(flash.result == RunResult::Damaged || flash.result == RunResult::BootError ||
               silentFirst(flash));
    FUZZ_CHECK(flash.host.writes == 0);
  } else {
    FUZZ_CHECK(flash.result != RunResult::Damaged);
  }
  if (flash.result == RunResult::BootError) FUZZ_CHECK(setup.fault == Fault::Silence);
  if (flash.result == RunResult::Damaged) FUZZ_CHECK(refused);
  if (!faulty && !refused) {
    // Bytes the device cannot take are skipped wherever they stand; the rest all go in.
    FUZZ_CHECK(flash.result == RunResult::Ok);
  }
  // After an OK flash the device holds every byte of the file below the boot area.
  if (flash.result == RunResult::Ok) {
    for (const auto& [address, value] : fileBytes)
      if (address < BootAreaStart) FUZZ_CHECK(after[address] == value);
  }
  // A page is written only for a byte of the file in it: page 0 is never rewritten for nothing.
  for (const auto& c : rig.device.Commands()) {
    if (c.kind != SimCommand::Kind::Write) continue;
    const auto inPage = fileBytes.lower_bound(c.address);
    FUZZ_CHECK(inPage != fileBytes.end() && inPage->first < c.address + PageSize);
  }
  // Bytes the file does not set keep their values, whatever the result.
  for (unsigned a = 0; a < SimFlashSize; ++a)
    if (!fileBytes.count(a)) FUZZ_CHECK(kept(a));
  // Each byte of the file moves the run to one page at most: one read before writing for it
  // (and for the first page), then at most PageAttempts writes, each with its read-back.
  const unsigned loads = 1 + static_cast<unsigned>(model.bytes.size());
  FUZZ_CHECK(flash.host.writes <= PageAttempts * loads);
  FUZZ_CHECK(flash.host.reads <= loads + flash.host.writes);
  if (flash.result != RunResult::BootError && setup.fault != Fault::Silence)
    FUZZ_CHECK(!rig.device.InBootloader());

  // The verify of the same file, right after.
  const RunFacts verify = Run(rig, false, memFile.Name());
  FUZZ_CHECK(verify.host.writes == 0);
  FUZZ_CHECK(rig.device.Flash() == verify.before);
  if (refused)
    FUZZ_CHECK(verify.result == RunResult::Damaged || verify.result == RunResult::BootError ||
               silentFirst(verify));
  if (verify.result == RunResult::BootError)
    FUZZ_CHECK(setup.fault == Fault::Silence || setup.fault == Fault::Extra);
  if (verify.result == RunResult::Damaged) FUZZ_CHECK(refused);
  FUZZ_CHECK(verify.host.reads <= 1 + model.bytes.size());
  if (corrupts && corruptRead >= flash.reads.size() &&
      corruptRead - flash.reads.size() < verify.reads.size())
    unseenInVerify = verify.reads[corruptRead - flash.reads.size()].address + corruptOffset;
  // Every byte of the file is compared where it stands in the file; bytes from ReadableEnd on
  // always differ.
  bool deviceMatches = true;
  bool matchesAsRead = true;  // the same, with the corrupted byte the verify was given
  bool conflicting = false;
  for (const auto& b : model.bytes) {
    const bool readable = b.address < ReadableEnd;
    const std::uint8_t held = readable ? after[b.address] : 0;
    const std::uint8_t seen = unseenInVerify == b.address ? held ^ 0x01 : held;
    deviceMatches = deviceMatches && readable && held == b.value;
    matchesAsRead = matchesAsRead && readable && (held == b.value || seen == b.value);
    conflicting = conflicting || fileBytes.at(b.address) != b.value;
  }
  if (!faulty && !refused)
    FUZZ_CHECK(verify.result == (deviceMatches ? RunResult::Ok : RunResult::Failed));
  if (!faulty && flash.result == RunResult::Ok && !conflicting) {
    const bool bootAreaBytes =
        std::any_of(model.bytes.begin(), model.bytes.end(),
                    [](const ModelByte& b) { return b.address >= BootAreaStart; });
    // The boot area is never written, so only a file that stays below it must verify.
    if (!bootAreaBytes) FUZZ_CHECK(verify.result == RunResult::Ok);
  }
  // "Verify OK" only when the device holds every byte of the file.
  if (verify.result == RunResult::Ok) FUZZ_CHECK(unseenInVerify ? matchesAsRead : deviceMatches);
  if (verify.result != RunResult::BootError && setup.fault != Fault::Silence)
    FUZZ_CHECK(!rig.device.InBootloader());
  return 0;
}
