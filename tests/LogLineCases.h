/*
 * Holds edge cases for editing CR LF text by line, as plain data that a test can run against each
 * implementation. A case starts from its initial text, applies its operations in order, then gives
 * the whole resulting text, the line count and one line to read back. The rows fill the structs by
 * position, so reordering members changes what they mean.
 */
#pragma once
// The transfer log's line operations as a table of cases, for any implementation: the
// plain-text model and the window's text box must both pass it.

#include <ostream>
#include <string>
#include <vector>

namespace plenk::test {

struct LineOp {
  // Add puts its text at the end and keeps the ending style: "A" becomes "A\r\nX", but "A\r\n"
  // becomes "A\r\nX\r\n".
  enum Kind { Set, Add, Clear } kind;
  // Zero-based; Set outside the existing lines, such as -1, changes nothing.
  int line = 0;
  const char* text = "";
};

struct LineCase {
  const char* name;
  const char* initial;  // lines separated by CR LF
  std::vector<LineOp> ops;
  const char* expected;
  int expectedCount;
  // A line to read afterwards and what it must give.
  int probeLine = 0;
  const char* probeText = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
inline void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"EmptyCountsZero", "", {}, "", 0, 0, ""},
      {"OneLineCountsOne", "A", {}, "A", 1, 0, "A"},
      {"TrailingBreakNotCounted", "A\r\n", {}, "A\r\n", 1, 1, ""},
      {"TwoBreaksCountTwo", "A\r\n\r\n", {}, "A\r\n\r\n", 2, 1, ""},
      {"AddOnEmpty", "", {{LineOp::Add, 0, "X"}}, "X\r\n", 1, 0, "X"},
      {"AddAfterLineWithoutBreak", "A", {{LineOp::Add, 0, "X"}}, "A\r\nX", 2, 1, "X"},
      {"AddAfterLineWithBreak", "A\r\n", {{LineOp::Add, 0, "X"}}, "A\r\nX\r\n", 2, 1, "X"},
      {"AddEmptyAfterLine", "A", {{LineOp::Add, 0, ""}}, "A\r\n", 1, 1, ""},
      {"AddEmptyOnEmpty", "", {{LineOp::Add, 0, ""}}, "\r\n", 1, 0, ""},
      {"SetLastEmptyLineRemovesTheBreak", "A\r\n", {{LineOp::Set, 1, "X"}}, "A\r\nX", 2, 1, "X"},
      {"SetMissingLineDoesNothing", "A", {{LineOp::Set, 1, "X"}}, "A", 1, 5, ""},
      {"SetNegativeLineDoesNothing", "A", {{LineOp::Set, -1, "X"}}, "A", 1, -1, ""},
      {"SetKeepsTheLineBreak", "A\r\nB\r\nC", {{LineOp::Set, 1, "XY"}}, "A\r\nXY\r\nC", 3, 1, "XY"},
      {"ClearThenSetLineZero", "A\r\nB", {{LineOp::Clear}, {LineOp::Set, 0, "T"}}, "T", 1, 0, "T"},
      {"ClearLeavesOneEmptyLine", "A\r\nB\r\n", {{LineOp::Clear}}, "", 0, 0, ""},
      {"StatusLineBelowDownload",
       "Download ...\r\n\r\n\r\n",
       {{LineOp::Set, 1, "COM1 geöffnet"}},
       "Download ...\r\nCOM1 geöffnet\r\n\r\n",
       3,
       1,
       "COM1 geöffnet"},
      {"LongLineStaysOneLine",
       "",
       {{LineOp::Add, 0,
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789"}},
       "0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789\r\n",
       1,
       1,
       ""},
  };
  return cases;
}

}  // namespace plenk::test
