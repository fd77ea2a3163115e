/*
 * Reports a failed expectation on stderr, then aborts so the run stops.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzEntries.h"

namespace tessaline::fuzz {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz expectation failed: %s\n", what);
    std::abort();
}

}  // namespace tessaline::fuzz
