// The file formats compilers write, read into the one image every run takes: Motorola
// S-records, raw binary, ELF (built here with the system's own toolchain), how the format is
// chosen, and the files read writes, read back.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "SimRig.h"
#include "image/FileImage.h"
#include "image/ImageWriter.h"

namespace plenk::test {
namespace {

// Binary mode keeps CR LF and control bytes as they lie on disk. A file that cannot be opened
// reads as an empty string, so a failed tool run shows in the caller's checks and not here.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Puts the bytes through a real file, so the tests take the same way in as a user's file. The
// check is an EXPECT because an ASSERT cannot return a value; after a failure the pointer is null
// and the caller still goes on with it.
std::shared_ptr<const HexCopy> CopyOf(const std::string& bytes) {
  TempFile file(bytes);
  std::string problem;
  auto copy = HexCopy::FromFile(file.Path(), &problem);
  EXPECT_TRUE(copy) << problem;
  return copy;
}

// One S-record line with its byte count and checksum worked out.
std::string Srec(unsigned type, std::uint32_t address, const std::vector<std::uint8_t>& data) {
  // Address bytes by record type, so the type must be 0 to 9. S5 and S6 carry their record count
  // in the address field: Srec(5, 1, {}) says one data record. S4 has no width because there is no
  // such record.
  static const unsigned widths[] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  const unsigned width = widths[type];
  // The count byte covers the address, the data and the checksum: three data bytes in an S1 record
  // give 2 + 3 + 1 = 6. It is a single byte, so an S1 record holds at most 252 data bytes before
  // the count wraps.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(width + data.size() + 1)};
  // High byte first: width 2 runs through shifts 8 and 0. The shift is signed because the loop
  // ends by going to -8, which an unsigned value could not do.
  for (int shift = 8 * (static_cast<int>(width) - 1); shift >= 0; shift -= 8)
    bytes.push_back(static_cast<std::uint8_t>(address >> shift));
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The sum takes in the count byte, the address and the data; the checksum is the complement of
  // its low byte. For Srec(1, 0x40, {1, 2, 3}): 06+00+40+01+02+03 = 4C, so B3, and the line is
  // S1060040010203B3.
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  bytes.push_back(static_cast<std::uint8_t>(~sum & 0xFF));
  std::string line = "S";  // in two steps for MinGW's GCC 12 (-Wrestrict)
  line += std::to_string(type);
  for (auto b : bytes) line += ByteToHex(b);
  return line + "\r\n";
}

// Checks the listed bytes and nothing around them; an empty list checks nothing. Tests that must
// rule out stray bytes add Present() or a Has() on the neighbours.
void ExpectBytes(const FileImage& image, std::uint32_t from, const std::vector<std::uint8_t>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_TRUE(image.Has(from + static_cast<std::uint32_t>(i))) << from + i;
    EXPECT_EQ(image.At(from + static_cast<std::uint32_t>(i)), v[i]) << from + i;
  }
}

// Counts the addresses set within FileAddressSpace. Bytes that fall past it do not show here but
// in BeyondCount().
unsigned Present(const FileImage& image) {
  unsigned n = 0;
  for (std::uint32_t a = 0; a < FileAddressSpace; ++a) n += image.Has(a);
  return n;
}

// ---- S-records ----------------------------------------------------------------------------

TEST(Srecords, GoodFilesFillTheImage) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t at;
    std::vector<std::uint8_t> bytes;
    // How many addresses the whole image may have set. This is what catches a stray byte, such as
    // the second byte of the 0xFFFFFFFF record landing on address 0.
    unsigned present;
  };
  // In the lower-case row, substr(2, 10) takes the ten digits 040010AB40 from a good record,
  // without its S1 and CR LF, so the small 's' is the one thing wrong with the line.
  const std::vector<Case> cases = {
      {"S1 with header, count and end",
       Srec(0, 0, {'h', 'i'}) + Srec(1, 0x0040, {1, 2, 3}) + Srec(5, 1, {}) + Srec(9, 0, {}),
       0x40,
       {1, 2, 3},
       3},
      {"S2 addresses", Srec(2, 0x000100, {9, 8}) + Srec(8, 0, {}), 0x100, {9, 8}, 2},
      {"S3 addresses", Srec(3, 0x00001F00, {7}) + Srec(7, 0, {}), 0x1F00, {7}, 1},
      {"lower-case digits, LF and blank lines",
       std::string("\ns1") + Srec(1, 0x10, {0xAB}).substr(2, 10) + "\n",
       0x10,
       {},
       0},
      {"S6 count", Srec(1, 0, {1}) + Srec(1, 1, {2}) + Srec(6, 2, {}) + Srec(9, 0, {}), 0,
       {1, 2}, 2},
      {"nothing after the end record is read",
       Srec(1, 0, {1}) + Srec(9, 0, {}) + "garbage\r\n",
       0,
       {1},
       1},
      {"an S3 record past 0xFFFFFFFF never comes round to 0",
       Srec(3, 0xFFFFFFFF, {1, 2}) + Srec(7, 0, {}),
       0,
       {},
       0},
      {"a byte set twice alike", Srec(1, 0, {1, 2}) + Srec(1, 1, {2}) + Srec(9, 0, {}), 0, {1, 2},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedFile loaded = LoadFile(CopyOf(c.text), "x.srec", FileFormat::Auto);
    // The row is picked out by the words in its name, so renaming it makes the test expect a good
    // file.
    if (std::string(c.name).find("lower-case") != std::string::npos) {
      // 's1' is no record mark: refused, not guessed.
      ASSERT_TRUE(loaded.fault);
      continue;
    }
    ASSERT_FALSE(loaded.fault) << loaded.fault->message;
    EXPECT_EQ(loaded.format, FileFormat::Srec);
    ExpectBytes(*loaded.image, c.at, c.bytes);
    EXPECT_EQ(Present(*loaded.image), c.present);
  }
}

TEST(Srecords, DamagedFilesAreRefusedWithLineAndFault) {
  std::string badSum = Srec(1, 0x40, {1, 2, 3});
  // The line ends in two checksum digits, CR and LF, so size - 3 is the last digit. Choosing
  // between '0' and '1' makes sure that it changes: here B3 becomes B0.
  badSum[badSum.size() - 3] = badSum[badSum.size() - 3] == '0' ? '1' : '0';
  std::string shortRecord = Srec(1, 0x40, {1, 2, 3});
  // Characters 10 and 11 are the second data byte, 02, in S1060040010203B3. The count still says
  // 6, so the length fault has to be reported before the checksum is judged.
  shortRecord.erase(10, 2);
  // Apart from the checksum row, the records written out by hand keep a matching checksum where
  // the fault lies elsewhere: in S10200FD, 02 + 00 gives FD, so the count alone is wrong. The
  // order of the reader's checks decides which fault a line gets.
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {Srec(1, 0, {1}) + badSum, "line 2: checksum is "},
      {Srec(1, 0, {1}) + shortRecord, "line 2: record length does not match its byte count"},
      {Srec(1, 0, {1}) + "S4030000FC\r\n", "line 2: record type S4 does not exist"},
      {"SX\r\n", "line 1: record type is not S0 to S9"},
      {Srec(1, 0, {1}) + ":00000001FF\r\n", "line 2: does not start with 'S'"},
      {"S1G3000000\r\n", "line 1: 'G' is not a hexadecimal digit"},
      {Srec(1, 0, {1}) + Srec(1, 1, {1}) + Srec(5, 3, {}),
       "line 3: record count is 3, the file has 2 data records"},
      {"S10200FD\r\n", "line 1: byte count 2 is too small for an S1 record"},
      // A count smaller than the data records, with one of them after it.
      {Srec(1, 0, {1}) + Srec(5, 1, {}) + Srec(1, 1, {2}) + Srec(9, 0, {}),
       "line 2: record count is 1, the file has 2 data records"},
      // Two files joined: the second one's data is refused, not dropped.
      {Srec(1, 0, {1}) + Srec(9, 0, {}) + Srec(0, 0, {'h'}) + Srec(1, 0x10, {2}) + Srec(9, 0, {}),
       "line 4: data record after the end record of line 2 (two files joined?)"},
      {Srec(3, 0, {1}) + Srec(7, 0, {}) + Srec(3, 0x10, {2}) + Srec(7, 0, {}),
       "line 3: data record after the end record of line 2 (two files joined?)"},
      {Srec(2, 0, {1}) + Srec(8, 0, {}) + Srec(2, 0x10, {2}) + Srec(8, 0, {}),
       "line 3: data record after the end record of line 2 (two files joined?)"},
      {Srec(1, 0x104, {1, 0xBB}) + Srec(2, 0x105, {0xAA}) + Srec(9, 0, {}),
       "line 2: sets 0x0105 to AA, but line 1 set it to BB"},
      {"S1030000FC" + std::string(520, '0') + "\r\n", "line 1: line is longer than any record"},
      // Cut short after a whole line: what is left must not pass for the firmware.
      {Srec(0, 0, {'h'}) + Srec(1, 0x20, {5, 6}) + "\r\n",
       "ends at line 2 without an end record (S7, S8 or S9): cut short?"},
      {"", "holds no data byte at all"},
      {Srec(0, 0, {'h'}) + Srec(1, 0x20, {}) + Srec(9, 0, {}), "holds no data byte at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // The format is given outright, so rows that do not look like S-records, such as SX, still
    // reach the S-record reader and are not sorted elsewhere by content.
    const LoadedFile loaded = LoadFile(CopyOf(c.text), "x.s19", FileFormat::Srec);
    ASSERT_TRUE(loaded.fault);
    EXPECT_EQ(loaded.fault->message.rfind(c.fault, 0), 0u) << loaded.fault->message;
    // A refused file hands over no image, not even the records read before the fault.
    EXPECT_FALSE(loaded.image);
  }
}

// ---- Raw binary ---------------------------------------------------------------------------

TEST(Binary, LiesAtItsOffset) {
  std::string bytes;
  // The values are the low bytes of i * 3 and so wrap once past 255: byte 85 is 255, byte 86 is 2.
  for (unsigned i = 0; i < 100; ++i) bytes += static_cast<char>(i * 3);
  // The offsets cover the start of the address space, a plain offset, a file crossing 0x2000, one
  // wholly beyond it and one crossing 64 KiB. At 0xFFF0, 16 bytes are kept and 84 are counted as
  // beyond.
  for (const std::uint32_t offset : {0u, 0x100u, 0x1FE0u, 0x3000u, 0xFFF0u}) {
    SCOPED_TRACE(offset);
    const LoadedFile loaded = LoadFile(CopyOf(bytes), "fw.bin", FileFormat::Auto, offset);
    ASSERT_FALSE(loaded.fault);
    EXPECT_EQ(loaded.format, FileFormat::Bin);
    const FileImage& image = *loaded.image;
    std::vector<std::uint8_t> kept;
    for (unsigned i = 0; i < 100 && offset + i < FileAddressSpace; ++i)
      kept.push_back(static_cast<std::uint8_t>(i * 3));
    ExpectBytes(image, offset, kept);
    // At offset 0 this wraps to 0xFFFFFFFF, so Has() must also answer for addresses far outside
    // the image.
    EXPECT_FALSE(image.Has(offset - 1));
    EXPECT_EQ(image.BeyondCount(), 100 - kept.size()) << "past 64 KiB: counted, not kept";
    // 100 bytes make six rows of 16 and one of 4. Rows follow the file and not what was kept: at
    // offset 0xFFF0 there are still seven, and the second one starts at 0x10000.
    EXPECT_EQ(image.Rows().size(), 7u) << "rows of 16 bytes";
    EXPECT_EQ(image.Rows()[1].address, offset + 16);
    EXPECT_EQ(image.Rows()[6].count, 4u);
  }
}

// From 0xFFFFFFF0, 16 bytes reach the top of the 32-bit range. A 32-bit sum would put the other 84
// at 0 to 83, over the start of flash, so the reader must neither wrap nor leave them out of its
// count.
TEST(Binary, AtAnOffsetNear4GiBLandsNowhere) {
  const LoadedFile loaded = LoadFile(CopyOf(std::string(100, '\x5A')), "x.bin", FileFormat::Bin,
                                     0xFFFFFFF0u);
  ASSERT_FALSE(loaded.fault) << loaded.fault->message;
  EXPECT_EQ(Present(*loaded.image), 0u) << "no address comes round to 0";
  EXPECT_EQ(loaded.image->BeyondCount(), 100u);
}

TEST(Binary, AnEmptyFileIsRefused) {
  const LoadedFile loaded = LoadFile(CopyOf(""), "fw.bin", FileFormat::Auto, 0x100);
  ASSERT_TRUE(loaded.fault);
  EXPECT_EQ(loaded.fault->message, "holds no data byte at all");
  // The chosen format is reported beside the fault, so a caller can still say how the file was
  // read.
  EXPECT_EQ(loaded.format, FileFormat::Bin);
}

// A text file named .bin would be flashed as its characters, an ELF file as its headers, over
// the reset vector: refused, saying how to choose; asked for as binary, it is taken as bytes.
TEST(Binary, AFileNamedBinThatHoldsHexOrSrecordTextIsRefused) {
  const std::string hex = ":0400100001020304E2\r\n:00000001FF\r\n";
  const std::string srec = Srec(1, 0x40, {1, 2}) + Srec(9, 0, {});
  const struct {
    std::string text;
    // The format the content gives away, or nullopt where the bytes must be taken as binary in
    // spite of how they begin.
    std::optional<FileFormat> refusedAs;
  } cases[] = {
      {hex, FileFormat::Hex},
      {":00000001FF", FileFormat::Hex},  // one record, no line end
      {srec, FileFormat::Srec},
      // The readers pass over blank lines; a mark or blanks before a record make no binary.
      {"\n" + hex, FileFormat::Hex},
      {"\r\n \t\r\n\r" + srec, FileFormat::Srec},
      {"\xEF\xBB\xBF" + hex, FileFormat::Hex},
      {"  :00000001FF \r\n", FileFormat::Hex},
      {"\177ELF\1\1\1" + std::string(9, '\0'), FileFormat::Elf},
      // Binary that merely begins like text is binary.
      {":0000\x01\x02\r\n", std::nullopt},
      {"\r\n:0000\x01\x02\r\n", std::nullopt},
      {"\n\177ELF\1", std::nullopt},
      {std::string(":0400") + '\0' + "\n", std::nullopt},
      {"S1" + std::string(600, '0'), std::nullopt},  // no line end within a record's length
      {"Sx130000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // The ending is in capitals here, so the rows also show that the case of .bin does not matter.
    const LoadedFile loaded = LoadFile(CopyOf(c.text), "fw.BIN", FileFormat::Auto);
    if (!c.refusedAs) {
      ASSERT_FALSE(loaded.fault) << loaded.fault->message;
      EXPECT_EQ(loaded.format, FileFormat::Bin);
      continue;
    }
    ASSERT_TRUE(loaded.fault);
    EXPECT_EQ(loaded.contentSays, c.refusedAs);
    EXPECT_EQ(loaded.fault->message,
              *c.refusedAs == FileFormat::Hex
                  ? "holds Intel HEX text, but its name ends in .bin (raw binary): rename it to "
                    "end in .hex"
              : *c.refusedAs == FileFormat::Srec
                  ? "holds Motorola S-record text, but its name ends in .bin (raw binary): "
                    "rename it to end in .srec"
                  : "holds an ELF program, but its name ends in .bin (raw binary): rename it to "
                    "end in .elf");
    // The same bytes with the format asked for by name: the refusal belongs to FileFormat::Auto
    // alone, and the first character lands at address 0.
    const LoadedFile asBytes = LoadFile(CopyOf(c.text), "fw.bin", FileFormat::Bin);
    ASSERT_FALSE(asBytes.fault);
    // The cast matters where char is signed: the byte EF would otherwise compare as -17.
    EXPECT_EQ(asBytes.image->At(0), static_cast<std::uint8_t>(c.text[0]));
  }
}

TEST(Binary, IsNeverGuessedFromContentAndItsNameWinsOverIt) {
  // A binary whose first byte is ':' is still binary when its name says so.
  EXPECT_EQ(DetectFormat(*CopyOf(":0000"), "fw.bin", FileFormat::Auto), FileFormat::Bin);
  // The length is given with the bytes, and the name "-" has no ending to judge by, so neither
  // content nor name settles the format.
  EXPECT_EQ(DetectFormat(*CopyOf(std::string("\x01\x02", 2)), "-", FileFormat::Auto),
            FileFormat::Hex)
      << "standard input: unknown content is read as HEX, which refuses it";
  // Unlike .bin, the endings .srec and .hex give way to recognisable content, without a fault.
  // This line and the next try it in both directions.
  EXPECT_EQ(DetectFormat(*CopyOf(":00000001FF"), "fw.srec", FileFormat::Auto), FileFormat::Hex)
      << "content before the ending";
  EXPECT_EQ(DetectFormat(*CopyOf("S9030000FC"), "fw.hex", FileFormat::Auto), FileFormat::Srec);
  EXPECT_EQ(DetectFormat(*CopyOf(""), "fw.s19", FileFormat::Auto), FileFormat::Srec);
  // A format the caller names overrides both the content and the ending.
  EXPECT_EQ(DetectFormat(*CopyOf(":0000"), "fw.hex", FileFormat::Bin), FileFormat::Bin);
  // The literal is split because a hex escape takes in all the hex digits that follow: "\x7fELF"
  // would swallow the E. The name has no ending for any format, so the content decides.
  EXPECT_EQ(DetectFormat(*CopyOf("\x7f"
                                 "ELF...."),
                         "a.out", FileFormat::Auto),
            FileFormat::Elf);
}

TEST(Hex, TheStrictCheckerStillJudgesAndTheImageTakesRecordsInAnyOrder) {
  // Addresses fall and then jump to the top of the space. The two bytes at 0xFFFE fill 0xFFFE and
  // 0xFFFF exactly.
  const std::string text = Record(0x40, {1, 2}) + "\r\n" + Record(0x10, {3}) + "\r\n" +
                           Record(0xFFFE, {4, 5}) + "\r\n" + EndRecord() + "\r\n";
  const LoadedFile loaded = LoadFile(CopyOf(text), "x.hex", FileFormat::Auto);
  ASSERT_FALSE(loaded.fault);
  ExpectBytes(*loaded.image, 0x40, {1, 2});
  ExpectBytes(*loaded.image, 0x10, {3});
  ExpectBytes(*loaded.image, 0xFFFE, {4, 5});
  EXPECT_FALSE(loaded.image->Has(0)) << "a record ending at 0xFFFF does not come round to 0";
  ASSERT_EQ(loaded.image->Rows().size(), 3u);
  EXPECT_EQ(loaded.image->Rows()[2].position, 3u) << "the line of the record";

  // The bytes of the second record sum to 01 + 01 = 02, whose two's complement is FE; the line
  // carries FD.
  const LoadedFile bad =
      LoadFile(CopyOf(Record(0, {1}) + "\r\n:0100000001FD\r\n"), "x.hex", FileFormat::Auto);
  ASSERT_TRUE(bad.fault);
  EXPECT_EQ(bad.fault->message, "line 2: checksum is FD, expected FE");
}

// ---- ELF ----------------------------------------------------------------------------------

// An ELF file made by the system's objcopy from raw bytes, its one section loadable at lma.
std::string MakeElf(const TempFile& dir, const std::string& bytes, std::uint32_t lma,
                    const std::string& name) {
  const std::string raw = dir.Dir() + "/" + name + ".raw", elf = dir.Dir() + "/" + name + ".elf";
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before objcopy runs.
  std::ofstream(raw, std::ios::binary) << bytes;
  char lmaText[16];
  std::snprintf(lmaText, sizeof lmaText, "0x%X", lma);
  // objcopy makes a relocatable file of the bytes; ld places its section and writes the
  // program header (-n: no page alignment, so the ELF headers stay out of the segment).
  const std::string obj = dir.Dir() + "/" + name + ".o";
  // The data section is renamed to .text so that -Ttext can place it at lma, and -e 0 gives an
  // entry address since the raw bytes define no start symbol. The paths stand in single quotes, so
  // the directory's name must not contain one.
  const std::string cmd =
      "cd '" + dir.Dir() + "' && objcopy -I binary -O elf64-x86-64 " +
      "-B i386:x86-64 --rename-section .data=.text,alloc,load,readonly,code,contents '" + name +
      ".raw' '" + obj + "' && ld -n -e 0 -z noexecstack -Ttext=" + lmaText + " -o '" + elf + "' '" +
      obj + "'";
  // If a tool is missing or fails, this records it and the function goes on, most likely to an
  // empty result; callers check the size or the load before they use it.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadAll(elf);
}

TEST(Elf, LoadableSegmentsLieAtTheirPhysicalAddresses) {
  if (!ElfSupported()) GTEST_SKIP() << "this build reads no ELF files (no libelf)";
  TempFile dir("");
  std::string code;
  for (unsigned i = 0; i < 200; ++i) code += static_cast<char>(0x40 + i % 50);
  const std::string elf = MakeElf(dir, code, 0x0100, "app");
  ASSERT_GT(elf.size(), 200u);
  // The name has no ending, so the file is known as ELF by its content.
  const LoadedFile loaded = LoadFile(CopyOf(elf), "firmware", FileFormat::Auto);
  ASSERT_FALSE(loaded.fault) << loaded.fault->message;
  EXPECT_EQ(loaded.format, FileFormat::Elf);
  std::vector<std::uint8_t> expected(code.begin(), code.end());
  ExpectBytes(*loaded.image, 0x100, expected);
  // The bytes on either side, 0xFF and 0x1C8, must stay unset: neither headers nor padding may
  // come along with the segment.
  EXPECT_FALSE(loaded.image->Has(0xFF));
  EXPECT_FALSE(loaded.image->Has(0x100 + 200));
  EXPECT_TRUE(loaded.image->notices.empty());

  // 0x8000 is past the device's 8 KiB but inside the file address space. Such bytes are kept and
  // give a notice, not a fault, so the load still succeeds.
  const std::string far = MakeElf(dir, code.substr(0, 16), 0x8000, "far");
  const LoadedFile past = LoadFile(CopyOf(far), "far.elf", FileFormat::Auto);
  ASSERT_FALSE(past.fault) << past.fault->message;
  ExpectBytes(*past.image, 0x8000,
              std::vector<std::uint8_t>(expected.begin(), expected.begin() + 16));
  ASSERT_EQ(past.image->notices.size(), 1u);
  EXPECT_NE(past.image->notices[0].find("lies at 0x8000–0x800F, past the device's 8 KiB"),
            std::string::npos)
      << past.image->notices[0];
}

TEST(Elf, DamagedFilesAreRefused) {
  if (!ElfSupported()) GTEST_SKIP() << "this build reads no ELF files (no libelf)";
  TempFile dir("");
  const std::string elf = MakeElf(dir, std::string(64, 'x'), 0x40, "cut");
  // The segment's bytes start at 0xB0 (ld -n puts them right after the headers).
  const LoadedFile whole = LoadFile(CopyOf(elf), "x.elf", FileFormat::Elf);
  ASSERT_FALSE(whole.fault);
  const struct {
    std::string bytes;
    std::string fault;
  } cases[] = {
      {elf.substr(0, 40), "not an ELF file"},
      {elf.substr(0, 0xB0 + 10), "its section headers lie past the end of the file: cut short?"},
      {std::string("\x7f"
                   "ELF",
                   4) +
           std::string(60, '\0'),
       ""},
      {"\x7f"
       "ELF",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const LoadedFile loaded = LoadFile(CopyOf(c.bytes), "x.elf", FileFormat::Elf);
    ASSERT_TRUE(loaded.fault);
    // The text may stand anywhere in the message, unlike in the S-record table, where it must come
    // first.
    EXPECT_NE(loaded.fault->message.find(c.fault), std::string::npos) << loaded.fault->message;
    EXPECT_FALSE(loaded.image);
  }
}

// A firmware as a toolchain builds it: code and constants in flash from 0x0100, initialised
// data that runs in RAM past 64 KiB but is stored in flash after the code (AT>), zeroed data.
// The first loadable segment starts at file offset 0 and so holds the ELF and program headers.
std::string BuildWithGcc(const TempFile& dir, const std::string& flags, const std::string& name) {
  // This source and the linker script below are written again on each call, so builds in one
  // directory must run one after the other.
  std::ofstream(dir.Dir() + "/fw.c") << R"(const unsigned char table[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
int counter = 0x12345678;
char buffer[200];
void _start(void) { buffer[0] = table[3] + counter; for (;;) {} }
)";
  // AT > FLASH gives .data two addresses: it runs at 0x20000 but is stored behind the code, and
  // the stored one is where its bytes must appear. The .bss section has no bytes in the file.
  std::ofstream(dir.Dir() + "/fw.ld") << R"(MEMORY { FLASH (rx) : ORIGIN = 0x0100, LENGTH = 0x1E00
         RAM (rw) : ORIGIN = 0x20000, LENGTH = 0x1000 }
SECTIONS {
  .text : { *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .bss : { *(.bss*) *(COMMON) } > RAM
}
)";
  // -nostdlib and -ffreestanding keep the host's start-up code out, so the flash holds just this
  // source. objcopy turns the same ELF file into HEX, which is the reference the reader is
  // measured against.
  const std::string cmd = "cd '" + dir.Dir() + "' && gcc " + flags +
                          " -Os -nostdlib -static -ffreestanding -fno-pic -T fw.ld -o " + name +
                          ".elf fw.c && objcopy -O ihex " + name + ".elf " + name + ".hex";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The path comes back without an ending; callers add .elf or .hex.
  return dir.Dir() + "/" + name;
}

// The 32-bit file with its .text section moved to 0x0700, outside its segment's addresses:
// objcopy then writes it at its own address, not where the segment lies.
void MoveTextSection(const std::string& from, const std::string& to) {
  std::string elf = ReadAll(from);
  // Little-endian reads. Each char goes through uint8_t first, since a signed one from 80 up would
  // spread its sign over the higher byte.
  const auto u16 = [&elf](std::size_t at) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(elf[at]) |
                                 static_cast<std::uint8_t>(elf[at + 1]) << 8);
  };
  const auto u32 = [&elf, &u16](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // These offsets belong to the 32-bit ELF header: the section table's position, the size and
  // number of its entries, and the index of the section holding the names. In a 64-bit file they
  // would hit other fields.
  const unsigned shoff = u32(0x20), entsize = u16(0x2E), count = u16(0x30), names = u16(0x32);
  const unsigned strings = u32(shoff + names * entsize + 16);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t sh = shoff + i * entsize;
    // Six characters are compared, the closing NUL among them, so a section called .text.something
    // does not match. The explicit length is what keeps that NUL in the string.
    if (elf.compare(strings + u32(sh), 6, std::string(".text\0", 6)) != 0) continue;
    // Overwrites the section's address, 12 bytes into its header, as 00 07 00 00. The program
    // headers stay as they were, which is what makes section and segment disagree.
    for (unsigned k = 0; k < 4; ++k) elf[sh + 12 + k] = static_cast<char>(0x0700u >> (8 * k));
  }
  std::ofstream(to, std::ios::binary) << elf;
}

TEST(Elf, AToolchainsFileGivesExactlyWhatObjcopyPutsInItsHexFile) {
  if (!ElfSupported()) GTEST_SKIP() << "this build reads no ELF files (no libelf)";
  TempFile dir("");
  // Built ahead of the loop because the moved file is derived from it. It gets a HEX file of its
  // own, as the one made from fw32.elf still has .text at the old address.
  BuildWithGcc(dir, "-m32", "fw32");
  MoveTextSection(dir.Dir() + "/fw32.elf", dir.Dir() + "/moved.elf");
  const std::string objcopy = "cd '" + dir.Dir() + "' && objcopy -O ihex moved.elf moved.hex";
  ASSERT_EQ(std::system(objcopy.c_str()), 0);
  // "moved" is no compiler flag: it selects the pair prepared above, while the other values are
  // handed to gcc.
  for (const std::string flags : {"-m32", "", "moved"}) {
    SCOPED_TRACE(flags);
    const std::string base = flags == "moved" ? dir.Dir() + "/moved"
                             : BuildWithGcc(dir, flags, flags.empty() ? "fw64" : "fw32");
    const LoadedFile elf = LoadFile(CopyOf(ReadAll(base + ".elf")), "fw.elf", FileFormat::Auto);
    ASSERT_FALSE(elf.fault) << elf.fault->message;
    // objcopy adds a start address record, which says nothing about flash.
    std::string hex;
    std::istringstream lines(ReadAll(base + ".hex"));
    // In ":LLAAAATT" the record type sits at characters 7 and 8; types 03 and 05 are the start
    // addresses. compare throws if a line has fewer than 7 characters, so this relies on objcopy
    // writing whole records.
    for (std::string line; std::getline(lines, line);)
      if (line.compare(7, 2, "03") != 0 && line.compare(7, 2, "05") != 0) hex += line + "\n";
    const LoadedFile ihex = LoadFile(CopyOf(hex), "fw.hex", FileFormat::Hex);
    ASSERT_FALSE(ihex.fault) << ihex.fault->message;
    unsigned same = 0;
    for (std::uint32_t a = 0; a < FileAddressSpace; ++a) {
      // Presence is compared over the entire space and in both directions, so a byte too many
      // fails just like a missing one.
      ASSERT_EQ(elf.image->Has(a), ihex.image->Has(a)) << std::hex << a;
      if (ihex.image->Has(a)) {
        ASSERT_EQ(elf.image->At(a), ihex.image->At(a)) << std::hex << a;
        ++same;
      }
    }
    // The constant table alone is 40 bytes, so more than 40 means code was loaded too. It also
    // stops two empty images from passing as equal.
    EXPECT_GT(same, 40u);
    EXPECT_EQ(elf.image->BeyondCount(), 0u) << "nothing at the data's RAM address";
    for (std::uint32_t a = 0; a < 0x100; ++a) EXPECT_FALSE(elf.image->Has(a)) << "headers";
    // The initialised data, stored after the code.
    bool found = false;
    // Looks for 0x12345678 in little-endian order, 78 56 34 12. The last start tried is 0x1FFC, so
    // the four reads end at 0x1FFF.
    for (std::uint32_t a = 0x100; a + 4 <= 0x2000 && !found; ++a)
      found = elf.image->At(a) == 0x78 && elf.image->At(a + 1) == 0x56 &&
              elf.image->At(a + 2) == 0x34 && elf.image->At(a + 3) == 0x12;
    EXPECT_TRUE(found);
  }
}

// An ELF file without section headers, built by hand: its loadable segments speak.
struct Segment {
  std::uint32_t vaddr, paddr;
  std::string bytes;
  // Size in memory. Where it exceeds the bytes given, the rest is zeroed at run time and is not
  // stored in the file.
  std::uint32_t memsz;
};

std::string SegmentsOnlyElf(const std::vector<Segment>& segments, const std::string& tail) {
  std::string file;
  const auto put = [&file](std::uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) file += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  // The 16 identification bytes, for a 32-bit little-endian file. The puts after it fill the
  // header up to 52 bytes, place the program headers right behind it and set the number of
  // sections to 0.
  file += std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(9, '\0');
  put(2, 2), put(3, 2), put(1, 4), put(0, 4), put(52, 4), put(0, 4), put(0, 4);
  put(52, 2), put(32, 2), put(static_cast<std::uint32_t>(segments.size()), 2);
  put(40, 2), put(0, 2), put(0, 2);
  // The first segment's bytes follow the header and 32 bytes per program header: at 84 for one
  // segment, at 116 for two.
  std::uint32_t offset = 52 + 32 * static_cast<std::uint32_t>(segments.size());
  for (const auto& s : segments) {
    put(1, 4), put(offset, 4), put(s.vaddr, 4), put(s.paddr, 4);
    put(static_cast<std::uint32_t>(s.bytes.size()), 4), put(s.memsz, 4), put(5, 4), put(4, 4);
    offset += static_cast<std::uint32_t>(s.bytes.size());
  }
  // Written in the order of the headers and without padding, because the offsets above were added
  // up that way.
  for (const auto& s : segments) file += s.bytes;
  return file + tail;
}

TEST(Elf, SegmentsLieAtTheirPhysicalAddressesAndEndAtTheirFileSize) {
  if (!ElfSupported()) GTEST_SKIP() << "this build reads no ELF files (no libelf)";
  // Stored at 0x0200, run at 0x0800 (AT()); 48 bytes of .bss follow in memory, and the
  // file's bytes after the segment are no part of it.
  const std::string code(16, '\x5C');
  const LoadedFile loaded = LoadFile(
      CopyOf(SegmentsOnlyElf({{0x0800, 0x0200, code, 64}}, std::string(64, '\xEE'))), "x.elf",
      FileFormat::Auto);
  ASSERT_FALSE(loaded.fault) << loaded.fault->message;
  ExpectBytes(*loaded.image, 0x200, std::vector<std::uint8_t>(16, 0x5C));
  // Sixteen in all rules out three mistakes at once: filling the 48 zeroed bytes, running on into
  // the EE bytes of the tail, and loading a second copy at 0x0800.
  EXPECT_EQ(Present(*loaded.image), 16u);

  // The second segment lies wholly inside the first and sets the same values; an overlap that
  // agrees is accepted.
  const LoadedFile agree = LoadFile(
      CopyOf(SegmentsOnlyElf({{0x100, 0x100, std::string(16, '\x11'), 16},
                              {0x108, 0x108, std::string(8, '\x11'), 8}},
                             "")),
      "x.elf", FileFormat::Elf);
  ASSERT_FALSE(agree.fault) << agree.fault->message;
  // Overlapping segments that disagree: neither order may decide what the device gets.
  const LoadedFile clash = LoadFile(
      CopyOf(SegmentsOnlyElf({{0x100, 0x100, std::string(16, '\x11'), 16},
                              {0x108, 0x108, std::string(16, '\x22'), 16}},
                             "")),
      "x.elf", FileFormat::Elf);
  ASSERT_TRUE(clash.fault);
  EXPECT_EQ(clash.fault->message, "segment 1 sets 0x0108 to 22, but segment 0 set it to 11");
  // The program header still promises 32 bytes after the cut leaves 24. A short segment is refused
  // as a whole, not loaded as far as it goes.
  const std::string whole = SegmentsOnlyElf({{0x100, 0x100, std::string(32, '\x11'), 32}}, "");
  const LoadedFile cut = LoadFile(CopyOf(whole.substr(0, whole.size() - 8)), "x.elf", FileFormat::Elf);
  ASSERT_TRUE(cut.fault);
  EXPECT_EQ(cut.fault->message, "segment 0: its bytes lie past the end of the file");
}

// ---- What read writes, read back ------------------------------------------------------------

TEST(Writer, EveryFormatReadsBackToTheSameBytes) {
  std::vector<std::uint8_t> bytes(8192);
  for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
  // Each stretch points into bytes at its own first byte and does not own it, so the vector must
  // stay alive and unresized while they are used. The gap from 0x100 to 0xFFF belongs to neither.
  const std::vector<ImageStretch> stretches = {{bytes.data(), 0, 0x100},
                                               {bytes.data() + 0x1000, 0x1000, 0x1000}};
  for (const auto format : {FileFormat::Hex, FileFormat::Srec, FileFormat::Bin}) {
    for (const unsigned per : {16u, 32u}) {
      SCOPED_TRACE(FormatName(format) + " " + std::to_string(per));
      const std::string text = WriteImageText(format, stretches, per, "\n");
      const LoadedFile loaded = LoadFile(CopyOf(text), "x", format);
      ASSERT_FALSE(loaded.fault) << loaded.fault->message;
      if (format == FileFormat::Bin) {
        // Raw binary has no addresses, so the stretches are written end to end: 0x100 + 0x1000
        // bytes, with the gap left out. The second one would read back at 0x100, which is why the
        // address checks are skipped.
        EXPECT_EQ(text.size(), 0x1100u);
        continue;
      }
      ExpectBytes(*loaded.image, 0,
                  std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 0x100));
      ExpectBytes(*loaded.image, 0x1000,
                  std::vector<std::uint8_t>(bytes.begin() + 0x1000, bytes.begin() + 0x2000));
      EXPECT_EQ(Present(*loaded.image), 0x1100u);
      // 0x1100 is 4352 bytes: 272 rows of 16 or 136 of 32. Both stretch lengths divide evenly, so
      // no short row adds to the count.
      EXPECT_EQ(loaded.image->Rows().size(), 0x1100u / per);
    }
  }
  const std::string hex = WriteImageText(FileFormat::Hex, stretches, 16, "\r\n");
  // The end record is 11 characters and CR LF make 13; the line ending passed in must be used on
  // the last line too.
  EXPECT_EQ(hex.substr(hex.size() - 13), ":00000001FF\r\n");
  EXPECT_EQ(hex.find(":02000004"), std::string::npos) << "no extended address below 64 KiB";
}

}  // namespace
}  // namespace plenk::test
