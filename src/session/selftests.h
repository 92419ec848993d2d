// Command-line self-tests of the receiver session that need no receiver.
#pragma once
#include <cstddef>
#include <cstdint>

// The event channel stops within 600 ms: mode 0 with a reader waiting for data, mode 1 with a
// reader holding one of a frame's two length bytes. `elapsed_ms` is the stop's duration.
bool event_stop_selftest(int mode, uint32_t* elapsed_ms);

// Limits against a hostile receiver: the escape frame's size, an oversized reply, an oversized
// Session token and the checked copy of header fields. Five report lines; true for PASS.
bool f10_hardening_selftest(char* report, size_t cap);
