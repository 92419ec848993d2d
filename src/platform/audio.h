// Loopback capture of an audio output: the sound server's outputs (endpoints), their mix
// format, a capture stream on an output's monitor, a peak meter and output notifications.
//
// Behind it is the PulseAudio client library with its threaded main loop (PipeWire's PulseAudio
// server serves the same protocol). A second backend with the same functions can be set for
// tests; the clock and the sleep of the capture code come from the backend too, so a test
// backend can run the capture state machine on a clock of its own.
//
// Results are 32-bit codes: 0 success, negative failure (the values below); every wait inside
// the layer ends at a deadline.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int32_t kAudioOk = 0;
constexpr int32_t kAudioErrFail = static_cast<int32_t>(0x80004005u);
constexpr int32_t kAudioErrNoInterface = static_cast<int32_t>(0x80004002u);
constexpr int32_t kAudioErrOutOfMemory = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t kAudioErrInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int32_t kAudioErrNotFound = static_cast<int32_t>(0x80070490u);
constexpr int32_t kAudioErrTimeout = static_cast<int32_t>(0x800705B4u);
// The output went away or the stream was ended by the server.
constexpr int32_t kAudioErrDeviceInvalidated = static_cast<int32_t>(0x88890004u);
// The sound server is gone (killed, restarted, connection lost).
constexpr int32_t kAudioErrServiceNotRunning = static_cast<int32_t>(0x88890010u);

// Packet flags.
constexpr uint32_t kAudioPacketDiscontinuity = 1;  // frames were lost before this packet
constexpr uint32_t kAudioPacketSilent = 2;         // no data: treat as silence
constexpr uint32_t kAudioPacketTimestampError = 4; // the positions are not trustworthy

// Output states reported by the notifications.
constexpr uint32_t kAudioEndpointActive = 1;
constexpr uint32_t kAudioEndpointUnplugged = 8;

// The mix format record: the 18-byte wave-format head (tag, channels, rate, bytes per second,
// block align, bits, extra size; little-endian) followed by its extra bytes (for the
// extensible tag: valid bits, channel mask and the 16-byte subformat).
constexpr uint16_t kAudioFormatPcm = 1;
constexpr uint16_t kAudioFormatFloat = 3;
constexpr uint16_t kAudioFormatExtensible = 0xFFFE;
constexpr size_t kAudioFormatHeadBytes = 18;
constexpr size_t kAudioFormatExtensibleBytes = 40;
extern const uint8_t kAudioSubformatPcm[16];
extern const uint8_t kAudioSubformatFloat[16];

struct AudioMixFormat {
    uint8_t bytes[64];
    uint32_t len;
};
// Writes a format record; extensible when `extensible` (then `valid_bits` and `subformat` are used).
void audio_format_build(AudioMixFormat* out, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                        bool extensible, uint16_t valid_bits, const uint8_t subformat[16]);

// Handles; each backend keeps its own state behind them.
struct AudioServer;    // a connection to the sound server
struct AudioEndpoint;  // one output of the server
struct AudioStream;    // a loopback capture stream on an output
struct AudioMeter;     // a peak meter on an output

// What an output notification calls. Calls come from the layer's own thread, never inside a
// wait of the caller; they must only record (no blocking, no call back into the layer).
struct AudioNotifyClient {
    void* context;
    void (*on_state_changed)(void* context, const char* endpoint_id, uint32_t new_state);
    void (*on_removed)(void* context, const char* endpoint_id);
    void (*on_default_changed)(void* context, const char* new_default_id);
};

// One captured packet, valid until audio_stream_release_buffer.
struct AudioPacket {
    const uint8_t* data;  // null for a silent packet
    uint32_t frames;
    uint32_t flags;
    uint64_t device_position;  // frames of the stream before this packet, at the output's rate
    uint64_t qpc_position;     // capture time of its first frame: monotonic counter in 100 ns
};

struct AudioBackend {
    int32_t (*connect)(AudioServer** out);
    void (*disconnect)(AudioServer* server);
    int32_t (*default_endpoint)(AudioServer* server, AudioEndpoint** out);
    int32_t (*endpoint_by_id)(AudioServer* server, const char* id, AudioEndpoint** out);
    int32_t (*endpoint_id)(AudioEndpoint* ep, char* out, size_t cap);
    void (*endpoint_release)(AudioEndpoint* ep);
    int32_t (*register_notify)(AudioServer* server, const AudioNotifyClient* client);
    void (*unregister_notify)(AudioServer* server);
    int32_t (*mix_format)(AudioEndpoint* ep, AudioMixFormat* out);
    int32_t (*stream_init)(AudioServer* server, AudioEndpoint* ep, uint32_t buffer_ms, AudioStream** out);
    int32_t (*stream_start)(AudioStream* s);
    int32_t (*stream_stop)(AudioStream* s);
    void (*stream_close)(AudioStream* s);
    int32_t (*next_packet_size)(AudioStream* s, uint32_t* frames);
    int32_t (*get_buffer)(AudioStream* s, AudioPacket* out);
    int32_t (*release_buffer)(AudioStream* s, uint32_t frames);
    int32_t (*clock_frequency)(AudioStream* s, uint64_t* frequency);
    int32_t (*clock_position)(AudioStream* s, uint64_t* position, uint64_t* qpc100ns);
    int32_t (*meter_open)(AudioServer* server, AudioEndpoint* ep, AudioMeter** out);
    int32_t (*meter_peak)(AudioMeter* m, float* peak);
    void (*meter_close)(AudioMeter* m);
    uint64_t (*now_us)();
    void (*sleep_ms)(uint32_t ms);
    int32_t (*stream_wait)(AudioStream* s, uint32_t ms);
    void (*stream_interrupt)(AudioStream* s);
};

// The PulseAudio backend; the current one is used by every call below.
const AudioBackend* audio_pulse_backend();
// Null restores the PulseAudio backend.
void audio_set_backend(const AudioBackend* backend);

// The server connection ("enumerator"): connects within a deadline and watches the outputs.
int32_t audio_connect(AudioServer** out);
void audio_disconnect(AudioServer* server);
// The server's default output, or the output whose id (sink name) is `id`; kAudioErrNotFound
// when there is none.
int32_t audio_default_endpoint(AudioServer* server, AudioEndpoint** out);
int32_t audio_endpoint_by_id(AudioServer* server, const char* id, AudioEndpoint** out);
int32_t audio_endpoint_id(AudioEndpoint* ep, char* out, size_t cap);
void audio_endpoint_release(AudioEndpoint* ep);
// At most one client per connection; after unregister returns, no call of it runs or follows.
int32_t audio_register_notify(AudioServer* server, const AudioNotifyClient* client);
void audio_unregister_notify(AudioServer* server);
// The format the capture stream delivers: 32-bit float at the output's rate and channels.
int32_t audio_mix_format(AudioEndpoint* ep, AudioMixFormat* out);
// A loopback stream on the output's monitor, which ends (instead of following another output)
// when the output goes. Starts paused; `buffer_ms` bounds what waits unread.
int32_t audio_stream_init(AudioServer* server, AudioEndpoint* ep, uint32_t buffer_ms, AudioStream** out);
int32_t audio_stream_start(AudioStream* s);
int32_t audio_stream_stop(AudioStream* s);
void audio_stream_close(AudioStream* s);
// Frames of the next waiting packet (0 when none); an error once the stream or server ended and
// nothing waits any more.
int32_t audio_stream_next_packet_size(AudioStream* s, uint32_t* frames);
int32_t audio_stream_get_buffer(AudioStream* s, AudioPacket* out);
int32_t audio_stream_release_buffer(AudioStream* s, uint32_t frames);
// Waits until a packet waits, the stream is interrupted or `ms` passed (a packet already
// waiting, or an interrupt since the last wait, returns at once). The end of the stream does
// not end the wait: the next packet-size call reports it.
int32_t audio_stream_wait(AudioStream* s, uint32_t ms);
// Ends the stream's current or next wait; callable from any thread while the stream is open.
void audio_stream_interrupt(AudioStream* s);
// The audio clock: frames delivered so far, counting at the output's rate.
int32_t audio_clock_frequency(AudioStream* s, uint64_t* frequency);
int32_t audio_clock_position(AudioStream* s, uint64_t* position, uint64_t* qpc100ns);
// The peak meter: a detection stream of its own on the same monitor.
int32_t audio_meter_open(AudioServer* server, AudioEndpoint* ep, AudioMeter** out);
// The peak (0 ... 1) of the latest fragment the meter received.
int32_t audio_meter_peak(AudioMeter* m, float* peak);
void audio_meter_close(AudioMeter* m);
// The capture code's clock (microseconds of the monotonic counter) and sleep.
uint64_t audio_now_us();
void audio_sleep_ms(uint32_t ms);
