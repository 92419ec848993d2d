// The own coder's command-line self-tests; neither needs a network, a receiver or the library.
#pragma once
#include <cstddef>

// "--qvown-alac-selftest": four fixed packets and 64 noise blocks, each encoded and checked.
bool qvown_alac_selftest(char* report, size_t report_size);

// "--fix21-oraclesnkgold-selftest": 320 noise blocks through the own coder, its check and the
// escape fallback, as backend mode 3 runs them without the library's decoder.
bool oraclegold_continuity_selftest(char* report, size_t report_size);
