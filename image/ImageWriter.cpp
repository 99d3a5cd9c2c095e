/*
 * Turns stretches of device bytes into the whole text of an image file, built up in one string and
 * returned. WriteImageText picks the format: binary is appended as it is, while the two record
 * formats cut each stretch into pieces and hand them to a line builder that adds count, address
 * and checksum. The line builders return a line without its end, so the caller appends lineEnd.
 */
#include "image/ImageWriter.h"

#include <algorithm>
#include <vector>

#include "image/HexFile.h"

namespace plenk {

namespace {

// n has to fit the one-byte count field, so at most 255. The address is only the low 16 bits; the
// upper half comes from the last type 4 record.
std::string HexRecordLine(unsigned type, std::uint16_t address, const std::uint8_t* data,
                          unsigned n) {
  std::string line = ":";
  unsigned sum = 0;
  auto put = [&](std::uint8_t b) {
    line += ByteToHex(b);
    sum += b;
  };
  put(static_cast<std::uint8_t>(n));
  put(static_cast<std::uint8_t>(address >> 8));
  put(static_cast<std::uint8_t>(address & 0xFF));
  put(static_cast<std::uint8_t>(type));
  for (unsigned i = 0; i < n; ++i) put(data[i]);
  // The two's complement makes all bytes of the record add up to 0 modulo 256. Bytes 02 00 00 04
  // 00 01 sum to 7, so the checksum is F9.
  line += ByteToHex(static_cast<std::uint8_t>(-sum & 0xFF));
  return line;
}

std::string SrecLine(unsigned type, std::uint32_t address, unsigned addressBytes,
                     const std::uint8_t* data, unsigned n) {
  // Built in two steps: MinGW's GCC 12 warns (-Wrestrict) about "S" + std::to_string(...).
  std::string line = "S";
  line += std::to_string(type);
  unsigned sum = 0;
  auto put = [&](std::uint8_t b) {
    line += ByteToHex(b);
    sum += b;
  };
  // The count covers address, data and checksum, so n may be at most 252 with a two-byte address
  // and 251 with three.
  put(static_cast<std::uint8_t>(addressBytes + n + 1));
  // High byte first: three address bytes give shifts 16, 8, 0. shift is signed so that it can drop
  // below 0 and end the loop.
  for (int shift = 8 * (static_cast<int>(addressBytes) - 1); shift >= 0; shift -= 8)
    put(static_cast<std::uint8_t>(address >> shift));
  for (unsigned i = 0; i < n; ++i) put(data[i]);
  // One's complement here, unlike HEX: an S9 line sums 03 00 00 to 3 and ends in FC.
  line += ByteToHex(static_cast<std::uint8_t>(~sum & 0xFF));
  return line;
}

}  // namespace

// For the record formats recordBytes must be at least 1, because done advances by it.
std::string WriteImageText(FileFormat format, const std::vector<ImageStretch>& stretches,
                           unsigned recordBytes, const std::string& lineEnd) {
  std::string text;
  if (format == FileFormat::Bin) {
    for (const auto& s : stretches) text.append(reinterpret_cast<const char*>(s.bytes), s.count);
    return text;
  }
  if (format == FileFormat::Srec) {
    bool wide = false;
    // base + count is the address after the last byte, so a stretch ending exactly at 0x10000
    // still fits S1. One stretch beyond that switches every data record to S2 and the end record
    // to S8.
    for (const auto& s : stretches) wide = wide || s.base + s.count > 0x10000;
    const std::uint8_t header[] = {'p', 'l', 'e', 'n', 'k'};
    text += SrecLine(0, 0, 2, header, sizeof header) + lineEnd;
    unsigned records = 0;
    for (const auto& s : stretches) {
      for (std::uint32_t done = 0; done < s.count; done += recordBytes) {
        const unsigned n = std::min<std::uint32_t>(recordBytes, s.count - done);
        text += SrecLine(wide ? 2 : 1, s.base + done, wide ? 3 : 2, s.bytes + done, n) + lineEnd;
        ++records;
      }
    }
    text += SrecLine(5, records, 2, nullptr, 0) + lineEnd;
    text += SrecLine(wide ? 8 : 9, 0, wide ? 3 : 2, nullptr, 0) + lineEnd;
    return text;
  }
  // Starting at 0 means that data below 64 KiB gets no type 4 record. A later stretch that lies
  // lower again gets one, since any change of the upper half counts.
  std::uint32_t upper = 0;
  for (const auto& s : stretches) {
    for (std::uint32_t done = 0; done < s.count;) {
      const std::uint32_t address = s.base + done;
      if ((address >> 16) != upper) {
        upper = address >> 16;
        const std::uint8_t value[] = {static_cast<std::uint8_t>(upper >> 8),
                                      static_cast<std::uint8_t>(upper)};
        text += HexRecordLine(4, 0, value, 2) + lineEnd;
      }
      // A record never runs past a 64 KiB boundary.
      const unsigned n =
          std::min<std::uint32_t>({recordBytes, s.count - done, 0x10000 - (address & 0xFFFF)});
      // With 16-byte records, a stretch from 0xFFF8 first gives 8 bytes, then a type 4 record with
      // 0001, then data from address 0000.
      text += HexRecordLine(0, static_cast<std::uint16_t>(address), s.bytes + done, n) + lineEnd;
      done += n;
    }
  }
  text += ":00000001FF" + lineEnd;
  return text;
}

}  // namespace plenk
