// The command line's log: rows as each record completes, never cleared, and a progress line
// on the error stream that never mixes into a row.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/ConsoleLog.h"
#include "PlenkUpdateU/MemoLog.h"
#include "PlenkUpdateU/TransferLog.h"

namespace plenk {
namespace {

// The same calls a run makes, to both logs.
void Rows(RunLog& log, unsigned rows, unsigned bytes) {
  log.ClearText();
  for (unsigned r = 0; r < rows; ++r) {
    log.LogBeginRow(static_cast<std::uint16_t>(r * 16));
    for (unsigned j = 1; j <= bytes; ++j) {
      if (j == 3) {
        log.LogAppendMismatch(j);
      } else {
        log.LogAppendByte(j, static_cast<std::uint8_t>(j));
      }
    }
    log.LogEndRow();
  }
  log.LogResult("Verify Error");
}

TEST(ConsoleLog, PrintsTheRowsTheWindowWouldShowWithoutClearing) {
  std::ostringstream out, err;
  ConsoleLog console(out, err, false);
  Rows(console, 300, 20);
  TextLog text;
  MemoLog memo(text);
  Rows(memo, 3, 20);

  const std::string firstRow = text.GetLine(1) + "\n" + text.GetLine(2) + "\n";
  EXPECT_EQ(out.str().substr(0, firstRow.size()), firstRow);
  std::size_t lines = 0;
  for (char c : out.str()) lines += c == '\n';
  EXPECT_EQ(lines, 300u * 2 + 1) << "every row and its continuation, then the result";
  EXPECT_EQ(out.str().substr(out.str().size() - 13), "Verify Error\n");
  EXPECT_TRUE(err.str().empty());
}

TEST(ConsoleLog, TheProgressLineIsClearedBeforeAnythingElseIsWritten) {
  std::ostringstream out, err;
  ConsoleLog console(out, err, true);
  Rows(console, 2, 4);
  console.Message("line 3: checksum is 3A, expected 3B");
  EXPECT_NE(err.str().find("\r2 records, at 0010"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("\r\033[Kline 3: checksum"), std::string::npos) << err.str();
  EXPECT_EQ(out.str().find('\r'), std::string::npos);
}

TEST(ConsoleLog, BootErrorGoesToTheOutput) {
  std::ostringstream out, err;
  ConsoleLog console(out, err, false);
  console.LogStatus("Boot Error");
  EXPECT_EQ(out.str(), "Boot Error\n");
}

}  // namespace
}  // namespace plenk
