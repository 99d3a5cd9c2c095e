#pragma once
// The transfer log's text box: a plain-text editor whose text blocks are the log's lines, so
// that a line wrapped on screen still counts as one.

#include <QPlainTextEdit>
#include <string>
#include <vector>

#include "PlenkUpdateU/TransferLog.h"

namespace plenk {

// "Download ..." followed by 148 line breaks.
std::string InitialLogText();

class Memo : public QPlainTextEdit, public TransferLog {
  Q_OBJECT

 public:
  explicit Memo(QWidget* parent = nullptr);

  // Texts written hold no line breaks; one that did would make blocks of its own.
  int LineCount() const override;
  std::string GetLine(int i) const override;
  // Both leave the caret right after the text written and scroll it into sight.
  void SetLine(int i, const std::string& text) override;
  void AddLine(const std::string& text) override;
  void ClearText() override;

  // The whole text, lines joined with CR LF.
  std::string Text() const;
  // Splits at CR LF.
  void SetText(const std::string& text);
  // Replaces the lines from first to the end with lines (one at least); then the caret
  // stands on line caretLine after caretColumn characters, or at the end when caretLine is
  // negative, and is scrolled into sight.
  void ReplaceLinesFrom(int first, const std::vector<std::string>& lines, int caretLine,
                        int caretColumn);

 protected:
  // Shift+Enter makes the same line break as Enter: the editor's own soft break would be no
  // line for the log's line operations.
  void keyPressEvent(QKeyEvent* event) override;
  // The first show scrolls from the top only as far as the caret needs.
  void showEvent(QShowEvent* event) override;

 private:
  void ShowCaret(const QTextCursor& cursor);

  bool shownOnce_ = false;
};

}  // namespace plenk
