// ELF files, the linker's own output: the bytes the loadable segments carry in the file, at
// their physical addresses (where they lie in flash). Read with libelf, where the build has
// it; the Windows build has not.

#include <string>
#include <vector>

#include "image/FileImage.h"

#ifdef PLENK_WITH_LIBELF
#include <gelf.h>
#include <libelf.h>
#endif

namespace plenk {

void AddSegmentRows(FileImage& image, std::uint32_t address, std::uint64_t size,
                    std::uint32_t segment);

#ifdef PLENK_WITH_LIBELF

namespace {

std::string Hex(std::uint64_t value) {
  std::string text;
  for (int shift = value > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4)
    text += "0123456789ABCDEF"[(value >> shift) & 0xF];
  return "0x" + text;
}

class ElfHandle {
 public:
  explicit ElfHandle(Elf* elf) : elf_(elf) {}
  ~ElfHandle() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

LoadedFile Refuse(const std::string& why) {
  LoadedFile loaded;
  loaded.format = FileFormat::Elf;
  loaded.fault = FileFault{why};
  return loaded;
}

}  // namespace

bool ElfSupported() { return true; }

LoadedFile ReadElfImage(const HexCopy& copy) {
  // libelf reads from memory; a firmware's ELF file is small, and one far larger than any
  // device could hold is refused before it is loaded.
  constexpr std::uint64_t MaxElfBytes = 64u << 20;
  if (copy.Size() > MaxElfBytes) return Refuse("the ELF file is larger than 64 MiB");
  std::vector<char> bytes(copy.Size());
  if (copy.ReadAt(0, bytes.data(), bytes.size()) != bytes.size())
    throw HexIoError("the private copy of the ELF file is shorter than the file");
  if (elf_version(EV_CURRENT) == EV_NONE) return Refuse("libelf cannot be used here");
  ElfHandle elf(elf_memory(bytes.data(), bytes.size()));
  if (elf.get() == nullptr || elf_kind(elf.get()) != ELF_K_ELF)
    return Refuse(std::string("not an ELF file: ") + elf_errmsg(-1));
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0)
    return Refuse(std::string("its program headers cannot be read: ") + elf_errmsg(-1));
  LoadedFile loaded;
  loaded.format = FileFormat::Elf;
  loaded.image = std::make_shared<FileImage>();
  FileImage& image = *loaded.image;
  unsigned loadable = 0;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &header) == nullptr)
      return Refuse("segment " + std::to_string(i) +
                    ": its header cannot be read: " + elf_errmsg(-1));
    if (header.p_type != PT_LOAD || header.p_filesz == 0) continue;
    ++loadable;
    const std::string name = "segment " + std::to_string(i);
    if (header.p_offset > bytes.size() || header.p_filesz > bytes.size() - header.p_offset)
      return Refuse(name + ": its bytes lie past the end of the file");
    const std::uint64_t first = header.p_paddr, last = header.p_paddr + header.p_filesz - 1;
    if (last > 0xFFFFFFFFu || last < first)
      return Refuse(name + ": its addresses run past 0xFFFFFFFF");
    if (last >= DeviceFlashBytes)
      image.notices.push_back(name + " lies at " + Hex(first) + "–" + Hex(last) +
                              (first >= DeviceFlashBytes ? ", past the device's 8 KiB"
                                                         : ", partly past the device's 8 KiB"));
    AddSegmentRows(image, static_cast<std::uint32_t>(first), header.p_filesz,
                   static_cast<std::uint32_t>(i));
    for (std::uint64_t k = 0; k < header.p_filesz; ++k)
      image.Set(static_cast<std::uint32_t>(first + k),
                static_cast<std::uint8_t>(bytes[header.p_offset + k]));
  }
  if (loadable == 0) return Refuse("no loadable segment carries bytes (an object file?)");
  return loaded;
}

#else

bool ElfSupported() { return false; }

LoadedFile ReadElfImage(const HexCopy&) {
  LoadedFile loaded;
  loaded.format = FileFormat::Elf;
  loaded.fault = FileFault{"this build cannot read ELF files (it was built without libelf)"};
  return loaded;
}

#endif

}  // namespace plenk
