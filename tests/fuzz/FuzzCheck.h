/*
 * Reports to stderr, then aborts, which libFuzzer treats as a crash.
 */
#pragma once
// A broken promise stops the fuzzer with the condition that failed.

#include <cstdio>
#include <cstdlib>

// The do-while makes it one statement, usable unbraced before an else; unlike assert, it stays
// active under NDEBUG.
#define FUZZ_CHECK(condition)                                                      \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)
