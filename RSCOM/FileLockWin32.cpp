/*
 * Holds a lock as an open file handle that shares nothing: TryLock opens the file, making it when
 * missing, and the destructor's CloseHandle lets others in again.
 */
#include <windows.h>

#include <system_error>

#include "RSCOM/FileLock.h"
#include "RSCOM/PortProblem.h"

namespace plenk {

FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Opened without sharing: while this program has it, every other open fails.
bool FileLock::TryLock(const std::string& path) {
  problem_.clear();
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before the message is built, as later system calls may replace the last error.
    const DWORD error = GetLastError();
    problem_ = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                   ? port_problem::Busy
                   : "cannot make its lock file " + path + ": " +
                         std::system_category().message(static_cast<int>(error));
    return false;
  }
  // Stored only on success, so -1 keeps meaning that there is nothing to close.
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

}  // namespace plenk
