#pragma once
// One page of a run, as its record keeps it.

#include <cstdint>

namespace plenk {

// One page a run touched: its address, how many write-and-read-backs (flash) or reads
// (verify) it took, and how it ended.
struct PageRow {
  std::uint16_t address = 0;
  std::uint8_t attempts = 0;
  char outcome = '?';  // page_outcome below
};

namespace page_outcome {
constexpr char Written = 'w';    // written and read back equal
constexpr char Unchanged = 'u';  // the device already held it (--skip-unchanged)
constexpr char Failed = 'f';     // never read back equal, or its own read was incomplete
constexpr char Matched = 'm';    // verify: every byte the file sets matched
constexpr char Differed = 'd';   // verify: at least one byte differed or did not come
}  // namespace page_outcome

}  // namespace plenk
