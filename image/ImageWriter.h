#pragma once
// A stretch of the device's bytes as a file: Intel HEX, Motorola S-record or raw binary, the
// formats the readers take back.

#include <cstdint>
#include <string>
#include <vector>

#include "image/FileImage.h"

namespace plenk {

// The platform's own line end for text files.
#ifdef _WIN32
inline const std::string TextLineEnd = "\r\n";
#else
inline const std::string TextLineEnd = "\n";
#endif

// count bytes from bytes[0], which lie from address base on.
struct ImageStretch {
  const std::uint8_t* bytes;
  std::uint32_t base;
  std::uint32_t count;
};

// The stretches, in the order given. recordBytes data bytes a record (HEX, S-record). HEX:
// extended linear address records where the addresses need them, then the end record.
// S-record: an S0 header, S1 (S2 past 64 KiB) records, the S5 count, the S9 (S8) end.
// Binary: the bytes as they are, one stretch after the other.
std::string WriteImageText(FileFormat format, const std::vector<ImageStretch>& stretches,
                           unsigned recordBytes, const std::string& lineEnd = TextLineEnd);

}  // namespace plenk
