#pragma once
// An exclusive hold on a lock file, for a simulated device whose flash a file keeps: two
// commands on one such device would each load the flash and the later save would undo the
// earlier one, so the second is refused as busy, as a real port in use is. The system drops
// the hold when the process ends, however it ends, so a killed program leaves no stale lock.
// One implementation per platform.

#include <cstdint>
#include <string>

namespace plenk {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Holds path (made when missing; it stays, empty, afterwards) until the object goes. False
  // when another holder has it (Problem() is port_problem::Busy) or it cannot be made.
  bool TryLock(const std::string& path);
  const std::string& Problem() const { return problem_; }

 private:
  std::intptr_t handle_ = -1;
  std::string problem_;
};

}  // namespace plenk
