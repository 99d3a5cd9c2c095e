/*
 * Holds a lock as an open descriptor: TryLock takes a non-blocking flock on the file, and the
 * destructor's close gives it up.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "RSCOM/FileLock.h"
#include "RSCOM/PortProblem.h"

namespace plenk {

FileLock::~FileLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool FileLock::TryLock(const std::string& path) {
  problem_.clear();
  // O_CLOEXEC keeps a program started from this one from inheriting the descriptor, and with it
  // the lock.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    problem_ = "cannot make its lock file " + path + ": " +
               std::error_code(errno, std::generic_category()).message();
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    close(fd);
    problem_ = error == EWOULDBLOCK ? port_problem::Busy
                                    : "cannot lock " + path + ": " +
                                          std::error_code(error, std::generic_category()).message();
    return false;
  }
  handle_ = fd;
  return true;
}

}  // namespace plenk
