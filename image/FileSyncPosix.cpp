/*
 * Pushes stdio data and folder entries to disk through fsync, and compares a link's owner with the
 * effective user.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/FileSync.h"

namespace plenk {

bool SyncFile(std::FILE* file) { return std::fflush(file) == 0 && fsync(fileno(file)) == 0; }

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool LinkOfAnotherUser(const std::string& name) {
  struct stat st {};
  // lstat examines the link itself, where stat would report its target; a missing name gives
  // false.
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != geteuid();
}

}  // namespace plenk
