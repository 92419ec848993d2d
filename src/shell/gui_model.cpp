/*
 * Turns receiver records and control values into display text, a stream request and whole-decibel
 * gain steps, through functions that keep no state between calls. For a combo entry, a record's
 * port and address become an endpoint string, which is joined to the repaired name and cut to the
 * caller's buffer. For PLAY, the combo indices select records, the remaining controls are checked
 * one by one, and the first failure ends the call with its message. The scroll remainder belongs
 * to the caller and must be passed back on each event.
 */
#include "shell/gui_model.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "controller/pair_control.h"

void text_copy_utf8(char* dst, size_t cap, const char* src) {
    // Without this return, cap - 1 would wrap to a huge length and the terminator would have no
    // room.
    if (cap == 0) return;
    if (!src) src = "";
    size_t len = utf8_cut_length(src, std::strlen(src), cap - 1);
    std::memcpy(dst, src, len);
    dst[len] = 0;
}

// The endpoint the combo shows: the same choice as receiver_pick_endpoint with IPv4 first.
static void endpoint_text(const ReceiverRecord* r, char* out, size_t cap) {
    out[0] = 0;
    unsigned port = r->airplay_port ? r->airplay_port : r->raop_port;
    if (port == 0) return;
    uint64_t n = r->address_count < kReceiverMaxAddresses ? r->address_count : kReceiverMaxAddresses;
    const ReceiverAddress* pick = nullptr;
    // Family is the outer loop, so an IPv4 address at index 3 still beats an IPv6 address at index
    // 0.
    for (uint32_t family : {kFamilyIpv4, kFamilyIpv6}) {
        for (uint64_t i = 0; i < n && !pick; ++i)
            if (r->addresses[i].family == family) pick = &r->addresses[i];
        if (pick) break;
    }
    if (!pick) return;
    // The 16 extra bytes cover two brackets, the percent sign and a scope of up to ten digits.
    char host[sizeof pick->text + 16];
    char text[sizeof pick->text];
    text_copy_field(text, sizeof text, pick->text);
    if (pick->family == kFamilyIpv4)
        std::snprintf(host, sizeof host, "%s", text);
    else if (pick->scope_id != 0)
        std::snprintf(host, sizeof host, "[%s%%%u]", text, static_cast<unsigned>(pick->scope_id));
    else
        std::snprintf(host, sizeof host, "[%s]", text);
    std::snprintf(out, cap, "%s:%u", host, port);
}

void receiver_combo_text(const ReceiverRecord* r, char* out, size_t cap) {
    if (cap == 0) return;
    char name[sizeof r->display_name];
    text_copy_field(name, sizeof name, r->display_name);
    // Names come from the network: GTK takes only valid UTF-8.
    gchar* valid = g_utf8_make_valid(name, -1);
    char endpoint[200];
    endpoint_text(r, endpoint, sizeof endpoint);
    gchar* full = g_strdup_printf("%s \u2014 %s", valid, endpoint);
    text_copy_utf8(out, cap, full);
    g_free(full);
    g_free(valid);
}

bool duration_parse(const char* text, uint32_t* seconds) {
    if (!text) text = "";
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = p;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after every digit, so value * 10 + 9 cannot overflow 64 bits; 4294967296 is
        // refused at its last digit.
        if (value > UINT32_MAX) return false;
        ++p;
    }
    bool any = p != digits;
    while (*p == ' ' || *p == '\t') ++p;
    // Whatever remains here is not a digit or blank, or follows a gap, as in "12 3" or "-5";
    // *seconds stays unwritten.
    if (*p != 0) return false;
    *seconds = any ? static_cast<uint32_t>(value) : 0;
    return true;
}

static bool refuse(char* why, size_t cap, const char* text) {
    std::snprintf(why, cap, "%s", text);
    return false;
}

bool stream_config_from_controls(const PlayControls* c, const ReceiverList* receivers, StreamConfig* out,
                                 char* why, size_t why_cap) {
    int64_t count = static_cast<int64_t>(receivers->count);
    // Both indices must be valid even without stereo, because both records are copied below.
    if (c->left_index < 0 || c->right_index < 0 || c->left_index >= count || c->right_index >= count)
        return refuse(why, why_cap, "Select HomePod receiver(s) first");
    const ReceiverRecord* left = &receivers->items[c->left_index];
    const ReceiverRecord* right = &receivers->items[c->right_index];
    // A receiver takes one sender at a time: two sessions to it fight and neither plays.
    if (c->stereo && (c->left_index == c->right_index || receiver_same_identity(left, right)))
        return refuse(why, why_cap,
                      "PLAY refused: stereo needs two different receivers (one receiver plays one stream)");
    // Later checks can still refuse after this point, leaving `out` partly filled, so it is
    // meaningful only when the result is true.
    std::memset(out, 0, sizeof *out);
    out->left = *left;
    out->right = *right;
    // A pair splits the stereo frames, one side to each speaker; one receiver plays them whole.
    out->channel[0] = c->stereo ? 0 : -1;
    out->channel[1] = 1;
    out->gain_db[0] = c->gain_db[0];
    out->gain_db[1] = c->gain_db[1];
    if (c->alac_index < 0 || c->alac_index >= kAlacModeCount)
        return refuse(why, why_cap, "Invalid ALAC backend selection");
    out->alac_mode = c->alac_index;
    if (c->source_index < 0 || c->source_index >= kSourceCount)
        return refuse(why, why_cap, "Invalid source selection");
    out->source = c->source_index;
    out->prefer_ipv6 = 0;
    out->stereo = c->stereo ? 1 : 0;
    if (!duration_parse(c->duration_text, &out->duration_s))
        return refuse(why, why_cap,
                      "PLAY refused: duration must be a whole number of seconds from 0 to 4294967295 "
                      "(0 = continuous)");
    text_copy_utf8(out->endpoint_id, sizeof out->endpoint_id, c->endpoint_text);
    text_copy_utf8(out->file_path, sizeof out->file_path, c->file_text);
    out->loop_file = c->loop_file ? 1 : 0;
    return true;
}

double gain_db_clamp_round(double db) {
    // NaN fails both comparisons below and would otherwise pass through the clamp.
    if (std::isnan(db)) return kGainMaxDb;
    double x = db < kGainMinDb ? kGainMinDb : (db > kGainMaxDb ? kGainMaxDb : db);
    x = std::round(x);  // halves away from zero
    x = x < kGainMinDb ? kGainMinDb : (x > kGainMaxDb ? kGainMaxDb : x);
    // For example, -0.4 rounds to -0.0, which equals 0.0 and is returned as plain zero.
    return x == 0.0 ? 0.0 : x;  // never -0
}

int gain_scroll_smooth_step(double* accum, double dx, double dy) {
    // The larger movement wins, with ties going to the vertical axis; dy is negated so that up
    // counts as positive.
    double step = std::fabs(dy) >= std::fabs(dx) ? -dy : dx;
    // Leaves the remainder untouched, since one NaN or infinity added to it would spoil every
    // later step.
    if (!std::isfinite(step)) return 0;
    // A wild delta moves at most across the whole slider, in a bounded number of turns.
    if (step > 200.0) step = 200.0;
    if (step < -200.0) step = -200.0;
    // With a remainder of 0.6 and dy of -0.7, the sum is 1.3: the call returns 1 and keeps about
    // 0.3.
    double sum = *accum + step;
    int count = 0;
    while (sum >= 1.0) {
        sum -= 1.0;
        ++count;
    }
    while (sum <= -1.0) {
        sum += 1.0;
        --count;
    }
    *accum = sum;
    return count;
}
