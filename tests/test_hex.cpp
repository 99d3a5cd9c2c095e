/*
 * Tests the reader that splits an Intel HEX image into numbered records, the helpers that turn its
 * digits into bytes, and the check that passes an image or names its first fault. Most tests write
 * literal bytes to a file in a temp directory of their own and then open or check that file, so
 * line ends and control characters reach the code under test exactly as typed. The parameterized
 * suites pair a table of cases with one short test body, and a new case needs a table row only.
 * The reader holds a position and a line number, so the order of reads, end tests and rewinds
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "SimRig.h"
#include "image/HexFile.h"

namespace plenk {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// A valid data record: 4 bytes 01 02 03 04 at address 0x0010.
const std::string Data = ":0400100001020304E2";
// The last byte of a record brings the sum of its bytes to 0 modulo 256. Here 01 + FF = 0x100; in
// Data 04 + 10 + 01 + 02 + 03 + 04 = 0x1E, and 0x100 - 0x1E gives E2. Whoever edits a record in
// these tests must recompute that byte, or the checksum fault appears instead of the intended one.
const std::string End = ":00000001FF";

// A fresh directory under the system's temp directory, removed with everything in it.
class HexTempDir {
 public:
  // create_directory returns false when the directory already exists, so the loop draws another
  // number until it has made one itself. That keeps parallel test runs apart and means the
  // destructor removes only what this object created. Other failures throw.
  HexTempDir() {
    std::random_device random;
    do {
      path_ = fs::temp_directory_path() / ("plenk_hex_test_" + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  // The error_code overload reports a failed removal through its argument; an exception leaving a
  // destructor would end the whole test program. Tests declare the directory before the HexFile,
  // so the file object is destroyed first.
  ~HexTempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Two copies would own one directory, and the first to be destroyed would delete the files the
  // other still uses.
  HexTempDir(const HexTempDir&) = delete;
  HexTempDir& operator=(const HexTempDir&) = delete;

  // Binary mode keeps CR, LF and SUB as given, and writing by size keeps embedded zero bytes. The
  // stream closes on return, so the content is complete before the caller opens the path. A second
  // call with the same name replaces the earlier file, which is why tests needing two files name
  // them.
  std::string Write(const std::string& content, const std::string& name = "image.hex") const {
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.string();
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Parallel lists: lines[i] is the line number reported right after records[i] was read.
struct Read {
  std::vector<std::string> records;
  std::vector<unsigned> lines;
};

// The procedures' loop: the first record without an end test, then until the end test says so.
Read ReadAll(HexFile& file) {
  Read read;
  do {
    read.records.push_back(file.ReadHexRecord());
    // Must follow the read, because the number belongs to the record just returned.
    read.lines.push_back(file.LineNumber());
    // The end test must consume nothing, so asking twice gives the same answer.
    const bool atEnd = file.HexFileAtEnd();
    EXPECT_EQ(atEnd, file.HexFileAtEnd());
  } while (!file.HexFileAtEnd());
  return read;
}

// The name becomes part of the test's name, so it must be unique in its table and made of letters
// and digits. It also serves as the printed form of the case.
struct ReaderCase {
  const char* name;
  std::string content;
  std::vector<std::string> records;
  std::vector<unsigned> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Printing the name keeps raw control bytes and very long lines out of the test output.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class HexReaderLineEnds : public testing::TestWithParam<ReaderCase> {};

// Reads the whole file through ReadAll and compares records and line numbers separately, so a
// failure shows whether the splitting or the counting went wrong.
TEST_P(HexReaderLineEnds, SplitsRecordsAndCountsLines) {
  const ReaderCase& c = GetParam();
  HexTempDir dir;
  HexFile file;
  ASSERT_TRUE(file.OpenHexFile(dir.Write(c.content)));

  const Read read = ReadAll(file);
  EXPECT_EQ(read.records, c.records);
  EXPECT_EQ(read.lines, c.lines);

  // Past the end (physical or SUB) every read stays empty and nothing beyond a SUB shows up.
  EXPECT_EQ(file.ReadHexRecord(), "");
  EXPECT_EQ(file.ReadHexRecord(), "");
  EXPECT_TRUE(file.HexFileAtEnd());
  file.CloseHexFile();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexReaderLineEnds,
    testing::Values(
        ReaderCase{"CrLf", ":A\r\n:B\r\n", {":A", ":B"}, {1, 2}},
        ReaderCase{"CrAlone", ":A\r:B\r", {":A", ":B"}, {1, 2}},
        ReaderCase{"LfAlone", ":A\n:B\n", {":A", ":B"}, {1, 2}},
        ReaderCase{"CrCrLfGivesEmptyRecord", ":A\r\r\n:B\r\n", {":A", "", ":B"}, {1, 2, 3}},
        ReaderCase{"LfCrGivesEmptyRecord", ":A\n\r:B\n\r", {":A", "", ":B", ""}, {1, 2, 3, 4}},
        ReaderCase{"SubInMiddleOfLine", ":A\r\n:B\x1a:C\r\n:D\r\n", {":A", ":B"}, {1, 2}},
        ReaderCase{"SubAtLineStart", ":A\r\n\x1a\r\n:C\r\n", {":A"}, {1}},
        ReaderCase{"SubBetweenCrAndLf", ":A\r\x1a\n:C\r\n", {":A"}, {1}},
        ReaderCase{"LastLineWithoutLineEnd", ":A\r\n:B", {":A", ":B"}, {1, 2}},
        ReaderCase{"EmptyFile", "", {""}, {1}}, ReaderCase{"OnlyALineEnd", "\r\n", {""}, {1}},
        ReaderCase{"BytesKeptAsTheyAre", "a\0b\xff\x80\t \r\n"s, {"a\0b\xff\x80\t "s}, {1}},
        ReaderCase{"LineOfMaxCharsReadWhole",
                   std::string(MaxRecordChars, '5') + "\n:B",
                   {std::string(MaxRecordChars, '5'), ":B"},
                   {1, 2}},
        ReaderCase{"LongLineCutAndRestSkipped",
                   std::string(MaxRecordChars + 50, '8') + "\r\n:B\r\n",
                   {std::string(MaxRecordChars + 1, '8'), ":B"},
                   {1, 2}}),
    [](const testing::TestParamInfo<ReaderCase>& row) { return std::string(row.param.name); });

TEST(HexReader, RewindStartsOverEvenAfterSub) {
  HexTempDir dir;
  HexFile file;
  ASSERT_TRUE(file.OpenHexFile(dir.Write(":A\r\n:B\x1a:C")));
  file.ReadHexRecord();
  file.ReadHexRecord();
  ASSERT_TRUE(file.HexFileAtEnd());

  file.Rewind();
  EXPECT_FALSE(file.HexFileAtEnd());
  EXPECT_EQ(file.ReadHexRecord(), ":A");
  EXPECT_EQ(file.LineNumber(), 1u);
  EXPECT_EQ(file.ReadHexRecord(), ":B");
  EXPECT_EQ(file.LineNumber(), 2u);
  EXPECT_TRUE(file.HexFileAtEnd());
}

// A directory, a missing file, a wildcard pattern and an empty name are refused by a false result,
// not by an exception.
TEST(HexReader, OpenFailsForWhatIsNoReadableFile) {
  HexTempDir dir;
  HexFile file;
  EXPECT_FALSE(file.OpenHexFile(dir.Path().string()));
  EXPECT_FALSE(file.OpenHexFile((dir.Path() / "missing.hex").string()));
  EXPECT_FALSE(file.OpenHexFile((dir.Path() / "*.hex").string()));
  EXPECT_FALSE(file.OpenHexFile(""));
  EXPECT_FALSE(file.IsOpen());
  // For a path that cannot be opened the check returns nullopt, the same result as for a file
  // without faults. A caller that needs to tell the two apart has to open the file itself.
  EXPECT_EQ(CheckHexFile(dir.Path().string()), std::nullopt);
}

TEST(HexReader, CloseTwiceAndReopen) {
  HexTempDir dir;
  HexFile file;
  ASSERT_TRUE(file.OpenHexFile(dir.Write(":A\r\n", "a.hex")));
  // Opening another file while one is open releases the first.
  ASSERT_TRUE(file.OpenHexFile(dir.Write(":B\r\n", "b.hex")));
  // Getting :B, not :A, shows that the second open replaced the first file and started at its
  // beginning.
  EXPECT_EQ(file.ReadHexRecord(), ":B");
  file.CloseHexFile();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_NO_THROW(file.CloseHexFile());
}

#if defined(__linux__)
// Linux lists /proc/self/mem as a regular file, but reading its first page fails with EIO: a
// real read error without special hardware.
TEST(HexReader, ReadErrorThrows) {
  HexFile file;
  // The private copy is taken when the file opens, so that is where the error shows.
  EXPECT_THROW(file.OpenHexFile("/proc/self/mem"), HexIoError);
  // A failed open must not leave the object half open.
  EXPECT_FALSE(file.IsOpen());
  // Unlike a path that cannot be opened, which gives nullopt, a read error leaves the check as an
  // exception.
  EXPECT_THROW(CheckHexFile("/proc/self/mem"), HexIoError);
}
#endif

// The second line has five million characters and no line end. The read returns only
// MaxRecordChars + 1 of them and skips the rest in the same call, which is why the end test is
// already true afterwards.
TEST(HexReader, MemoryStaysBoundedForAHugeLineWithoutLineEnd) {
  HexTempDir dir;
  const std::string name = dir.Write(Data + "\r\n" + std::string(5'000'000, 'A'));
  HexFile file;
  ASSERT_TRUE(file.OpenHexFile(name));
  EXPECT_EQ(file.ReadHexRecord(), Data);
  EXPECT_EQ(file.ReadHexRecord().size(), MaxRecordChars + 1);
  EXPECT_TRUE(file.HexFileAtEnd());
  file.CloseHexFile();

  const std::optional<HexFault> fault = CheckHexFile(name);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->line, 2u);
  // The file also lacks an end-of-file record, but the overlong line is met first and is the fault
  // reported.
  EXPECT_EQ(fault->message, "line 2: line is longer than any record");
}

// The result is 16 * first digit + second digit, modulo 256. For "A" that is 16 * 10 + 201 = 361,
// less 256 = 105 = 0x69. For " 0" the blank has value (32 - 48) mod 256 - 7 = 233, and 16 * 233 =
// 3728 leaves 144 = 0x90. Only a to f are read as lower-case digits: g goes through the general
// rule, 103 - 48 - 7 = 48 = 0x30.
TEST(HexBytes, HexToByte) {
  struct {
    std::string text;
    std::uint8_t value;
  } const cases[] = {{"00", 0x00},
                     {"7F", 0x7F},
                     {"FF", 0xFF},
                     {"A0", 0xA0},
                     // Lower-case digits read as their values in either place.
                     {"a5", 0xA5},
                     {"0a", 0x0A},
                     {"ff", 0xFF},
                     {"aB", 0xAB},
                     // One character: the missing second counts as code 0, digit value 201.
                     {"A", 0x69},
                     {"0", 0xC9},
                     // Other characters: digit value (c - 48) mod 256, less 7 above 9.
                     {":0", 0x30},
                     {"0G", 0x10},
                     {"0 ", 0xE9},
                     {" 0", 0x90},
                     {"0g", 0x30},
                     // Characters after the second are ignored.
                     {"123", 0x12},
                     // Never reached for a checked file, but defined.
                     {"", 0x00}};
  for (const auto& c : cases) EXPECT_EQ(HexToByte(c.text), c.value) << '"' << c.text << '"';
}

TEST(HexBytes, ByteToHex) {
  struct {
    std::uint8_t value;
    const char* text;
  } const cases[] = {{0, "00"}, {10, "0A"}, {15, "0F"}, {160, "A0"}, {171, "AB"}, {255, "FF"}};
  // The braces convert to int, since a stream would print a std::uint8_t as a character.
  for (const auto& c : cases) EXPECT_EQ(ByteToHex(c.value), c.text) << int{c.value};
}

TEST(HexBytes, EveryByteRoundTripsInBothCases) {
  // The counter is wider than a byte because a std::uint8_t would wrap from 255 to 0 and the loop
  // would not end.
  for (unsigned v = 0; v < 256; ++v) {
    const std::string text = ByteToHex(static_cast<std::uint8_t>(v));
    std::string lower = text;
    // std::tolower is defined only for EOF and values that fit an unsigned char, hence the inner
    // cast.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(HexToByte(text), v) << text;
    EXPECT_EQ(HexToByte(lower), v) << lower;
  }
}

// RecordField takes a column counted from 1 and returns up to two characters from there. Data has
// 19 characters, so column 18 gives the full checksum, 19 a single character and 20 nothing;
// column 0 gives nothing too.
TEST(HexRecordFields, DataRecordByColumns) {
  const std::string r = Data;
  EXPECT_EQ(RecordField(r, 1), ":0");
  EXPECT_EQ(RecordField(r, 18), "E2");
  EXPECT_EQ(RecordField(r, 19), "2");
  EXPECT_EQ(RecordField(r, 20), "");
  EXPECT_EQ(RecordField(r, 0), "");

  EXPECT_EQ(HexToByte(RecordField(r, 2)), 4);
  // The address is stored high byte first: 256 * 0x00 + 0x10 = 0x0010.
  EXPECT_EQ(256 * HexToByte(RecordField(r, 4)) + HexToByte(RecordField(r, 6)), 0x0010);
  EXPECT_EQ(RecordField(r, 8), "00");
  std::vector<int> data;
  // Data byte j starts at column 2 * j + 8, so the first is at column 10, right after the type in
  // columns 8 and 9.
  for (int j = 1; j <= 4; ++j) data.push_back(HexToByte(RecordField(r, 2 * j + 8)));
  EXPECT_EQ(data, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(CheckHexRecord(r, 1), std::nullopt);
}

// A valid record of the longest kind: 255 data bytes, MaxRecordChars characters.
std::string LongestRecord() {
  // The data bytes count up from 00 to FE, and the sum starts at FF for the byte count; address
  // and type add nothing. 255 + 32385 = 32640 = 0x7F80, so the checksum is 0x100 - 0x80 = 0x80.
  // The outer mask covers a sum whose low byte is 0, where 0x100 would not fit two digits. Length:
  // 9 + 510 + 2 = 521 characters.
  static const char* digits = "0123456789ABCDEF";
  std::string line = ":FF000000";
  unsigned sum = 0xFF;
  for (unsigned i = 0; i < 255; ++i) {
    line += digits[(i >> 4) & 15];
    line += digits[i & 15];
    sum += i;
  }
  const unsigned checksum = (0x100 - (sum & 0xFF)) & 0xFF;
  line += digits[checksum >> 4];
  line += digits[checksum & 15];
  return line;
}

// The message leaves out its "line N: " prefix, which the test builds from the line field, so the
// number is stated once per row.
struct DamagedCase {
  const char* name;
  std::string content;
  unsigned line;
  std::string message;  // after "line N: "
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class HexDamagedFile : public testing::TestWithParam<DamagedCase> {};

TEST_P(HexDamagedFile, FirstFaultWithItsLine) {
  const DamagedCase& c = GetParam();
  HexTempDir dir;
  const std::optional<HexFault> fault = CheckHexFile(dir.Write(c.content));
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->line, c.line);
  EXPECT_EQ(fault->message, "line " + std::to_string(c.line) + ": " + c.message);
}

// Apart from the fault under test a record should be sound, or another check may answer first:
// type 06 carries the matching checksum FA, and the extended addresses carry F2 and EC. The
// control character row splits its literal because "\x01" followed directly by 20304 would be read
// as one long hex escape. In the row with blanks and an x after the longest record, the reader's
// cut keeps just one blank, so the x lies beyond the returned text and must still be reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexDamagedFile,
    testing::Values(
        DamagedCase{"NoRecordMark", Data + "\r\n" + Data + "\r\n0400100001020304E2\r\n" + End, 3,
                    "does not start with ':'"},
        DamagedCase{"BlankBeforeRecordMark", Data + "\r\n :00000001FF\r\n", 2,
                    "does not start with ':'"},
        DamagedCase{"NotAHexDigit", Data + "\r\n:04001000010G0304E2\r\n" + End, 2,
                    "'G' is not a hexadecimal digit"},
        DamagedCase{"ControlCharacter",
                    Data +
                        "\r\n:0400100001\x01"
                        "20304E2\r\n" +
                        End,
                    2, "character 0x01 is not a hexadecimal digit"},
        DamagedCase{"BlankInsideRecord", Data + "\r\n:04001000 01020304E2\r\n" + End, 2,
                    "' ' is not a hexadecimal digit"},
        DamagedCase{"ByteCountTooLarge", Data + "\r\n:0500100001020304E2\r\n" + End, 2,
                    "record length does not match its byte count"},
        DamagedCase{"ExtraCharacters", Data + "\r\n:0400100001020304E2E2\r\n" + End, 2,
                    "record length does not match its byte count"},
        DamagedCase{"OddLength", Data + "\r\n:0400100001020304E2F\r\n" + End, 2,
                    "record length does not match its byte count"},
        DamagedCase{"TooShortForItsFields", Data + "\r\n:00000001\r\n" + End, 2,
                    "record is too short to hold byte count, address, type and checksum"},
        DamagedCase{"RecordMarkAlone", Data + "\r\n:\r\n" + End, 2,
                    "record is too short to hold byte count, address, type and checksum"},
        DamagedCase{"WrongChecksum", Data + "\r\n:0400100001020304E3\r\n" + End, 2,
                    "checksum is E3, expected E2"},
        DamagedCase{"EndRecordWithWrongChecksum", Data + "\r\n:00000001FE\r\n", 2,
                    "checksum is FE, expected FF"},
        DamagedCase{"RecordType06", Data + "\r\n:00000006FA\r\n" + End, 2,
                    "record type 06 is not 00 to 05"},
        DamagedCase{"ExtendedLinearAddress", Data + "\r\n:020000040800F2\r\n" + End, 2,
                    "extended address 0800 is not supported"},
        DamagedCase{"ExtendedSegmentAddress", Data + "\r\n:020000021000EC\r\n" + End, 2,
                    "extended address 1000 is not supported"},
        DamagedCase{"LineLongerThanAnyRecord",
                    Data + "\r\n:" + std::string(MaxRecordChars, '0') + "\r\n" + End, 2,
                    "line is longer than any record"},
        // Blanks after the longest record are harmless, but not what follows them.
        DamagedCase{"LongestRecordThenBlanksThenMore",
                    Data + "\r\n" + LongestRecord() + "   x\r\n" + End, 2,
                    "line is longer than any record"},
        // Lines: 1 data, 2 empty (CR, then CR LF), 3 empty (LF), 4 damaged.
        DamagedCase{"LinesCountedAcrossMixedLineEnds",
                    Data + "\r\r\n\n:04001000010G0304E2\r\n" + End, 4,
                    "'G' is not a hexadecimal digit"},
        DamagedCase{"FirstOfTwoFaults", Data + "\r\n:0400100001020304E3\r\nx\r\n" + End, 2,
                    "checksum is E3, expected E2"},
        DamagedCase{"NoLineEndAfterDamage", Data + "\r\n" + Data + "\r\n:0400", 3,
                    "record is too short to hold byte count, address, type and checksum"}),
    [](const testing::TestParamInfo<DamagedCase>& row) { return std::string(row.param.name); });

struct CleanCase {
  const char* name;
  std::string content;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class HexCleanFile : public testing::TestWithParam<CleanCase> {};

// On failure the message of the unexpected fault is printed, since the comparison alone may not
// show it readably.
TEST_P(HexCleanFile, Passes) {
  HexTempDir dir;
  const std::optional<HexFault> fault = CheckHexFile(dir.Write(GetParam().content));
  EXPECT_EQ(fault, std::nullopt) << (fault ? fault->message : "");
}

// These rows mark what the check must tolerate: blanks after a record, empty lines, lower-case
// digits, start address records, and extended addresses of zero. After the end-of-file record,
// text that is no record and a second end record pass, but a data record there is refused, as the
// table of refused files shows. SameBytesTwice repeats 03 and 04 at 0x0012 and 0x0013, where Data
// has already put them.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexCleanFile,
    testing::Values(
        CleanCase{"CrLf", Data + "\r\n" + End + "\r\n"},
        CleanCase{"LfOnly", Data + "\n" + Data + "\n" + End + "\n"},
        CleanCase{"LowerCaseDigits", ":0400100001020304e2\r\n:03000000aBcDeF96\r\n" + End},
        CleanCase{"TrailingBlanks", Data + "   \r\n" + Data + "\t\r\n" + End + " "},
        CleanCase{"LongestRecordThenBlanks",
                  LongestRecord() + " \r\n" + LongestRecord() + "  \t \r\n" + End},
        CleanCase{"BlankLines", "\r\n" + Data + "\r\n\r\n   \r\n" + End},
        CleanCase{"GarbageAfterEndRecord", Data + "\r\n" + End + "\r\nnot a record\r\n:zz"},
        CleanCase{"GarbageAfterSub", Data + "\r\n" + End + "\r\n\x1anot a record\r\n:zz"},
        CleanCase{"SecondEndRecord", Data + "\r\n" + End + "\r\n" + End + "\r\n"},
        // Records that overlap with the same values leave the device the same either way.
        CleanCase{"SameBytesTwice", Data + "\r\n" + test::Record(0x12, {3, 4}) + "\r\n" + End},
        CleanCase{"StartAddressRecords",
                  Data + "\r\n:0400000300003800C1\r\n:04000005000000CD2A\r\n" + End},
        CleanCase{"ExtendedAddressZero",
                  ":020000040000FA\r\n:020000020000FC\r\n" + Data + "\r\n" + End},
        CleanCase{"LongestRecord", ":FF000000" + std::string(510, '0') + "01\r\n" + End},
        CleanCase{"EmptyRecord",
                  ":00000000"
                  "00\r\n" +
                      Data + "\r\n" + End},
        CleanCase{"DataOnlyInTheBootArea", test::Record(0x1F00, {1, 2}) + "\r\n" + End}),
    [](const testing::TestParamInfo<CleanCase>& row) { return std::string(row.param.name); });

// Files whose every record is sound but that cannot be what was meant: cut short, empty,
// joined, or contradicting themselves. The runs would flash them without a word.
struct RefusedCase {
  const char* name;
  std::string content;
  // 0 when the fault belongs to the file as a whole and no line can be named, as with a file that
  // holds no data byte.
  unsigned line;
  std::string message;  // whole
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class HexRefusedFile : public testing::TestWithParam<RefusedCase> {};

// The whole message is compared because, unlike the damaged records, not all of these begin with
// "line N: ".
TEST_P(HexRefusedFile, WithItsReason) {
  const RefusedCase& c = GetParam();
  HexTempDir dir;
  const std::optional<HexFault> fault = CheckHexFile(dir.Write(c.content));
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->line, c.line);
  EXPECT_EQ(fault->message, c.message);
}

// Follows "ends at line N", where N is the last line with a record on it. Blank lines after it do
// not count, nor does what stands behind a SUB.
const std::string CutShort = " without its end-of-file record: cut short? nothing was written";

INSTANTIATE_TEST_SUITE_P(
    Cases, HexRefusedFile,
    testing::Values(
        RefusedCase{"CutShort", Data + "\r\n" + Data + "\r\n" + Data + "\r\n", 3,
                    "ends at line 3" + CutShort},
        RefusedCase{"CutShortInTheLastLineEnd", Data + "\r\n" + Data + "\r", 2,
                    "ends at line 2" + CutShort},
        RefusedCase{"CutShortThenBlankLines", Data + "\r\n" + Data + "\r\n\r\n  \r\n", 2,
                    "ends at line 2" + CutShort},
        RefusedCase{"CutShortLfOnly", Data + "\n" + Data + "\n", 2, "ends at line 2" + CutShort},
        RefusedCase{"EndRecordBehindSub", Data + "\r\n\x1a" + End + "\r\n", 1,
                    "ends at line 1" + CutShort},
        RefusedCase{"EmptyFile", "", 0, "holds no data byte at all"},
        RefusedCase{"OnlyLineEnds", "\r\n\r\n", 0, "holds no data byte at all"},
        RefusedCase{"OnlyAnEndRecord", End + "\r\n", 0, "holds no data byte at all"},
        RefusedCase{"DataRecordsWithoutBytes",
                    test::Record(0x40, {}) + "\r\n:020000040000FA\r\n" + End, 0,
                    "holds no data byte at all"},
        RefusedCase{"NoDataAndNoEnd", ":020000040000FA\r\n", 0, "holds no data byte at all"},
        RefusedCase{"TwoFilesJoined",
                    Data + "\r\n" + End + "\r\n" + test::Record(0x80, {9}) + "\r\n" + End, 3,
                    "line 3: data record after the end-of-file record of line 2 (two files "
                    "joined?)"},
        RefusedCase{"JoinedBehindOtherLines",
                    Data + "\r\n" + End + "\r\n\r\n:020000040000FA\r\nnote\r\n" + Data, 6,
                    "line 6: data record after the end-of-file record of line 2 (two files "
                    "joined?)"},
        RefusedCase{"JoinedDataRecordDamagedToo", Data + "\r\n" + End + "\r\n:0400100001", 3,
                    "line 3: data record after the end-of-file record of line 2 (two files "
                    "joined?)"},
        RefusedCase{"OneAddressTwoValues",
                    Data + "\r\n" + test::Record(0x40, {1}) + "\r\n" + test::Record(0x12, {3, 7}) +
                        "\r\n" + End,
                    3, "line 3: sets 0x0013 to 07, but line 1 set it to 04"},
        // Its tail would come round to 0x0000, over the reset vector.
        RefusedCase{
            "ARecordRunningPastFFFF",
            test::Record(0xFFFF, {1, 2}) + "\r\n" + test::Record(0x0000, {5}) + "\r\n" + End, 1,
            "line 1: data record at 0xFFFF with 2 bytes runs past 0xFFFF (its last 1 would wrap "
            "to 0x0000)"},
        RefusedCase{"ARecordRunningPastFFFFAfterGoodOnes",
                    Data + "\r\n" + test::Record(0xFFF8, std::vector<std::uint8_t>(16, 0x11)) +
                        "\r\n" + End,
                    2,
                    "line 2: data record at 0xFFF8 with 16 bytes runs past 0xFFFF (its last 8 "
                    "would wrap to 0x0000)"}),
    [](const testing::TestParamInfo<RefusedCase>& row) { return std::string(row.param.name); });

TEST(HexCheck, LeavesTheOpenFileRewound) {
  HexTempDir dir;
  HexFile file;
  ASSERT_TRUE(file.OpenHexFile(dir.Write(Data + "\r\n" + End + "\r\nnote\r\n")));
  // Moves past the only data record before the check. If the check began at the current position
  // it would find no data byte, so the nullopt below shows that it starts from the top.
  file.ReadHexRecord();
  EXPECT_EQ(CheckHexFile(file), std::nullopt);
  EXPECT_EQ(file.ReadHexRecord(), Data);
  EXPECT_EQ(file.LineNumber(), 1u);

  // Also after a fault, which stops the check in the middle of the file.
  ASSERT_TRUE(file.OpenHexFile(dir.Write("\r\n:0400\r\n" + End, "bad.hex")));
  ASSERT_TRUE(CheckHexFile(file).has_value());
  EXPECT_EQ(file.ReadHexRecord(), "");
  EXPECT_EQ(file.LineNumber(), 1u);
  EXPECT_EQ(file.ReadHexRecord(), ":0400");
}

}  // namespace
}  // namespace plenk
