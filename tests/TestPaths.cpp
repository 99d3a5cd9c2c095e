#include "TestPaths.h"

namespace plenk::test {

// Turns path macros from the build into constants; only the devsim one may be undefined.
const char* const UpdateExe = PLENK_UPDATE_EXE;
#ifdef PLENK_DEVSIM_EXE
const char* const DevsimExe = PLENK_DEVSIM_EXE;
#else
const char* const DevsimExe = "";
#endif
const char* const SourceDir = PLENK_SOURCE_DIR;

}  // namespace plenk::test
