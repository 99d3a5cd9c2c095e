/*
 * Keeps the log as a list that is never left empty, since LineCount and AddLine read its last
 * element unchecked: ClearText leaves one empty string, and SetText adds whatever follows the last
 * break, even when that is nothing.
 */
#include "PlenkUpdateU/TransferLog.h"

namespace plenk {

int TextLog::LineCount() const {
  const int n = static_cast<int>(lines_.size());
  return lines_.back().empty() ? n - 1 : n;
}

std::string TextLog::GetLine(int i) const {
  if (i < 0 || i >= static_cast<int>(lines_.size())) return {};
  return lines_[i];
}

void TextLog::SetLine(int i, const std::string& text) {
  if (i < 0 || i >= static_cast<int>(lines_.size())) return;
  lines_[i] = text;
}

void TextLog::AddLine(const std::string& text) {
  // Adding "b" to {"a", ""} gives {"a", "b", ""}, and adding it to {"a"} gives {"a", "b"}.
  if (lines_.back().empty()) {
    lines_.back() = text;
    lines_.emplace_back();
  } else {
    lines_.push_back(text);
  }
}

void TextLog::ClearText() { lines_.assign(1, std::string()); }

std::string TextLog::Text() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines_[i];
  }
  return text;
}

void TextLog::SetText(const std::string& text) {
  lines_.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines_.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  lines_.push_back(text.substr(start));
}

}  // namespace plenk
