// Every benchmark's entry, as listed in bench/Benchmarks.def.
#pragma once

#include "bench/Harness.h"

namespace plenkbench {

#define PLENK_BENCHMARK(function, flag, help) int function(const BenchSetup& setup);
#include "bench/Benchmarks.def"
#undef PLENK_BENCHMARK

}  // namespace plenkbench
