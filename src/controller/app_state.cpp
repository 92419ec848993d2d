/*
 * Holds the process's single state record and passes its status text between threads through a
 * fixed buffer guarded by status_lock.
 */
#include "controller/app_state.h"

#include <cstring>

#include "common/log.h"
#include "common/text.h"

AppState* app_state() {
    static AppState state;
    return &state;
}

void app_store_status(AppState* app, const char* text) {
    std::lock_guard<std::mutex> hold(app->status_lock);
    // At most 511 bytes are kept, so the terminator below stays inside the array.
    size_t n = utf8_cut_length(text, std::strlen(text), kStatusTextCapacity - 1);
    std::memcpy(app->status_text, text, n);
    app->status_text[n] = 0;
}

void app_set_status(AppState* app, const char* text) {
    app_store_status(app, text);
    log_line("%s", text);
}

void app_get_status(AppState* app, char* out, size_t cap) {
    std::lock_guard<std::mutex> hold(app->status_lock);
    text_copy_field(out, cap, app->status_text);
}
