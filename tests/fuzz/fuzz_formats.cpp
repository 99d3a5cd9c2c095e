// The fuzzed bytes as a firmware file in every format the command line takes: the first
// byte chooses the reader ('h' Intel HEX, 's' S-record, 'b' raw binary, 'e' ELF, anything
// else: chosen from the content), the rest is the file. A reader either refuses the file with
// a message or fills an image, never both; the HEX image agrees with the strict checker; an
// accepted file written back as HEX and as S-records reads back to the same bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "image/FileImage.h"
#include "image/ImageWriter.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/MemFile.h"

namespace {

using namespace plenk;
using plenk::fuzz::MemFile;

std::shared_ptr<const HexCopy> Copy(MemFile& memFile, const std::string& bytes) {
  memFile.WriteOrDie(bytes.data(), bytes.size());
  std::string problem;
  auto copy = HexCopy::FromFile(memFile.Name(), &problem);
  FUZZ_CHECK(copy != nullptr);
  return copy;
}

// The image's bytes as stretches of consecutive present addresses.
std::vector<ImageStretch> Stretches(const FileImage& image, std::vector<std::uint8_t>& bytes) {
  bytes.assign(FileAddressSpace, 0);
  std::vector<ImageStretch> stretches;
  for (std::uint32_t a = 0; a < FileAddressSpace; ++a) {
    if (!image.Has(a)) continue;
    bytes[a] = image.At(a);
    if (!stretches.empty() && stretches.back().base + stretches.back().count == a)
      ++stretches.back().count;
    else
      stretches.push_back({bytes.data() + a, a, 1});
  }
  return stretches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemFile memFile;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  FileFormat asked = FileFormat::Auto;
  switch (data[0]) {
    case 'h':
      asked = FileFormat::Hex;
      break;
    case 's':
      asked = FileFormat::Srec;
      break;
    case 'b':
      asked = FileFormat::Bin;
      break;
    case 'e':
      asked = FileFormat::Elf;
      break;
    default:
      break;
  }
  const auto copy = Copy(memFile, text);
  const LoadedFile loaded = LoadFile(copy, "fuzz", asked, data[0] == 'b' ? 0x1F00 : 0);
  FUZZ_CHECK(loaded.fault.has_value() != (loaded.image != nullptr));
  if (asked != FileFormat::Auto) FUZZ_CHECK(loaded.format == asked);
  if (loaded.fault) {
    FUZZ_CHECK(!loaded.fault->message.empty());
    // A text file's fault names its line, or is one of the whole file.
    const std::string& why = loaded.fault->message;
    if (loaded.format == FileFormat::Hex || loaded.format == FileFormat::Srec)
      FUZZ_CHECK(why.rfind("line ", 0) == 0 || why.rfind("ends at line ", 0) == 0 ||
                 why == "holds no data byte at all");
  }
  if (loaded.format == FileFormat::Hex) {
    HexFile file;
    file.OpenHexCopy(copy);
    FUZZ_CHECK(CheckHexFile(file).has_value() == loaded.fault.has_value());
  }
  // A raw binary without a byte is refused like any empty file; only a taken one is checked.
  if (loaded.format == FileFormat::Bin && loaded.image) {
    FUZZ_CHECK(loaded.image->BeyondCount() == 0 || text.size() > FileAddressSpace - 0x1F00);
    for (std::size_t i = 0; i < text.size() && 0x1F00 + i < FileAddressSpace; ++i)
      FUZZ_CHECK(loaded.image->At(static_cast<std::uint32_t>(0x1F00 + i)) ==
                 static_cast<std::uint8_t>(text[i]));
  }
  if (!loaded.image) return 0;

  std::vector<std::uint8_t> bytes;
  const auto stretches = Stretches(*loaded.image, bytes);
  // An image whose bytes all lie beyond what a file addresses writes a file without data,
  // which every reader refuses.
  if (stretches.empty()) return 0;
  for (const auto format : {FileFormat::Hex, FileFormat::Srec}) {
    for (const unsigned per : {16u, 32u}) {
      const LoadedFile again =
          LoadFile(Copy(memFile, WriteImageText(format, stretches, per)), "fuzz", format);
      FUZZ_CHECK(!again.fault);
      for (std::uint32_t a = 0; a < FileAddressSpace; ++a) {
        FUZZ_CHECK(again.image->Has(a) == loaded.image->Has(a));
        if (loaded.image->Has(a)) FUZZ_CHECK(again.image->At(a) == loaded.image->At(a));
      }
    }
  }
  return 0;
}
