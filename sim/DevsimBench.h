#pragma once
// plenk-devsim as a bench (--bench): boards put on the terminal and taken off again, on a
// schedule or on a signal, each a blank device or one holding a given flash image, so that a
// station can run a shift without hardware. Only plenk-devsim includes it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/SimDevice.h"

namespace plenk {

struct DevsimBench {
  bool on = false;          // --bench was given
  std::string boardFlash;   // --board-flash FILE: each board's flash as it is put on
  std::string saveDir;      // --board-save DIR: each board's flash as it is taken off
  bool nodeWithBoard = false;  // --node-with-board: --link exists only while a board is on
  // --bench-schedule ON:OFF[:N]: each board stays ON seconds, then none for OFF seconds.
  double onSeconds = 0, offSeconds = 0;
  unsigned scheduled = 0;  // N; 0: as long as plenk-devsim runs
  std::map<unsigned, std::vector<std::uint16_t>> stuck;  // --board-stuck K:ADDR

  // The board now on the terminal: 0 for none, else its number from 1.
  unsigned board = 0;
  unsigned boards = 0;  // put on so far
  double nextAt = -1;   // the schedule's next change, in the device's milliseconds

  // Takes one of the bench's options at argv[i]; false when it is none of them.
  template <class Value>
  bool Option(const std::string& a, Value value) {
    if (a == "--bench") {
      on = true;
    } else if (a == "--board-flash") {
      boardFlash = value();
    } else if (a == "--board-save") {
      saveDir = value();
    } else if (a == "--node-with-board") {
      nodeWithBoard = true;
    } else if (a == "--bench-schedule") {
      const std::string v = value();
      const auto c1 = v.find(':');
      if (c1 == std::string::npos) throw std::invalid_argument("--bench-schedule ON:OFF[:N]");
      const auto c2 = v.find(':', c1 + 1);
      onSeconds = std::stod(v.substr(0, c1));
      offSeconds = std::stod(v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1));
      if (c2 != std::string::npos) scheduled = static_cast<unsigned>(std::stoul(v.substr(c2 + 1)));
      on = true;
    } else if (a == "--board-stuck") {
      const std::string v = value();
      const auto colon = v.find(':');
      if (colon == std::string::npos) throw std::invalid_argument("--board-stuck K:ADDR");
      stuck[static_cast<unsigned>(std::stoul(v.substr(0, colon)))].push_back(
          static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1), nullptr, 0)));
      on = true;
    } else {
      return false;
    }
    return true;
  }

  // A new board: the device as it would come from the line, fresh in every way but the
  // options that describe the device rather than one board (its pace, its faults).
  void PutOn(SimDevice& device, const SimDevice& model,
             const std::optional<std::array<std::uint8_t, SimFlashSize>>& image) {
    board = ++boards;
    device = model;
    if (image) device.Flash() = *image;
    if (const auto it = stuck.find(board); it != stuck.end())
      for (const auto a : it->second) device.Faults().stuckCells.push_back(a);
  }
};

}  // namespace plenk
