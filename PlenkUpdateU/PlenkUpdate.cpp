// Plenk Update: the window, or with a command the command line.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "shell/Entry.h"
#include "cli/CommandLine.h"

#ifdef _WIN32
#include <io.h>

#include "shell/Entry.h"
#define PLENK_ISATTY _isatty
#define PLENK_FILENO _fileno
#else
#include <unistd.h>
#define PLENK_ISATTY isatty
#define PLENK_FILENO fileno
#endif

#ifdef PLENK_WITH_WINDOW
#include "PlenkUpdateU/MainWindow.h"
constexpr bool WindowBuilt = true;
#else
constexpr bool WindowBuilt = false;
#endif

#if defined(__linux__) && defined(__GNUC__)
// Before the constructors of every library the program loads (the window's toolkit alone has
// dozens, some 15 ms of work): a signal in the program's first moments asks for a stop
// instead of ending it by its default action (SIGQUIT would dump core). Only the loader's own
// mapping of the libraries comes earlier.
static void PrepareAtLoad(int, char**, char**) { plenk::PrepareProcess(); }
__attribute__((section(".preinit_array"), used)) static void (*const prepareAtLoad)(
    int, char**, char**) = PrepareAtLoad;
#elif defined(__GNUC__) && !defined(_WIN32)
// Before every other constructor of the program.
__attribute__((constructor(101))) static void PrepareBeforeAnythingElse() {
  plenk::PrepareProcess();
}
#endif

int main(int argc, char** argv) {
  // Again for a compiler without constructor priorities; the second time changes nothing.
  plenk::PrepareProcess();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const plenk::Terminals terminals{PLENK_ISATTY(PLENK_FILENO(stdout)) != 0,
                                   PLENK_ISATTY(PLENK_FILENO(stderr)) != 0};
  const plenk::Dispatch dispatch =
      plenk::RunCommandLine(args, std::cout, std::cerr, terminals, WindowBuilt);
#ifdef PLENK_WITH_WINDOW
  if (dispatch.openWindow) return plenk::RunWindow(argc, argv);
#endif
  return dispatch.status;
}
