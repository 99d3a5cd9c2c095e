#pragma once
// Where the programs under test and the sources lie. They are defined in one file only, so
// that the build folder's path reaches no other test's compilation (which a compiler cache
// can then share between clones).

namespace plenk::test {

extern const char* const UpdateExe;  // plenk-update
extern const char* const DevsimExe;  // plenk-devsim; empty where it is not built
extern const char* const SourceDir;  // the clone's root

}  // namespace plenk::test
