// "--nqptp-selftest": twelve synthetic PTP messages through the intake of a private observer,
// with the offsets, counts and selections that the snapshot must show.
#pragma once
#include <cstddef>

// Writes the report line (cut to `cap`); true on PASS.
bool ptp_observer_selftest(char* report, size_t cap);
