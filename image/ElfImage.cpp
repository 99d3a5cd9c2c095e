// ELF files, the linker's own output: what objcopy -O ihex would make of them, the allocated
// sections with contents at their load (physical) addresses, where they lie in flash. Read
// with libelf, where the build has it; the Windows build has not.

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

namespace {

// A stretch of the file's bytes that lands in flash: an allocated section with contents, or a
// loadable segment of a file without section headers.
struct Chunk {
  std::string name;  // "section .text", "segment 1"
  std::uint64_t address;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t index;
};

std::string Hex2(unsigned value) {
  return std::string(1, "0123456789ABCDEF"[value >> 4 & 0xF]) + "0123456789ABCDEF"[value & 0xF];
}

}  // namespace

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
  if (elf.get() == nullptr) return Refuse(std::string("not an ELF file: ") + elf_errmsg(-1));
  if (elf_kind(elf.get()) != ELF_K_ELF) return Refuse("not an ELF file");
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0)
    return Refuse(std::string("its program headers cannot be read: ") + elf_errmsg(-1));
  std::vector<GElf_Phdr> loads;
  std::vector<Chunk> chunks;
  bool physical = false;  // some segment gives a physical address; else they are all 0
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &header) == nullptr)
      return Refuse("segment " + std::to_string(i) +
                    ": its header cannot be read: " + elf_errmsg(-1));
    if (header.p_type != PT_LOAD) continue;
    loads.push_back(header);
    physical = physical || header.p_paddr != 0;
    // Bytes past p_filesz (.bss) are the loader's zeros, never the flash's.
    if (header.p_filesz > 0)
      chunks.push_back({"segment " + std::to_string(i), header.p_paddr, header.p_offset,
                        header.p_filesz, static_cast<std::uint32_t>(i)});
  }
  if (loads.empty()) return Refuse("no loadable segment carries bytes (an object file?)");
  // What objcopy -O ihex writes: the allocated sections with contents, each at its load
  // address. The segments speak only for a file without section headers; they also hold the
  // ELF and program headers, which are no part of the firmware.
  std::size_t sections = 0, names = 0;
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr)
    return Refuse(std::string("its header cannot be read: ") + elf_errmsg(-1));
  // A file cut short loses its section headers first: its segments alone would flash the
  // padding between sections, which the whole file never writes.
  if (ehdr.e_shoff != 0 &&
      (ehdr.e_shoff > bytes.size() ||
       std::uint64_t{ehdr.e_shnum} * ehdr.e_shentsize > bytes.size() - ehdr.e_shoff))
    return Refuse("its section headers lie past the end of the file: cut short? nothing was "
                  "written");
  if (elf_getshdrnum(elf.get(), &sections) != 0 || elf_getshdrstrndx(elf.get(), &names) != 0)
    return Refuse(std::string("its section headers cannot be read: ") + elf_errmsg(-1));
  if (sections > 0) {
    chunks.clear();
    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr;
         scn = elf_nextscn(elf.get(), scn)) {
      GElf_Shdr sh;
      if (gelf_getshdr(scn, &sh) == nullptr)
        return Refuse(std::string("a section header cannot be read: ") + elf_errmsg(-1));
      if ((sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_type == SHT_NOBITS || sh.sh_size == 0)
        continue;
      const char* raw = elf_strptr(elf.get(), names, sh.sh_name);
      const std::size_t index = elf_ndxscn(scn);
      const std::string name =
          "section " + (raw != nullptr && *raw != 0 ? std::string(raw) : std::to_string(index));
      // Its load address: where it lies in its segment, from the segment's physical address
      // (the linker's AT()); its own address when no segment gives one.
      std::uint64_t address = sh.sh_addr;
      if (physical) {
        for (const auto& p : loads) {
          // In the segment by its place in the file and by its address, as objcopy takes it;
          // a section outside its segment's addresses keeps its own.
          if (sh.sh_offset >= p.p_offset && sh.sh_offset - p.p_offset < p.p_filesz &&
              sh.sh_size <= p.p_filesz - (sh.sh_offset - p.p_offset) &&
              sh.sh_addr >= p.p_vaddr && sh.sh_addr - p.p_vaddr < p.p_memsz) {
            address = p.p_paddr + (sh.sh_offset - p.p_offset);
            break;
          }
        }
      }
      chunks.push_back({name, address, sh.sh_offset, sh.sh_size, static_cast<std::uint32_t>(index)});
    }
  }
  if (chunks.empty()) return Refuse("no allocated section carries bytes");
  LoadedFile loaded;
  loaded.format = FileFormat::Elf;
  loaded.image = std::make_shared<FileImage>();
  FileImage& image = *loaded.image;
  // Which chunk set each address the image keeps, to refuse two that disagree.
  std::vector<int> owner(FileAddressSpace, -1);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const Chunk& chunk = chunks[c];
    if (chunk.offset > bytes.size() || chunk.size > bytes.size() - chunk.offset)
      return Refuse(chunk.name + ": its bytes lie past the end of the file");
    const std::uint64_t first = chunk.address, last = chunk.address + chunk.size - 1;
    if (last > 0xFFFFFFFFu || last < first)
      return Refuse(chunk.name + ": its addresses run past 0xFFFFFFFF");
    for (std::uint64_t k = 0; k < chunk.size && first + k < FileAddressSpace; ++k) {
      const auto a = static_cast<std::uint32_t>(first + k);
      const auto value = static_cast<std::uint8_t>(bytes[chunk.offset + k]);
      if (owner[a] >= 0 && image.At(a) != value)
        return Refuse(chunk.name + " sets " + Hex(a) + " to " + Hex2(value) + ", but " +
                      chunks[static_cast<std::size_t>(owner[a])].name + " set it to " +
                      Hex2(image.At(a)));
      owner[a] = static_cast<int>(c);
      image.Set(a, value);
    }
    for (std::uint64_t k = FileAddressSpace > first ? FileAddressSpace - first : 0;
         k < chunk.size; ++k)
      image.Set(static_cast<std::uint32_t>(first + k), 0);  // only counted: past 64 KiB
    if (last >= DeviceFlashBytes)
      image.notices.push_back(chunk.name + " lies at " + Hex(first) + "–" + Hex(last) +
                              (first >= DeviceFlashBytes ? ", past the device's 8 KiB"
                                                         : ", partly past the device's 8 KiB"));
    AddSegmentRows(image, static_cast<std::uint32_t>(first), chunk.size, chunk.index);
  }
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
