// The command line's log: rows as each record completes, never cleared, and a progress line
// on the error stream that never mixes into a row.

#include <gtest/gtest.h>

#include <sstream>

#include "PlenkUpdateU/MemoLog.h"
#include "PlenkUpdateU/TransferLog.h"
#include "cli/Console.h"
#include "cli/ConsoleLog.h"

namespace plenk {
namespace {

// The same calls a run makes, to both logs.
void Rows(RunLog& log, unsigned rows, unsigned bytes) {
  log.ClearText();
  for (unsigned r = 0; r < rows; ++r) {
    // Row addresses step by 16 whatever the byte count; 300 rows end at 299 * 16 = 4784, and the
    // cast would wrap from row 4096 on.
    log.LogBeginRow(static_cast<std::uint16_t>(r * 16));
    for (unsigned j = 1; j <= bytes; ++j) {
      // Byte numbers start at 1, so a row needs at least three bytes to contain a mismatch.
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
  Console screen(out, err, true, false);
  ConsoleLog console(screen, {});
  Rows(console, 300, 20);
  TextLog text;
  MemoLog memo(text);
  // Three rows are enough here, because only the first row's two lines serve as the pattern for
  // the console's text.
  Rows(memo, 3, 20);

  const std::string firstRow = text.GetLine(1) + "\n" + text.GetLine(2) + "\n";
  EXPECT_EQ(out.str().substr(0, firstRow.size()), firstRow);
  std::size_t lines = 0;
  for (char c : out.str()) lines += c == '\n';
  EXPECT_EQ(lines, 300u * 2 + 1) << "every row and its continuation, then the result";
  // 13 is the twelve characters of the result plus its line end.
  EXPECT_EQ(out.str().substr(out.str().size() - 13), "Verify Error\n");
  EXPECT_TRUE(err.str().empty()) << "the output is a terminal: the result is there already";
}

TEST(ConsoleLog, TheProgressLineIsTakenAwayBeforeAnyLineAndDrawnAgainAfter) {
  std::ostringstream out, err;
  Console screen(out, err, false, true);
  ConsoleLog console(screen, {});
  screen.Progress("3/10 pages (30%)");
  Rows(console, 1, 4);
  console.Message("line 3: checksum is 3A, expected 3B");
  // The row itself goes to the output, so here it leaves only an erase and a redraw. The result
  // shows up between such a pair because the output is no terminal, and the message because it
  // goes to the error stream.
  EXPECT_EQ(err.str(),
            "\r3/10 pages (30%)\033[K"          // drawn
            "\r\033[K\r3/10 pages (30%)\033[K"  // around the row
            "\r\033[KVerify Error\n\r3/10 pages (30%)\033[K"
            "\r\033[Kline 3: checksum is 3A, expected 3B\n\r3/10 pages (30%)\033[K");
  EXPECT_EQ(out.str().find('\r'), std::string::npos) << "nothing of it in the output";
  screen.EndProgress();
  EXPECT_EQ(err.str().substr(err.str().size() - 4), "\r\033[K");
}

// Where the result goes, by where the output goes and what it carries.
TEST(ConsoleLog, ResultsGoWherePeopleLook) {
  // The result is repeated on the error stream when the output is no terminal, so a redirected run
  // still shows it. With resultToOut off it goes to the error stream alone, even if the output is
  // a terminal.
  struct Case {
    bool outIsTerminal, rows, resultToOut;
    const char* out;
    const char* err;
  } cases[] = {
      {true, true, true, "0000  01\nFlash Write OK  \n", ""},
      {false, true, true, "0000  01\nFlash Write OK  \n", "Flash Write OK  \n"},
      {false, false, true, "Flash Write OK  \n", "Flash Write OK  \n"},  // --quiet
      {true, false, false, "", "Flash Write OK  \n"},                    // --json
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    Console screen(out, err, c.outIsTerminal, false);
    ConsoleLogOptions options;
    options.rows = c.rows;
    options.resultToOut = c.resultToOut;
    ConsoleLog console(screen, options);
    console.LogBeginRow(0);
    console.LogAppendByte(1, 1);
    console.LogEndRow();
    console.LogResult("Flash Write OK  ");
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(ConsoleLog, OutputThatCannotBeWrittenIsDroppedAndTheNextLineTriedAgain) {
  std::ostringstream out, err;
  Console screen(out, err, true, false);
  // With badbit set, the stream refuses every insertion until its state is cleared. The exact
  // match below needs that clearing to come after the failed attempt: sooner, "lost" would be
  // written too; never, "kept" would be missing.
  out.setstate(std::ios::badbit);
  screen.Out("lost");
  screen.Out("kept");
  EXPECT_EQ(out.str(), "kept\n");
}

}  // namespace
}  // namespace plenk
