#pragma once
// Puts what was written on disk before the program relies on it (a backup before the first
// page is written, OUT before its OK): a crash of the machine then finds the whole file.

#include <cstdio>
#include <string>

namespace plenk {

// The file's written bytes to disk (flushed first). False when the system refuses.
bool SyncFile(std::FILE* file);
// The folder's entries to disk, after a file was renamed into it; nothing where a folder
// cannot be synced.
void SyncFolder(const std::string& folder);
// Whether name is a symbolic link that another user owns: following it would write wherever
// that user points. False where links have no owner.
bool LinkOfAnotherUser(const std::string& name);

}  // namespace plenk
