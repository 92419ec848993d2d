// The capture device: a loopback stream on the default output or on an output named by its id,
// the summary of its mix format, the resampler's state, per-open packet statistics and the
// output notifications, which record device events for the capture manager's health checks.
//
// Used by one thread (the capture manager's, or the probe's); the notification calls come from
// the audio layer's thread and touch only the pending-event fields, with interlocked operations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"
#include "platform/audio.h"

constexpr uint32_t kCaptureOutputRate = 44100;
constexpr size_t kCaptureIdCapacity = 4096;
constexpr uint32_t kCaptureBufferMs = 200;  // what may wait unread in the stream

enum EndpointEventKind : int64_t {
    kEndpointEventNone = 0,
    kEndpointEventDefaultChanged = 1,
    kEndpointEventDeviceState = 2,
    kEndpointEventDeviceRemoved = 3,
};
// "none", "default_changed", "device_state", "device_removed"; "none" for any other value.
const char* endpoint_event_name(int64_t kind);

struct Resampler {
    uint32_t src_rate;
    double position;  // read position in input frames
    double ratio;     // drift ratio, 1.0 nominal
    float* input;     // interleaved left/right
    size_t input_len; // floats, two per frame
    size_t input_capacity;
};

struct CaptureDevice;

struct CaptureNotify {
    AudioNotifyClient client;  // its context is `owner`
    CaptureDevice* owner;
};

struct CaptureDevice {
    AudioServer* server;      // connection of the current open (the enumerator)
    AudioEndpoint* endpoint;  // the opened output
    AudioStream* stream;      // the loopback stream and its packet access
    uint8_t stream_started;
    uint8_t clock;            // the stream's audio clock answers
    AudioMeter* meter;        // optional
    uint64_t clock_frequency; // 0 without a clock
    ByteBuffer mix_format;    // copy of the output's mix format record
    uint32_t sample_rate;
    uint16_t channels;
    uint16_t bits_per_sample;
    uint16_t valid_bits;
    uint16_t format_tag;
    uint8_t subformat[16];
    float* scratch;           // one converted packet, left/right
    size_t scratch_capacity;  // floats
    Resampler resampler;
    uint8_t open;
    uint8_t follow_default;
    uint8_t notify_registered;
    int64_t last_packet_us;
    uint64_t device_position;
    uint64_t qpc_position;    // 100-ns units of the monotonic counter
    uint64_t packets;
    uint64_t timestamp_errors;
    uint64_t discontinuities;
    uint8_t have_position;
    int32_t last_hr;
    char monitored_id[kCaptureIdCapacity];  // empty while closed
    // Interlocked.
    int64_t pending_event;
    int64_t first_event_us;
    int64_t last_event_us;
    int64_t raw_event_count;
    CaptureNotify notify;
};

// Prepares a zeroed device for use: its notification record and the resampler's defaults.
void capture_device_prepare(CaptureDevice* dev);

// Opens the loopback stream; true when it runs. On failure the reason is in `err`.
bool capture_open_loopback(CaptureDevice* dev, const char* endpoint_id, char* err, size_t err_cap);
// Stops and releases what an open acquired; safe on a closed or partly opened device.
void capture_close(CaptureDevice* dev);
// Whether the opened output is still the server's default output.
bool capture_endpoint_is_default(CaptureDevice* dev);
// Merges one raw endpoint event into the pending event (higher kinds win).
void capture_endpoint_event_note(CaptureDevice* dev, int64_t kind);

// The notification calls (what the audio layer calls through `notify.client`).
void capture_notify_state_changed(void* owner, const char* endpoint_id, uint32_t new_state);
void capture_notify_removed(void* owner, const char* endpoint_id);
void capture_notify_default_changed(void* owner, const char* new_default_id);

// ---- Reading, conversion and resampling --------------------------------------------------

constexpr size_t kCaptureReadFrames = 2048;

// Drains every waiting packet into the resampler and returns up to `cap` 44,100 Hz frames.
size_t capture_read_packets(CaptureDevice* dev, int16_t* out, size_t cap);
// Converts `frames` frames of the device's format to left/right floats (-1 ... 1).
void capture_convert_to_float(const CaptureDevice* dev, const uint8_t* data, uint32_t frames, float* out);
// Produces at most `cap` output frames at 44,100 Hz.
size_t resampler_run(Resampler* r, int16_t* out, size_t cap);
// Closes the device and frees its buffers.
void capture_release_all(CaptureDevice* dev);
