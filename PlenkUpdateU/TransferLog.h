#pragma once
// The transfer log's five line operations. Lines are separated by CR LF and numbered from 0;
// the text always has at least one line. The window's text box and the plain-text model
// implement the same rules, so the log rows land on the same lines in both.

#include <string>
#include <vector>

namespace plenk {

class TransferLog {
 public:
  virtual ~TransferLog() = default;
  // The number of lines, not counting the last line when it is empty.
  virtual int LineCount() const = 0;
  // Line i without its line break; empty when line i does not exist.
  virtual std::string GetLine(int i) const = 0;
  // Replaces the characters of line i (not its line break); nothing when it does not exist.
  virtual void SetLine(int i, const std::string& text) = 0;
  // Makes text the line numbered LineCount(): appended with a line break after it when the
  // last line is empty, else after a line break.
  virtual void AddLine(const std::string& text) = 0;
  virtual void ClearText() = 0;
};

// The log as plain text, kept as a list of lines (the last one possibly empty).
class TextLog : public TransferLog {
 public:
  TextLog() = default;
  explicit TextLog(const std::string& text) { SetText(text); }

  int LineCount() const override;
  std::string GetLine(int i) const override;
  void SetLine(int i, const std::string& text) override;
  void AddLine(const std::string& text) override;
  void ClearText() override;

  // The whole text, lines joined with CR LF.
  std::string Text() const;
  // Splits at CR LF.
  void SetText(const std::string& text);
  // Every line, the empty last one included.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_{std::string()};
};

}  // namespace plenk
