#pragma once
// The tool's picture of the device's program flash, organised in 64-byte pages.

#include <array>
#include <cstddef>
#include <cstdint>

namespace plenk {

constexpr unsigned PageSize = 64;
// The boot loader's own area begins here; the flash procedure never writes it.
constexpr unsigned BootAreaStart = 7936;
// 125 whole pages (the application area and the boot area's first page) and 4 bytes more.
constexpr std::size_t ImageSize = 8004;

constexpr unsigned PageBase(unsigned address) { return address & ~(PageSize - 1u); }
constexpr unsigned PageEnd(unsigned address) { return PageBase(address) + PageSize - 1u; }
// A page command touches base..base+63, so only pages up to BootAreaStart fit the arrays.
constexpr bool PageFitsImage(unsigned base) { return base + PageSize <= ImageSize; }

struct DeviceImage {
  // The page to be written (flash) or the file's bytes (verify), indexed by flash address.
  std::array<std::uint8_t, ImageSize> FlashImage{};
  // Pages as read back from the device.
  std::array<std::uint8_t, ImageSize> CheckBuffer{};
};

}  // namespace plenk
