// Plenk Update: the window, or with arguments the command line.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "PlenkUpdateU/CommandLine.h"

#ifdef _WIN32
#include <io.h>

#include "PlenkUpdateU/Entry.h"
#define PLENK_ISATTY _isatty
#define PLENK_FILENO _fileno
#else
#include <unistd.h>
#define PLENK_ISATTY isatty
#define PLENK_FILENO fileno
#endif

#ifdef PLENK_WITH_WINDOW
#include "PlenkUpdateU/MainWindow.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  plenk::PrepareProcess();
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
#ifdef PLENK_WITH_WINDOW
  if (!plenk::IsCommandLine(args)) return plenk::RunWindow(argc, argv);
#endif
  const bool progress = PLENK_ISATTY(PLENK_FILENO(stderr)) != 0;
  return plenk::RunCommandLine(args, std::cout, std::cerr, progress);
}
