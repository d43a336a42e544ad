#pragma once
// What a fuzz target does when a property it checks does not hold: say which, and
// abort, which libFuzzer and the plain driver both take for a crash.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                                         \
  do {                                                                                                      \
    if (!(condition)) {                                                                                     \
      std::fprintf(stderr, "fuzz property broken: %s (%s, %s:%d)\n", what, #condition, __FILE__, __LINE__); \
      std::abort();                                                                                         \
    }                                                                                                       \
  } while (false)
