// What the window computes from its controls, without any widget: the receiver entries of the
// combos, the PLAY request, the gain steps. Kept apart so that it can be checked without a
// display.
#pragma once
#include <cstddef>
#include <cstdint>

#include "controller/app_state.h"
#include "discovery/receiver.h"

constexpr size_t kComboTextCapacity = 512;  // entry texts are at most 511 bytes
constexpr int kAlacModeCount = 5;
constexpr int kSourceCount = 3;

// "<display name> — <address>:<port>" (IPv4 preferred, "[v6%scope]" otherwise; nothing after
// the dash without a port or an address). Valid UTF-8, cut at a character boundary.
void receiver_combo_text(const ReceiverRecord* r, char* out, size_t cap);

// Copies `src` into `dst` (capacity `cap`), cut to at most cap - 1 bytes without splitting a
// UTF-8 character.
void text_copy_utf8(char* dst, size_t cap, const char* src);

// The duration entry: blank (or only white space) is 0 = continuous; otherwise digits only,
// surrounding white space allowed, at most 4,294,967,295. False for anything else.
bool duration_parse(const char* text, uint32_t* seconds);

// The controls as PLAY reads them.
struct PlayControls {
    int left_index;   // active entry of the left combo, -1 for none
    int right_index;
    bool stereo;
    int alac_index;
    int source_index;
    const char* endpoint_text;
    const char* file_text;
    bool loop_file;
    const char* duration_text;
    double gain_db[2];
};

// Fills `out` for pair_start from the controls; false with the refusal line in `why` when PLAY
// must start nothing.
bool stream_config_from_controls(const PlayControls* c, const ReceiverList* receivers, StreamConfig* out,
                                 char* why, size_t why_cap);

// Clamped to -110..0 dB and rounded to whole dB, halves away from zero.
double gain_db_clamp_round(double db);

// Adds one smooth-scroll delta to a slider's remainder and returns the whole dB it gives
// (up or right positive); the remainder stays strictly between -1 and 1.
int gain_scroll_smooth_step(double* accum, double dx, double dy);
