#include "cli/Console.h"

#include <cerrno>

namespace plenk {

// Output that cannot be written (a reader gone away) is dropped: the stream's error state is
// cleared so that the lines after it are tried again, and the run goes on either way.
namespace {
void Write(std::ostream& s, const std::string& text) {
  s << text << std::flush;
  if (!s) s.clear();
}
}  // namespace

void Console::Hide() {
  if (!shown_) return;
  Write(err_, "\r\033[K");
  shown_ = false;
}

void Console::Show() {
  if (!progress_ || progressText_.empty()) return;
  Write(err_, "\r" + progressText_ + "\033[K");
  shown_ = true;
}

int Console::Data(const std::string& bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  errno = 0;
  out_ << bytes << std::flush;
  if (out_) return 0;
  const int error = errno != 0 ? errno : EIO;
  out_.clear();
  return error;
}

void Console::Out(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Hide();
  Write(out_, line + "\n");
  Show();
}

void Console::Err(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Hide();
  Write(err_, line + "\n");
  Show();
}

void Console::Result(const std::string& line, bool toOut) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Hide();
  if (toOut) Write(out_, line + "\n");
  if (!toOut || !outIsTerminal_) Write(err_, line + "\n");
  Show();
}

void Console::Progress(const std::string& text) {
  if (!progress_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  progressText_ = text;
  Show();
}

void Console::EndProgress() {
  const std::lock_guard<std::mutex> lock(mutex_);
  Hide();
  progressText_.clear();
}

}  // namespace plenk
