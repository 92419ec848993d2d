/*
 * Keeps the one process-wide controller record and the status text in it. A new status goes
 * through app_set_status, which swaps Windows names for Linux words, stores the result and logs
 * the original. Writers and readers meet only at status_lock, so a reader on another thread gets
 * one whole text and never a mix of two.
 */
#include "controller/app_state.h"

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/text.h"

AppState* app_state() {
    static AppState state;
    return &state;
}

void app_store_status(AppState* app, const char* text) {
    std::lock_guard<std::mutex> hold(app->status_lock);
    size_t n = utf8_cut_length(text, std::strlen(text), kStatusTextCapacity - 1);
    std::memcpy(app->status_text, text, n);
    app->status_text[n] = 0;
}

namespace {

// Windows facility names in status texts and the words of what this program uses instead,
// longest first where one name holds another.
struct StatusWord {
    const char* windows;
    const char* instead;
};
constexpr StatusWord kStatusWords[] = {
    {"CreateFileMapping failed", "shared memory block in /dev/shm could not be created"},
    {"MapViewOfFile failed", "shared memory block could not be mapped"},
    {"WASAPI capture manager", "PulseAudio/PipeWire capture"},
    {"WASAPI manager", "PulseAudio/PipeWire capture"},
    {"WASAPI", "PulseAudio/PipeWire"},
    {"ffmpeg.exe", "ffmpeg"},
    {"CreatePipe", "pipe"},
    {"CreateProcess", "process start"},
    {"job object", "worker processes"},
    {"Winsock", "socket"},
};

}  // namespace

void app_status_linux_words(const char* text, char* out, size_t cap) {
    if (!out || cap == 0) return;
    std::string shown;
    while (*text) {
        // The first match wins, so the table's order matters: "WASAPI manager failed" must meet
        // the "WASAPI manager" entry before plain "WASAPI", and becomes "PulseAudio/PipeWire
        // capture failed".
        const StatusWord* hit = nullptr;
        for (const StatusWord& w : kStatusWords)
            if (std::strncmp(text, w.windows, std::strlen(w.windows)) == 0) {
                hit = &w;
                break;
            }
        if (hit) {
            shown += hit->instead;
            // Skips the whole name; the replacement words are not searched again.
            text += std::strlen(hit->windows);
        } else {
            shown += *text++;
        }
    }
    // A replacement may be longer than its name, so the cut comes after all replacing. The early
    // return for cap 0 keeps cap - 1 from wrapping round.
    size_t n = utf8_cut_length(shown.data(), shown.size(), cap - 1);
    std::memcpy(out, shown.data(), n);
    out[n] = 0;
}

void app_set_status(AppState* app, const char* text) {
    char shown[kStatusTextCapacity];
    app_status_linux_words(text, shown, sizeof shown);
    app_store_status(app, shown);
    log_line("%s", text);
}

void app_get_status(AppState* app, char* out, size_t cap) {
    std::lock_guard<std::mutex> hold(app->status_lock);
    text_copy_field(out, cap, app->status_text);
}
