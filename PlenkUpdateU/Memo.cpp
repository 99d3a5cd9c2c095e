#include "PlenkUpdateU/Memo.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace plenk {

namespace {

QString ToQt(const std::string& text) { return QString::fromStdString(text); }

// Courier, or what the system offers in its place; a proportional stand-in would break the
// columns of the log rows, so then the system's fixed-pitch font is taken.
QFont LogFont() {
  QFont font(QStringLiteral("Courier"));
  font.setStyleHint(QFont::TypeWriter);
  font.setPixelSize(11);
  if (!QFontInfo(font).fixedPitch()) {
    font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(11);
  }
  return font;
}

}  // namespace

std::string InitialLogText() {
  std::string text = "Download ...";
  for (int i = 0; i < 148; ++i) text += "\r\n";
  return text;
}

Memo::Memo(QWidget* parent) : QPlainTextEdit(parent) {
  setFont(LogFont());
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setTabChangesFocus(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  SetText(InitialLogText());
}

int Memo::LineCount() const {
  const QTextDocument* doc = document();
  // A block's length counts its separator: an empty block has length 1.
  return doc->blockCount() - (doc->lastBlock().length() <= 1 ? 1 : 0);
}

std::string Memo::GetLine(int i) const {
  if (i < 0 || i >= document()->blockCount()) return {};
  return document()->findBlockByNumber(i).text().toStdString();
}

void Memo::SetLine(int i, const std::string& text) {
  if (i < 0 || i >= document()->blockCount()) return;
  QTextCursor cursor(document()->findBlockByNumber(i));
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(ToQt(text));
  ShowCaret(cursor);
}

void Memo::AddLine(const std::string& text) {
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  if (document()->lastBlock().length() <= 1) {
    cursor.insertText(ToQt(text));
    cursor.insertBlock();
  } else {
    cursor.insertBlock();
    cursor.insertText(ToQt(text));
  }
  ShowCaret(cursor);
}

void Memo::ClearText() {
  QTextCursor cursor(document());
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
}

std::string Memo::Text() const {
  std::string text;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    if (block != document()->begin()) text += "\r\n";
    text += block.text().toStdString();
  }
  return text;
}

void Memo::SetText(const std::string& text) {
  QString joined = ToQt(text);
  joined.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  setPlainText(joined);
  // setPlainText starts a new history; the log keeps none.
  setUndoRedoEnabled(false);
}

void Memo::ReplaceLinesFrom(int first, const std::vector<std::string>& lines, int caretLine,
                            int caretColumn) {
  QString joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += QLatin1Char('\n');
    joined += ToQt(lines[i]);
  }
  QTextCursor cursor(document());
  first = std::min(first, document()->blockCount() - 1);
  cursor.setPosition(document()->findBlockByNumber(first).position());
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.insertText(joined);
  if (caretLine >= 0 && caretLine < document()->blockCount()) {
    const QTextBlock block = document()->findBlockByNumber(caretLine);
    cursor.setPosition(block.position() + std::min(caretColumn, block.length() - 1));
  }
  ShowCaret(cursor);
}

void Memo::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & Qt::ShiftModifier) != 0) {
    if (!isReadOnly()) textCursor().insertBlock();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void Memo::ShowCaret(const QTextCursor& cursor) {
  setTextCursor(cursor);
  ensureCursorVisible();
}

void Memo::showEvent(QShowEvent* event) {
  QPlainTextEdit::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  // Before the window is shown the box has no size of its own, so a caret shown then (the
  // status line of the port opened at start-up) scrolled it as if it held a single line.
  verticalScrollBar()->setValue(0);
  ensureCursorVisible();
}

}  // namespace plenk
