// The capture subsystem's command-line self-tests: one report line each. They open no device.
#pragma once
#include <cstddef>
#include <cstdint>

bool f16_capture_selftest(char* out, size_t cap);
bool f17_capture_selftest(char* out, size_t cap);
bool f18_capture_selftest(char* out, size_t cap);

// The de-click ramp: after the source stops, the last frame fades to silence over 128 frames;
// frame k (counter = 128 - k) is last x counter / 128, truncated toward zero.
constexpr uint32_t kDeclickFrames = 128;
inline int16_t declick_sample(int16_t last, uint32_t counter) {
    return static_cast<int16_t>(static_cast<int32_t>(last) * static_cast<int32_t>(counter) /
                                static_cast<int32_t>(kDeclickFrames));
}
