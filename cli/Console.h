#pragma once
// The command line's two streams, shared by every run of one command: whole lines only, one
// writer at a time, and on a terminal one progress line at the bottom of the error stream
// that is taken away before anything else is written and drawn again after.
//
// Results go where people look: on standard output, and also on standard error when standard
// output is not a terminal (redirected or piped), so that the terminal always shows them.

#include <mutex>
#include <ostream>
#include <string>

namespace plenk {

class Console {
 public:
  // outIsTerminal: standard output is a terminal. progress: standard error is one, so a
  // progress line may be drawn there.
  Console(std::ostream& out, std::ostream& err, bool outIsTerminal, bool progress)
      : out_(out), err_(err), outIsTerminal_(outIsTerminal), progress_(progress) {}

  // A line of the transfer log or a table.
  void Out(const std::string& line);
  // A message of the program's own.
  void Err(const std::string& line);
  // A file's bytes on standard output (read OUT "-"), as they are. 0 when the stream took
  // them all, else the system's error number (EIO when it gave none).
  int Data(const std::string& bytes);
  // A result line: standard output, and standard error too unless the output is a terminal.
  // toOut false: standard error only (standard output carries JSON).
  void Result(const std::string& line, bool toOut = true);
  // Draws the progress line anew; nothing when standard error is no terminal.
  void Progress(const std::string& text);
  void EndProgress();

  bool ShowsProgress() const { return progress_; }

 private:
  void Hide();
  void Show();

  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  bool outIsTerminal_;
  bool progress_;
  std::string progressText_;
  bool shown_ = false;
};

}  // namespace plenk
