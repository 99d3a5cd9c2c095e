#pragma once
// A Plenk device with its boot loader, byte for byte: it watches the modem lines for the
// entry sequence, serves the write, read and leave commands, keeps what was written in an
// 8 KiB flash, protects its boot area, and can be told to misbehave in scripted ways.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace plenk {

constexpr std::size_t SimFlashSize = 8192;

struct SimFaults {
  // The device dies at its Nth answer byte (0-based, counted over its whole life): from
  // then on it sends nothing and serves nothing.
  std::optional<std::uint64_t> silentFromAnswer;
  // In the Nth page read it serves (0-based), the byte at offset (0..64) is not sent.
  struct Drop {
    unsigned read;
    unsigned offset;
  };
  std::vector<Drop> drops;
  // In the Nth page read it serves (0-based), the byte at offset is sent with its low bit
  // flipped: a byte corrupted on the line.
  std::vector<Drop> corruptions;
  // In a read of a page right after that page was written, the byte at offset is sent
  // XORed with mask; for the first `times` such reads (negative: every one).
  struct Flip {
    unsigned offset;
    int times;
    std::uint8_t mask = 0x01;
  };
  std::optional<Flip> flipReadBack;
  // In every page read the byte at this offset comes XORed with a value that changes from
  // read to read: a byte that never comes the same way twice.
  std::optional<unsigned> noisyOffset;
  // After its Nth answer byte the device sends one byte more.
  std::vector<std::uint64_t> extraAfterAnswer;
  // Flash cells that keep their value whatever is written to them.
  std::vector<std::uint16_t> stuckCells;
};

struct SimCommand {
  enum class Kind { Enter, Write, Read, Leave };
  Kind kind;
  std::uint16_t address = 0;
  std::array<std::uint8_t, 64> data{};  // the page sent, for writes
  double atMs = 0;                      // when the device received its last byte
};

class SimDevice {
 public:
  static constexpr std::uint8_t EntryAnswer = 0x69;
  static constexpr std::uint8_t WriteDoneAnswer = 0x2B;
  static constexpr std::uint8_t ExtraByte = 0x55;

  SimDevice();

  // Bytes on the line take this long each way (0: no pacing). 9600 baud 8N1: 10/9.6 ms.
  void SetByteMs(double ms) { byteMs_ = ms; }
  double ByteMs() const { return byteMs_; }
  SimFaults& Faults() { return faults_; }

  // The host's line states, changed at time atMs.
  void SetLines(bool rts, bool dtr, bool brk, double atMs);
  // A byte the host sent at sentAtMs; it reaches the device after its time on the line.
  void Receive(std::uint8_t b, double sentAtMs);
  // For a port that carries no modem lines: the device answers as if the entry sequence had
  // been played, unless its last entry answer may still be waiting unread (the host has
  // sent nothing since).
  void AnswerEntry(double atMs);
  // A new host has the line and nothing unread waits for it from the last one (a network
  // serial server in front of the terminal reads every byte): answers not yet sent are
  // dropped and the entry is answered afresh.
  void AnswerNewHost(double atMs);
  // The host let go of the line. After a run that ended with its leave command the answer to
  // the next entry waits already (SetAnswerEntryAfterLeave). A run cut off without it (killed
  // mid-page) left the device in its boot loader, maybe mid-command with answers unsent: the
  // next host's entry resets it, as its reset pulse does a real device, so those answers are
  // dropped and the next entry is answered afresh. True then: bytes the device sent that the
  // host never read are stale too.
  bool HostLeft();
  // After a leave command the device answers the next entry by itself (see AnswerEntry).
  void SetAnswerEntryAfterLeave(bool on) { answerAfterLeave_ = on; }

  // The next answer byte and when it has fully arrived at the host.
  bool HasOutput() const { return !output_.empty(); }
  double NextOutputAt() const { return output_.front().readyAt; }
  std::uint8_t TakeOutput();

  bool InBootloader() const { return inBoot_; }
  std::array<std::uint8_t, SimFlashSize>& Flash() { return flash_; }
  const std::array<std::uint8_t, SimFlashSize>& Flash() const { return flash_; }
  const std::vector<SimCommand>& Commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }
  // Commands served over the device's life, by kind; unlike Commands() never cleared.
  std::uint64_t Served(SimCommand::Kind kind) const { return served_[static_cast<int>(kind)]; }
  // Answer bytes sent over the device's whole life.
  std::uint64_t Answers() const { return answers_; }
  // Bytes received over the device's life that were no part of a command: sent outside the
  // boot loader, or where a command byte was due and none came. Text of the program's own
  // that strayed onto the line shows here.
  std::uint64_t StrayBytes() const { return strays_; }
  unsigned Count(SimCommand::Kind kind) const;
  // Whether the device has died (SimFaults::silentFromAnswer); a dead device still hears the
  // line: the last byte the host sent, -1 before the first.
  bool Silent() const { return dead_; }
  int LastReceived() const { return lastReceived_; }

 private:
  struct Pending {
    double readyAt;
    std::uint8_t byte;
  };
  enum class Entry { Idle, Armed, Raised };
  enum class Phase { Command, AddressHigh, AddressLow, Data };

  void Answer(std::uint8_t b, double readyAt);
  void Serve(std::uint8_t b, double atMs);
  void ServeRead(double atMs);
  void Program(double atMs);
  void Enter(double atMs);
  void Record(const SimCommand& command);

  std::array<std::uint8_t, SimFlashSize> flash_{};
  SimFaults faults_;
  double byteMs_ = 0;
  double hostLineFree_ = 0;    // when the host-to-device line is free again
  double deviceLineFree_ = 0;  // when the device-to-host line is free again
  std::deque<Pending> output_;
  std::uint64_t answers_ = 0;
  std::uint64_t strays_ = 0;
  bool dead_ = false;
  int lastReceived_ = -1;
  bool rts_ = false, dtr_ = false, brk_ = false;
  Entry entry_ = Entry::Idle;
  bool inBoot_ = false;
  bool entryAnswerWaiting_ = false;
  bool answerAfterLeave_ = false;
  bool leaveLast_ = false;  // the last byte served was a leave command
  Phase phase_ = Phase::Command;
  std::uint8_t command_ = 0;
  std::uint16_t address_ = 0;
  std::array<std::uint8_t, 64> page_{};
  unsigned received_ = 0;
  unsigned reads_ = 0;
  std::array<std::uint64_t, 4> served_{};
  int flipsDone_ = 0;
  std::optional<std::uint16_t> justWritten_;
  std::vector<SimCommand> commands_;
};

}  // namespace plenk
