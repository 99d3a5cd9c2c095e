#pragma once
// A unit's own number in its flash: where it lies, how its bytes are written, and the checks
// that keep it clear of the firmware's own bytes and of the boot loader's area.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/FileImage.h"

namespace plenk {

struct UnitSerialFormat {
  enum class Kind { Binary, Decimal } kind = Kind::Binary;
  unsigned size = 4;         // bytes in flash: 2, 4, 6, 8; dec:N: N
  bool littleEndian = true;  // binary only
  std::string name;          // as given: "u32le", "dec:8"

  // The largest value the bytes can hold. For the binary formats, one below the value whose
  // bytes are all 0xFF, which reads as erased flash.
  std::uint64_t Max() const;
};

// Bytes all 0xFF: erased flash, which holds no number.
bool UnitBytesErased(const std::vector<std::uint8_t>& bytes);

// "u16le" "u16be" "u32le" "u32be" "u48be" "u64le" "u64be" "dec:N" (N from 1 to 19).
std::optional<UnitSerialFormat> ParseUnitSerialFormat(const std::string& text);

// --serial POOL@ADDR:FORMAT, as given and as read.
struct UnitSerialPlace {
  std::string pool;
  std::uint32_t address = 0;
  UnitSerialFormat format;
  std::string text;  // as given

  std::uint32_t Last() const { return address + format.size - 1; }
};

// A pool's name: 1 to 64 letters, digits, '.', '_' or '-', beginning with a letter or digit.
// Empty when it may be used, else why not.
std::string UnitPoolNameProblem(const std::string& name);

// Reads POOL@ADDR:FORMAT; problem says why it cannot be read (a bad word: exit 64). Where the
// address lies is checked too: the value's bytes lie wholly below the boot loader's area.
std::optional<UnitSerialPlace> ParseUnitSerialPlace(const std::string& text, std::string* problem);

// A pool's value as given: decimal (no leading zero), 0x hexadecimal, or a MAC address
// (70:B3:D5:00:10:00, also with '-'). mac tells which form it had.
std::optional<std::uint64_t> ParseUnitValue(const std::string& text, bool* mac = nullptr);

// The value as its operator reads it: a MAC address for a pool given as one, else decimal.
std::string UnitValueText(std::uint64_t value, bool mac);

// The value's bytes in flash; nullopt when the format cannot hold it.
std::optional<std::vector<std::uint8_t>> EncodeUnitValue(std::uint64_t value,
                                                         const UnitSerialFormat& format);
// The value the bytes hold; nullopt for bytes that are no value of the format (a dec:N with a
// byte that is no digit, bytes all 0xFF).
std::optional<std::uint64_t> DecodeUnitValue(const std::vector<std::uint8_t>& bytes,
                                             const UnitSerialFormat& format);

// Why the number's bytes cannot lie where asked in this file: they overlap the file's own
// bytes ("the number's bytes 0x1EF0–0x1EF3 overlap the file's own bytes at 0x1EF2–0x1EF3").
// Empty when they can.
std::string UnitSerialOverlap(const FileImage& file, const UnitSerialPlace& place);

// The value's bytes laid into the image at their place (the format can hold it).
void LayUnitValue(FileImage& image, const UnitSerialPlace& place, std::uint64_t value);

}  // namespace plenk
