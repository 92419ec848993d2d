/*
 * Opens loopback capture on one output endpoint, keeps a summary of its mix format, and closes
 * everything again. Opening works in stages that store each handle in the device as soon as it is
 * obtained; a failed stage returns without undoing the earlier ones, and capture_close, which
 * every open also runs first, releases them. Meanwhile the notification callbacks reduce endpoint
 * changes to one pending kind, two times and a count, all updated atomically. A device must be
 * prepared, with its handles null, before its first open.
 */
#include "capture/capture_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "platform/atomic.h"

// Zero and unknown kinds both come out as "none", so the result can go straight into a log line.
const char* endpoint_event_name(int64_t kind) {
    switch (kind) {
        case kEndpointEventDefaultChanged: return "default_changed";
        case kEndpointEventDeviceState: return "device_state";
        case kEndpointEventDeviceRemoved: return "device_removed";
        default: return "none";
    }
}

namespace {

int64_t now_signed() { return static_cast<int64_t>(audio_now_us()); }

// Records the failure only; handles already obtained stay in the device for capture_close.
void fail(CaptureDevice* dev, int32_t hr, char* err, size_t cap, const char* text) {
    dev->last_hr = hr;
    if (err && cap) text_copy_field(err, cap, text);
}

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Assembles little-endian bytes whatever the alignment: 0x44 0xAC 0x00 0x00 gives 44100. The casts
// before the shifts keep a top byte of 0x80 or more out of a signed sign bit.
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The times and the count of one raw event; the kind was merged by the caller.
void note_times(CaptureDevice* dev, int64_t now) {
    // Swapping only from 0 keeps the time of the first event since the last reset. The callers set
    // the kind before these fields, so a reader can briefly see a new kind with older times.
    atomic_cas64(&dev->first_event_us, 0, now);
    atomic_exchange64(&dev->last_event_us, now);
    atomic_add64(&dev->raw_event_count, 1);
}

// An empty monitored id matches nothing, so device events are ignored when the endpoint's id could
// not be read.
bool is_monitored(const CaptureDevice* dev, const char* id) {
    return dev && id && dev->monitored_id[0] && text_equal_ascii_nocase(dev->monitored_id, id);
}

// Raises the pending kind to `kind` unless it already is `kind` or above.
void raise_pending(CaptureDevice* dev, int64_t kind) {
    int64_t cur = atomic_load64(&dev->pending_event);
    // A stored value above the removal kind is treated as invalid and replaced. If another thread
    // changes the field first, the swap returns what it found and the comparison is made again, so
    // a pending removal is not lowered to a state change.
    while (cur < kind || cur > kEndpointEventDeviceRemoved) {
        int64_t seen = atomic_cas64(&dev->pending_event, cur, kind);
        if (seen == cur) break;
        cur = seen;
    }
}

}  // namespace

// Overwrites fields without releasing anything, so it is meant for a device that holds nothing
// open. The handles are not cleared here, and the first open would act on any that are not null.
void capture_device_prepare(CaptureDevice* dev) {
    dev->notify.owner = dev;
    dev->notify.client.context = dev;
    dev->notify.client.on_state_changed = capture_notify_state_changed;
    dev->notify.client.on_removed = capture_notify_removed;
    dev->notify.client.on_default_changed = capture_notify_default_changed;
    dev->resampler.src_rate = kCaptureOutputRate;
    dev->resampler.ratio = 1.0;
    atomic_store64(&dev->pending_event, 0);
    atomic_store64(&dev->first_event_us, 0);
    atomic_store64(&dev->last_event_us, 0);
    atomic_store64(&dev->raw_event_count, 0);
    dev->last_hr = 0;
}

bool capture_open_loopback(CaptureDevice* dev, const char* endpoint_id, char* err, size_t err_cap) {
    if (err && err_cap) err[0] = 0;
    capture_close(dev);
    dev->last_hr = 0;
    // raw_event_count is left alone here, so it goes on counting across reopens.
    atomic_store64(&dev->pending_event, 0);
    atomic_store64(&dev->first_event_us, 0);
    atomic_store64(&dev->last_event_us, 0);
    dev->follow_default = (!endpoint_id || !*endpoint_id) ? 1 : 0;

    int32_t hr = audio_connect(&dev->server);
    if (hr < 0) {
        fail(dev, hr, err, err_cap, "MMDeviceEnumerator failed");
        return false;
    }
    if (dev->follow_default) {
        hr = audio_default_endpoint(dev->server, &dev->endpoint);
    } else {
        // The conversion serves only to test the id's encoding; the lookup takes the UTF-8 text
        // itself. This failure records code 0, so it shows only in the return value and the text.
        char16_t* wide = utf8_to_wide(endpoint_id);
        if (!wide) {
            fail(dev, 0, err, err_cap, "Windows endpoint ID invalid UTF-8");
            return false;
        }
        std::free(wide);
        hr = audio_endpoint_by_id(dev->server, endpoint_id, &dev->endpoint);
    }
    if (hr < 0 || !dev->endpoint) {
        // A lookup that reports success but yields no endpoint is recorded as not found, so
        // last_hr still holds an error.
        fail(dev, hr < 0 ? hr : kAudioErrNotFound, err, err_cap, "Windows output endpoint not available");
        return false;
    }
    // Without an id no device event can match; that is not an error.
    if (audio_endpoint_id(dev->endpoint, dev->monitored_id, sizeof dev->monitored_id) < 0) dev->monitored_id[0] = 0;

    dev->notify.owner = dev;
    dev->notify.client.context = dev;
    dev->notify.client.on_state_changed = capture_notify_state_changed;
    dev->notify.client.on_removed = capture_notify_removed;
    dev->notify.client.on_default_changed = capture_notify_default_changed;
    // The monitored id and the callback fields are filled in before registering, because a
    // callback may need them at once. A failed registration is logged and capture goes on without
    // notifications.
    hr = audio_register_notify(dev->server, &dev->notify.client);
    if (hr >= 0)
        dev->notify_registered = 1;
    else
        log_line("F17_ENDPOINT_NOTIFY_REGISTER_FAILED hr=0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hr)));

    hr = audio_meter_open(dev->server, dev->endpoint, &dev->meter);
    if (hr < 0) {
        // The meter is optional. The null pointer tells capture_close that there is nothing to
        // close.
        dev->meter = nullptr;
        log_line("F17_ENDPOINT_METER_UNAVAILABLE hr=0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    }

    AudioMixFormat mf{};
    hr = audio_mix_format(dev->endpoint, &mf);
    // The head must be complete before the extra-size field at bytes 16 and 17 is read.
    if (hr < 0 || mf.len < kAudioFormatHeadBytes) {
        fail(dev, hr < 0 ? hr : kAudioErrFail, err, err_cap, "GetMixFormat failed");
        return false;
    }
    uint32_t extra = rd16(mf.bytes + 16);
    // With an 18-byte head and 22 extra bytes the total is 40, just enough for the subformat copy
    // further down, which reads bytes 24 to 39.
    uint32_t total = kAudioFormatHeadBytes + extra;
    if (total > mf.len) total = mf.len;  // a record never claims more than it holds
    dev->mix_format.len = 0;
    if (!bytebuf_reserve(&dev->mix_format, total) || !bytebuf_append(&dev->mix_format, mf.bytes, total)) {
        // No copy, no summary: the open cannot describe its samples.
        fail(dev, kAudioErrOutOfMemory, err, err_cap, "GetMixFormat failed");
        return false;
    }
    const uint8_t* f = dev->mix_format.data;
    dev->format_tag = rd16(f + 0);
    dev->channels = rd16(f + 2);
    dev->sample_rate = rd32(f + 4);
    dev->bits_per_sample = rd16(f + 14);
    dev->valid_bits = dev->bits_per_sample;
    // The extension can state fewer valid bits than the container has, such as 24 in 32. For other
    // formats the two are equal and subformat is not written, so it has meaning only beside the
    // extensible tag.
    if (dev->format_tag == kAudioFormatExtensible && dev->mix_format.len >= kAudioFormatExtensibleBytes) {
        dev->valid_bits = rd16(f + 18);
        std::memcpy(dev->subformat, f + 24, 16);
    }

    char hrtext[16];
    hr = audio_stream_init(dev->server, dev->endpoint, kCaptureBufferMs, &dev->stream);
    if (hr < 0) {
        std::snprintf(hrtext, sizeof hrtext, "0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        char text[96];
        std::snprintf(text, sizeof text, "IAudioClient Initialize(loopback) failed hr=%s", hrtext);
        fail(dev, hr, err, err_cap, text);
        return false;
    }
    uint64_t freq = 0;
    hr = audio_clock_frequency(dev->stream, &freq);
    if (hr < 0) {
        // A stream without a usable clock still captures; the flag records that clock_frequency
        // was not set.
        dev->clock = 0;
        log_line("F17_AUDIO_CLOCK_UNAVAILABLE hr=0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    } else {
        dev->clock = 1;
        dev->clock_frequency = freq;
    }
    hr = audio_stream_start(dev->stream);
    if (hr < 0) {
        fail(dev, hr, err, err_cap, "IAudioClient Start failed");
        return false;
    }
    // Set only after a successful start, so that capture_close does not stop a stream that never
    // ran.
    dev->stream_started = 1;

    // A reported rate of 0 falls back to the output rate. Position and input length are cleared so
    // that no samples of an earlier stream run into this one.
    dev->resampler.src_rate = dev->sample_rate ? dev->sample_rate : kCaptureOutputRate;
    dev->resampler.position = 0;
    dev->resampler.input_len = 0;
    dev->resampler.ratio = 1.0;
    dev->open = 1;
    // Starts at the present time, so a wait for the first packet is measured from this open and
    // not from an earlier stream.
    dev->last_packet_us = now_signed();
    dev->device_position = dev->qpc_position = 0;
    dev->packets = dev->timestamp_errors = dev->discontinuities = 0;
    dev->have_position = 0;
    dev->last_hr = 0;
    return true;
}

// Works on a device in any stage of opening and may be called twice, since each handle is tested
// and then cleared. Notifications go first, before the id their callbacks read is emptied; the
// endpoint and then the server go last, after the meter and stream opened on them. last_hr is
// kept, so the cause of a failed open survives the close.
void capture_close(CaptureDevice* dev) {
    if (!dev) return;
    dev->open = 0;
    if (dev->notify_registered && dev->server) {
        audio_unregister_notify(dev->server);
        dev->notify_registered = 0;
    }
    if (dev->stream && dev->stream_started) audio_stream_stop(dev->stream);
    dev->stream_started = 0;
    if (dev->meter) audio_meter_close(dev->meter);
    dev->meter = nullptr;
    dev->clock = 0;
    if (dev->stream) audio_stream_close(dev->stream);
    dev->stream = nullptr;
    if (dev->endpoint) audio_endpoint_release(dev->endpoint);
    dev->endpoint = nullptr;
    if (dev->server) audio_disconnect(dev->server);
    dev->server = nullptr;
    dev->monitored_id[0] = 0;
    dev->mix_format.len = 0;
    dev->clock_frequency = 0;
}

bool capture_endpoint_is_default(CaptureDevice* dev) {
    // Answers true where no comparison is needed or possible: a fixed endpoint, no connection, or
    // no known id.
    if (!dev || !dev->follow_default || !dev->server || !dev->monitored_id[0]) return true;
    AudioEndpoint* ep = nullptr;
    // A failed query counts as no longer being the default, unlike the cases above.
    if (audio_default_endpoint(dev->server, &ep) < 0 || !ep) return false;
    char id[kCaptureIdCapacity];
    bool same = audio_endpoint_id(ep, id, sizeof id) >= 0 && text_equal_ascii_nocase(dev->monitored_id, id);
    audio_endpoint_release(ep);
    return same;
}

void capture_endpoint_event_note(CaptureDevice* dev, int64_t kind) {
    if (!dev || kind == 0) return;
    int64_t now = now_signed();
    // Kinds outside 1 to 3 rank as 0. With 3 pending, a 2 changes nothing; with 9 pending, a 1
    // replaces it. An unknown kind never becomes pending, yet its times and count are still noted.
    auto prio = [](int64_t v) { return (v >= 1 && v <= 3) ? v : 0; };
    int64_t cur = atomic_load64(&dev->pending_event);
    while (prio(kind) > prio(cur)) {
        int64_t seen = atomic_cas64(&dev->pending_event, cur, kind);
        if (seen == cur) break;
        cur = seen;
    }
    note_times(dev, now);
}

void capture_notify_state_changed(void* owner, const char* endpoint_id, uint32_t new_state) {
    auto* dev = static_cast<CaptureDevice*>(owner);
    // A return to the active state is no event, and neither is a change on another endpoint.
    if (!is_monitored(dev, endpoint_id) || new_state == kAudioEndpointActive) return;
    int64_t now = now_signed();
    raise_pending(dev, kEndpointEventDeviceState);
    note_times(dev, now);
}

void capture_notify_removed(void* owner, const char* endpoint_id) {
    auto* dev = static_cast<CaptureDevice*>(owner);
    if (!is_monitored(dev, endpoint_id)) return;
    int64_t now = now_signed();
    raise_pending(dev, kEndpointEventDeviceRemoved);
    note_times(dev, now);
}

void capture_notify_default_changed(void* owner, const char*) {
    auto* dev = static_cast<CaptureDevice*>(owner);
    // The new default's id is not examined: the health check compares later.
    if (!dev || !dev->follow_default) return;
    capture_endpoint_event_note(dev, kEndpointEventDefaultChanged);
}
