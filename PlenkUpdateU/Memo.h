#pragma once
// The transfer log's text box: a plain-text editor whose text blocks are the log's lines, so
// that a line wrapped on screen still counts as one.

#include <QPlainTextEdit>
#include <string>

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

 private:
  void ShowCaret(const QTextCursor& cursor);
};

}  // namespace plenk
