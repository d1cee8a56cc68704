/*
 * Check aborts the process when its condition is false, after printing the condition's text and
 * line to stderr; the do-while(false) wrapper makes each use one statement, so it nests under
 * if/else.
 */
#pragma once
// Stops the run with the failed condition's line, which libFuzzer reports.

#include <cstdio>
#include <cstdlib>

#define Check(condition)                                                           \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (false)
