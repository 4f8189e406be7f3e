#include <benchmark/benchmark.h>  // placeholder: filled in by its own change
