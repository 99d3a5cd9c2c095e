#pragma once
// The fuzzed bytes as a file with a name, since the HEX reader opens files by name. A
// memory file (memfd) reached through /proc/self/fd costs no disk; where the reader cannot
// open that, a file in /dev/shm (or the temp directory) takes its place.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/HexFile.h"

namespace plenk::fuzz {

class MemFile {
 public:
  MemFile() {
    fd_ = memfd_create("plenk-fuzz.hex", 0);
    if (fd_ >= 0) {
      name_ = "/proc/self/fd/" + std::to_string(fd_);
      if (Write("", 0) && Opens()) return;
      ::close(fd_);
    }
    std::error_code error;
    const auto dir = std::filesystem::exists("/dev/shm", error)
                         ? std::filesystem::path("/dev/shm")
                         : std::filesystem::temp_directory_path();
    name_ = (dir / ("plenk-fuzz-" + std::to_string(::getpid()) + ".hex")).string();
    fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0 || !Opens()) {
      std::fprintf(stderr, "no file the HEX reader can open: %s\n", name_.c_str());
      std::abort();
    }
    unlink_ = true;
  }
  ~MemFile() {
    ::close(fd_);
    if (unlink_) ::unlink(name_.c_str());
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the whole content.
  bool Write(const void* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void WriteOrDie(const void* data, std::size_t size) {
    if (!Write(data, size)) {
      std::perror("writing the fuzz input file");
      std::abort();
    }
  }
  const std::string& Name() const { return name_; }

 private:
  bool Opens() const {
    HexFile file;
    return file.OpenHexFile(name_);
  }

  int fd_ = -1;
  std::string name_;
  bool unlink_ = false;
};

}  // namespace plenk::fuzz
