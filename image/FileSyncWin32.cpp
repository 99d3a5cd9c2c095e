#include <io.h>

#include "image/FileSync.h"

namespace plenk {

bool SyncFile(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

// Windows has no handle on a folder to flush; its renames are journalled.
void SyncFolder(const std::string&) {}

bool LinkOfAnotherUser(const std::string&) { return false; }

}  // namespace plenk
