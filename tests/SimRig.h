#pragma once
// A simulated device on virtual time behind the port interface, with the boot-loader
// commands and a device image on top: the whole stack of a run, minus the real wire.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "shell/PortSetup.h"
#include "image/DeviceImage.h"
#include "protocol/Bootloader.h"
#include "sim/SimDevice.h"
#include "sim/SimPort.h"
#include "sim/VirtualClock.h"

namespace plenk::test {

struct SimRig {
  VirtualClock clock;
  SimDevice device;
  SimPort port{device, clock};
  DeviceImage image;
  Bootloader boot{port, clock, image};

  SimRig() {
    OpenAndSetUp(port, clock, "COM1:9600,N,8,1");
    port.ClearRecords();
  }

  std::vector<std::uint8_t> Sent() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& s : port.SentBytes()) bytes.push_back(s.byte);
    return bytes;
  }
};

// What the device was asked, one command with its page address each, in a form tests compare
// and print: {E, R(0), W(0), R(0), L}.
using Kind = SimCommand::Kind;

struct Cmd {
  Kind kind;
  std::uint16_t address;
  bool operator==(const Cmd&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Cmd& c) {
  const char* names[] = {"Enter", "Write", "Read", "Leave"};
  return os << names[static_cast<int>(c.kind)] << "@" << c.address;
}

constexpr Cmd E{Kind::Enter, 0}, L{Kind::Leave, 0};
constexpr Cmd W(std::uint16_t a) { return {Kind::Write, a}; }
constexpr Cmd R(std::uint16_t a) { return {Kind::Read, a}; }

inline std::vector<Cmd> CommandsOf(const SimDevice& device) {
  std::vector<Cmd> out;
  for (const auto& c : device.Commands()) out.push_back({c.kind, c.address});
  return out;
}

// A file in a folder of its own that goes away with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, const std::string& name = "image.hex") {
    static std::atomic<unsigned> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("plenk-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / name;
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path() const { return path_.string(); }
  std::string Dir() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// One Intel HEX record line (without its line end) with a correct checksum.
inline std::string Record(std::uint16_t address, const std::vector<std::uint8_t>& data,
                          std::uint8_t type = 0) {
  static const char* digits = "0123456789ABCDEF";
  std::string line = ":";
  unsigned sum = 0;
  auto put = [&](std::uint8_t b) {
    line += digits[b >> 4];
    line += digits[b & 15];
    sum += b;
  };
  put(static_cast<std::uint8_t>(data.size()));
  put(static_cast<std::uint8_t>(address >> 8));
  put(static_cast<std::uint8_t>(address & 0xFF));
  put(type);
  for (auto b : data) put(b);
  put(static_cast<std::uint8_t>(-sum & 0xFF));
  return line;
}

inline std::string EndRecord() { return ":00000001FF"; }

// count bytes starting at address, value = seed + offset, in records of `per` bytes.
inline std::string HexLines(std::uint16_t address, unsigned count, std::uint8_t seed = 0x10,
                            unsigned per = 16) {
  std::string text;
  for (unsigned done = 0; done < count; done += per) {
    std::vector<std::uint8_t> data;
    for (unsigned i = done; i < count && i < done + per; ++i)
      data.push_back(static_cast<std::uint8_t>(seed + i));
    text += Record(static_cast<std::uint16_t>(address + done), data) + "\r\n";
  }
  return text;
}

}  // namespace plenk::test
