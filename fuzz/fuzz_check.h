// A property a harness states about its input: when it does not hold, say where and abort,
// so libFuzzer keeps the input as a finding.
#pragma once
#include <cstdio>
#include <cstdlib>

#define Check(ok)                                                   \
  do {                                                              \
    if (!(ok)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #ok); \
      std::abort();                                                 \
    }                                                               \
  } while (0)
