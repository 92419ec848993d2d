// The own coder's command-line self-tests; neither needs a network, a receiver or the library.
#pragma once
#include <cstddef>
#include <cstdint>

#include "alac/own_frame.h"

// "--qvown-alac-selftest": four fixed packets and 64 noise blocks, each encoded and checked.
bool qvown_alac_selftest(char* report, size_t report_size);

// "--fix21-oraclesnkgold-selftest": 320 noise blocks through the own coder, its check and the
// escape fallback, as backend mode 3 runs them without the library's decoder.
bool oraclegold_continuity_selftest(char* report, size_t report_size);

// The coder the tests run, so that a faulty coder's report can be shown; the two tests above
// run the system's own (qvown_ag0_encode and qvown_oracle_check).
struct OwnCoder {
    bool (*encode)(const int16_t* pcm, OwnFrameResult* result);
    bool (*check)(const uint8_t* frame, size_t frame_len, const int16_t* pcm, char* reason, size_t reason_size);
};
bool qvown_alac_selftest_with(const OwnCoder* coder, char* report, size_t report_size);
bool oraclegold_continuity_selftest_with(const OwnCoder* coder, char* report, size_t report_size);
