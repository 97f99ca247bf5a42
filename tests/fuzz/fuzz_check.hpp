#pragma once

// A property of a fuzz target that must hold: when it does not, the line and
// the condition go to standard error before the abort that libFuzzer reports.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(ok)                                                         \
  do {                                                                         \
    if (!(ok)) {                                                               \
      std::fprintf(stderr, "property broken at line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                            \
    }                                                                          \
  } while (false)
