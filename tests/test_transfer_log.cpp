// The transfer log: its line operations, and the log rows that the runs write with them.

#include <gtest/gtest.h>

#include "LogLineCases.h"
#include "PlenkUpdateU/MemoLog.h"
#include "PlenkUpdateU/TransferLog.h"

namespace plenk::test {
namespace {

// Each script from LineCases() runs against a fresh TextLog, so a case depends on nothing an
// earlier one left. The LogRows tests further down work one layer up: MemoLog writes rows and
// results, and the expected text is read back from the TextLog beneath it.
class TextLogLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(TextLogLines, FollowTheCountingRules) {
  const LineCase& c = GetParam();
  TextLog log(c.initial);
  for (const LineOp& op : c.ops) {
    switch (op.kind) {
      case LineOp::Set:
        log.SetLine(op.line, op.text);
        break;
      case LineOp::Add:
        log.AddLine(op.text);
        break;
      case LineOp::Clear:
        log.ClearText();
        break;
    }
  }
  EXPECT_EQ(log.Text(), c.expected);
  EXPECT_EQ(log.LineCount(), c.expectedCount);
  if (c.probeText) {
    EXPECT_EQ(log.GetLine(c.probeLine), c.probeText);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TextLogLines, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes one record's row the way the runs do.
void Row(MemoLog& log, std::uint16_t address, const std::vector<int>& bytes) {
  log.LogBeginRow(address);
  // j is the byte's 1-based place in the record and moves on for mismatches too, so a differing
  // byte keeps its place in the row. A negative entry in bytes stands for a mismatch, which the
  // log shows as "er".
  unsigned j = 0;
  for (int b : bytes) {
    ++j;
    if (b < 0) {
      log.LogAppendMismatch(j);
    } else {
      log.LogAppendByte(j, static_cast<std::uint8_t>(b));
    }
  }
  log.LogEndRow();
}

// Counting values from first, wrapped to a byte: Bytes(20) is 01 to 14 in hex, so a value in the
// log also tells its place in the record.
std::vector<int> Bytes(unsigned n, int first = 1) {
  std::vector<int> v;
  for (unsigned i = 0; i < n; ++i) v.push_back((first + static_cast<int>(i)) & 0xFF);
  return v;
}

TEST(LogRows, WorkedExampleOfAFlash) {
  TextLog text("Download ...\r\n\r\n");
  MemoLog log(text);
  log.ClearText();
  Row(log, 0x0000,
      {0x0C, 0x94, 0x34, 0x00, 0x0C, 0x94, 0x46, 0x00, 0x0C, 0x94, 0x46, 0x00, 0x0C, 0x94, 0x46,
       0x00});
  Row(log, 0x0010, Bytes(20));
  log.LogResult("Flash Write OK  ");
  EXPECT_EQ(text.Text(),
            "\r\n"
            "0000  0C 94 34 00 0C 94 46 00 0C 94 46 00 0C 94 46 00\r\n"
            "0010  01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10\r\n"
            "      11 12 13 14\r\n"
            "Flash Write OK  ");
  // Six characters of address and spaces, then 16 two-digit bytes with 15 spaces between them: 6 +
  // 32 + 15 = 53. The continuation has 6 + 8 + 3 = 17.
  EXPECT_EQ(text.GetLine(1).size(), 53u);
  EXPECT_EQ(text.GetLine(3).size(), 17u);
}

TEST(LogRows, WorkedExampleOfAVerifyWithTwoDifferences) {
  TextLog text;
  MemoLog log(text);
  log.ClearText();
  Row(log, 0x0000,
      {0x0C, 0x94, 0x34, -1, 0x0C, 0x94, 0x46, 0x00, 0x0C, 0x94, 0x46, 0x00, 0x0C, 0x94, 0x46,
       0x00});
  std::vector<int> second = Bytes(20);
  // Index 18 is the 19th byte, so its mark lands third on the continuation line, after 11 and 12.
  second[18] = -1;  // address 0x0022
  Row(log, 0x0010, second);
  log.LogResult("Verify Error");
  EXPECT_EQ(text.GetLine(1), "0000  0C 94 34 er 0C 94 46 00 0C 94 46 00 0C 94 46 00");
  EXPECT_EQ(text.GetLine(3), "      11 12 er 14");
  EXPECT_EQ(text.GetLine(4), "Verify Error");
  EXPECT_EQ(text.LineCount(), 5);
}

TEST(LogRows, ContinuationLineFromTheSeventeenthByte) {
  struct Case {
    unsigned bytes;
    int lines;  // rows' lines after line 0
    std::size_t lastLength;
  };
  // Address and one space make 5 characters, and a byte adds 3: 5 + 16 * 3 = 53. A row breaks just
  // once: of 40 bytes the remaining 24 share the continuation, 5 + 24 * 3 = 77.
  for (const Case c :
       {Case{0, 1, 5}, Case{16, 1, 53}, Case{17, 2, 8}, Case{32, 2, 53}, Case{40, 2, 77}}) {
    SCOPED_TRACE(c.bytes);
    TextLog text;
    MemoLog log(text);
    log.ClearText();
    Row(log, 0x1F00, Bytes(c.bytes));
    Row(log, 0x0040, Bytes(1));
    EXPECT_EQ(text.GetLine(1).substr(0, 5), "1F00 ");
    EXPECT_EQ(text.GetLine(c.lines).size(), c.lastLength);
    if (c.lines == 2) {
      EXPECT_EQ(text.GetLine(2).substr(0, 8), "      11");
    }
    EXPECT_EQ(text.GetLine(c.lines + 1), "0040  01") << "the next row follows without a gap";
  }
}

TEST(LogRows, AMismatchAtTheSeventeenthByteStillStartsTheContinuation) {
  TextLog text;
  MemoLog log(text);
  log.ClearText();
  std::vector<int> bytes = Bytes(17);
  bytes[16] = -1;
  Row(log, 0, bytes);
  EXPECT_EQ(text.GetLine(2), "      er");
}

TEST(LogRows, AFileWithoutDataLeavesTheResultOnLineZero) {
  TextLog text("old\r\nlines");
  MemoLog log(text);
  log.ClearText();
  log.LogResult("Verify OK");
  EXPECT_EQ(text.Text(), "Verify OK\r\n");
}

TEST(LogRows, TheLogClearsAtTheTwoHundredAndSixtyFirstRow) {
  for (const bool oneMore : {false, true}) {
    SCOPED_TRACE(oneMore);
    TextLog text;
    MemoLog log(text);
    log.ClearText();
    for (int r = 0; r < 260; ++r) Row(log, static_cast<std::uint16_t>(r * 16), Bytes(16));
    EXPECT_EQ(text.GetLine(0), "");
    EXPECT_EQ(text.GetLine(1).substr(0, 4), "0000");
    EXPECT_EQ(text.GetLine(260).substr(0, 4), "1030");
    if (!oneMore) {
      log.LogResult("Verify OK");
      EXPECT_EQ(text.GetLine(261), "Verify OK");
      continue;
    }
    Row(log, 0x2000, Bytes(16));  // the 261st row clears and lands on line 0
    EXPECT_EQ(text.GetLine(0).substr(0, 4), "2000");
    EXPECT_EQ(text.LineCount(), 1);
    log.LogResult("Flash Write OK  ");
    EXPECT_EQ(text.GetLine(1), "Flash Write OK  ");
    EXPECT_EQ(text.LineCount(), 2);
  }
}

TEST(LogRows, AContinuationLineOn261MakesTheNextRowClear) {
  TextLog text;
  MemoLog log(text);
  log.ClearText();
  for (int r = 0; r < 259; ++r) Row(log, 0, Bytes(1));
  Row(log, 0x0100, Bytes(20));  // row on 260, continuation on 261
  EXPECT_EQ(text.GetLine(260).substr(0, 4), "0100");
  EXPECT_EQ(text.GetLine(261), "      11 12 13 14");
  Row(log, 0x0200, Bytes(1));
  EXPECT_EQ(text.Text(), "0200  01") << "cleared, and the row on line 0";
}

TEST(LogRows, StatusReplacesLineOneOnly) {
  TextLog text;
  MemoLog log(text);
  log.ClearText();
  Row(log, 0, Bytes(2));
  Row(log, 2, Bytes(2));
  log.LogResult("Flash Write OK  ");
  log.LogStatus("Boot Error");
  EXPECT_EQ(text.Text(), "\r\nBoot Error\r\n0002  01 02\r\nFlash Write OK  ");

  TextLog single("only one line");
  MemoLog singleLog(single);
  singleLog.LogStatus("Boot Error");
  EXPECT_EQ(single.Text(), "only one line") << "no line 1, nothing written";
}

TEST(LogRows, AFaultLineStandsAboveTheResult) {
  TextLog text("Download ...\r\n\r\n");
  MemoLog log(text);
  log.ClearText();
  log.LogFault("line 3: checksum is 3A, expected 3B");
  log.LogResult("Flash Write Error");
  EXPECT_EQ(text.Text(), "line 3: checksum is 3A, expected 3B\r\nFlash Write Error");
}

}  // namespace
}  // namespace plenk::test
