// The audio layer on PulseAudio's threaded main loop.
//
// Lock order: the main loop's lock, then a record's own mutex. Callbacks of the library run on
// the main loop's thread with its lock held; they only record results and wake waiters, they
// never wait. A caller waits on its own condition variable with a deadline and never holds a
// record's mutex while it takes the main loop's lock. An operation that times out is cancelled
// under the main loop's lock, after which its callback can no longer run.
#include "platform/audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

const uint8_t kAudioSubformatPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t kAudioSubformatFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

namespace {

// pulse_connect can spend this on the handshake and then kOpDeadlineMs on the first lists, so a
// server that hangs may hold the caller for about 4 seconds.
constexpr int kConnectDeadlineMs = 2000;
// Applies to each round trip, not to each public call: pulse_default_endpoint makes two and can
// take twice as long.
constexpr int kOpDeadlineMs = 2000;
constexpr uint32_t kFragmentMs = 10;
constexpr uint32_t kMeterRate = 25;  // detection values per second

// Stores the value low byte first whatever the host's own byte order, so the format bytes come out
// the same on each machine.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Low byte first as in put16: 48000 is 0xBB80 and is written as 80 BB 00 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using Clock = std::chrono::steady_clock;

}  // namespace

// Writes a wave format field by field at fixed byte offsets, so the result does not depend on
// struct padding. With `extensible` set, `tag` is ignored: the tag slot says extensible and the
// actual sample kind travels in `subformat`.
void audio_format_build(AudioMixFormat* out, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                        bool extensible, uint16_t valid_bits, const uint8_t subformat[16]) {
    // Fields that are not written below stay zero, among them the subformat when the caller passes
    // null.
    std::memset(out, 0, sizeof *out);
    uint8_t* p = out->bytes;
    // Bytes per frame: 2 channels of 32 bits give 2 * (32 / 8) = 8, and at 48000 Hz the byte rate
    // below becomes 48000 * 8 = 384000.
    uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
    put16(p + 0, extensible ? kAudioFormatExtensible : tag);
    put16(p + 2, channels);
    put32(p + 4, rate);
    put32(p + 8, rate * align);
    put16(p + 12, align);
    put16(p + 14, bits);
    // The size of what follows this field: 2 bytes of valid bits, 4 of channel mask and 16 of
    // subformat make 22.
    put16(p + 16, extensible ? 22 : 0);
    out->len = kAudioFormatHeadBytes;
    if (extensible) {
        put16(p + 18, valid_bits);
        // Only stereo gets a speaker mask, with its two lowest bits set; for other channel counts
        // the mask stays 0 and names no positions.
        put32(p + 20, channels == 2 ? 3u : 0u);
        if (subformat) std::memcpy(p + 24, subformat, 16);
        out->len = kAudioFormatExtensibleBytes;
    }
}

// One connection to the sound server. Streams and meters keep a plain pointer to it and use its
// loop, mutex and condition variable, so they must be closed before it is disconnected.
struct AudioServer {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    std::mutex m;
    // Shared by all waits for states and operations on this connection. Wakers therefore use
    // notify_all, and each waiter checks its own predicate again.
    std::condition_variable cv;
    // A copy of the context's state, guarded by `m`, so that waiters can test it without the main
    // loop's lock.
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    // Below: touched only under the main loop's lock.
    AudioNotifyClient client = {};
    bool registered = false;
    std::string default_sink;
    // What is remembered of an output between events. A removal event carries only the index, so
    // the name has to be at hand here to report it.
    struct Sink {
        uint32_t index;
        std::string name;
        int port_available;  // pa_port_available of the active port; UNKNOWN without ports
    };
    std::vector<Sink> sinks;
};

// A snapshot of a sink taken at lookup. It holds no reference to the server, so later changes of
// the sink do not show in it and releasing it needs no lock.
struct AudioEndpoint {
    std::string name;
    std::string monitor;
    pa_sample_spec spec;
    pa_channel_map map;
};

// A capture in progress. The main loop's thread fills `queue` and the capture thread empties it,
// both under `qm`; `state` is the exception and is guarded by the server's mutex, because
// connect_record waits for it there.
struct AudioStream {
    AudioServer* server = nullptr;
    pa_stream* s = nullptr;
    uint32_t rate = 0;
    uint32_t channels = 0;
    // Always 4 * channels, since the stream is opened with 32-bit float samples whatever format
    // the sink uses.
    size_t frame_bytes = 0;
    // The queue between the main loop's thread and the capture thread.
    std::mutex qm;
    std::condition_variable qcv;  // a packet was queued, or an interrupt
    bool interrupted = false;
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t frames;
        uint32_t flags;
        uint64_t devpos;
        uint64_t qpc100ns;
    };
    std::deque<Packet> queue;
    // The packet lent out by pulse_get_buffer. It owns the bytes the caller reads, so it must stay
    // unchanged until pulse_release_buffer.
    Packet held;
    bool holding = false;
    // Sum of the frames in `queue`, without the held packet. Each push and pop has to adjust it,
    // or the limit in stream_read_cb drifts.
    uint64_t queued_frames = 0;
    uint64_t max_queued_frames = 0;
    // Frames received since the stream was opened, including those dropped later. It serves as the
    // next packet's device position and as the clock.
    uint64_t delivered = 0;
    bool lost = false;  // frames were dropped: the next packet is a discontinuity
    // Zero while the stream lives. The first code stored stays, so later state changes do not
    // replace the reason.
    int32_t ended = 0;  // code once the stream ended
    // For the waits.
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
};

// Holds just the latest level. `peak` and `ended` are atomics so that polling takes no lock;
// `state` is guarded by the server's mutex for connect_record.
struct AudioMeter {
    AudioServer* server = nullptr;
    pa_stream* s = nullptr;
    std::atomic<float> peak{0.0f};
    std::atomic<int32_t> ended{0};
    std::mutex m;
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
};

namespace {

// ---- Waiting with a deadline ------------------------------------------------------------

template <typename Pred>
bool wait_for(AudioServer* sv, std::unique_lock<std::mutex>& lk, int ms, Pred pred) {
    return sv->cv.wait_until(lk, Clock::now() + std::chrono::milliseconds(ms), pred);
}

// An operation's result slot on the caller's stack.
struct OpWait {
    explicit OpWait(AudioServer* s) : sv(s) {}
    AudioServer* sv;
    // `done` says that the callback ran, `ok` whether it reported success. run_op looks only at
    // `done`; its callers check `ok`, `found` or the names themselves.
    bool done = false;
    bool ok = false;
    // Filled by info callbacks.
    bool found = false;
    std::string name, monitor, default_sink;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// Last step of a callback that uses an OpWait. It notifies with the mutex still held, so the
// waiter cannot go on and discard `w` while it is in use here.
void op_finish(OpWait* w, bool ok) {
    std::lock_guard<std::mutex> g(w->sv->m);
    w->done = true;
    w->ok = ok;
    w->sv->cv.notify_all();
}

// Runs an operation that `issue` starts (under the main loop's lock) and waits for it.
template <typename Issue>
int32_t run_op(AudioServer* sv, OpWait* w, Issue issue) {
    pa_threaded_mainloop_lock(sv->loop);
    pa_operation* op = issue();
    pa_threaded_mainloop_unlock(sv->loop);
    // The library hands back no operation when it refuses the request, as it does on a context
    // that is not connected.
    if (!op) return kAudioErrServiceNotRunning;
    bool finished;
    {
        std::unique_lock<std::mutex> lk(sv->m);
        finished = wait_for(sv, lk, kOpDeadlineMs, [&] {
            // Loss of the connection ends the wait early, as the answer may then not come before
            // the deadline.
            return w->done || sv->state == PA_CONTEXT_FAILED || sv->state == PA_CONTEXT_TERMINATED;
        });
        // The wait may also have ended because the context failed, and then the slot holds no
        // result.
        finished = finished && w->done;
    }
    pa_threaded_mainloop_lock(sv->loop);
    // Without the cancel a late callback would write to `w` after the caller's stack frame is
    // gone.
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(sv->loop);
    if (!finished) {
        std::lock_guard<std::mutex> g(sv->m);
        if (sv->state != PA_CONTEXT_READY) return kAudioErrServiceNotRunning;
        return kAudioErrTimeout;
    }
    return kAudioOk;
}

void stream_success_cb(pa_stream*, int ok, void* ud) { op_finish(static_cast<OpWait*>(ud), ok != 0); }

// The name is copied because the library's info structure is valid only during the callback.
void server_info_cb(pa_context*, const pa_server_info* i, void* ud) {
    auto* w = static_cast<OpWait*>(ud);
    {
        std::lock_guard<std::mutex> g(w->sv->m);
        if (i && i->default_sink_name) w->default_sink = i->default_sink_name;
    }
    op_finish(w, i != nullptr);
}

// Called once for each sink found with `eol` 0, then once more with a positive `eol` at the end or
// a negative one on error. Only that last call wakes the waiter, so the fields are complete by
// then.
void sink_info_cb(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* w = static_cast<OpWait*>(ud);
    if (eol == 0 && i) {
        std::lock_guard<std::mutex> g(w->sv->m);
        w->found = true;
        w->name = i->name ? i->name : "";
        w->monitor = i->monitor_source_name ? i->monitor_source_name : "";
        w->spec = i->sample_spec;
        w->map = i->channel_map;
        return;
    }
    op_finish(w, eol > 0);
}

// ---- The watch of the outputs (runs on the main loop's thread) -----------------------------

int port_available(const pa_sink_info* i) {
    // A sink without an active port, such as a virtual one, counts as unknown, which the watch
    // treats as plugged in.
    return i->active_port ? i->active_port->available : PA_PORT_AVAILABLE_UNKNOWN;
}

// The pointer goes into the vector, so it is good only until a sink is added or removed.
AudioServer::Sink* find_sink(AudioServer* sv, uint32_t index) {
    for (auto& s : sv->sinks)
        if (s.index == index) return &s;
    return nullptr;
}

// Sink list and sink changes: only a change of the active port's availability is an event;
// every other change (volume, streams, state) is not.
void watch_sink_cb(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* sv = static_cast<AudioServer*>(ud);
    if (eol != 0 || !i) return;
    int avail = port_available(i);
    AudioServer::Sink* s = find_sink(sv, i->index);
    // First sight of this sink: it is recorded without an event. This is how the initial list gets
    // filled, and a sink that appears later takes the same path.
    if (!s) {
        sv->sinks.push_back({i->index, i->name ? i->name : "", avail});
        return;
    }
    int before = s->port_available;
    // Stored before the check for a client, so that a client registered later is told of changes
    // from the present state and not from an old one.
    s->port_available = avail;
    if (!sv->registered || !sv->client.on_state_changed) return;
    // Only crossing the line between NO and the other two values is reported. YES to NO gives
    // unplugged, NO to UNKNOWN gives active, and UNKNOWN to YES gives nothing.
    if (before != PA_PORT_AVAILABLE_NO && avail == PA_PORT_AVAILABLE_NO)
        sv->client.on_state_changed(sv->client.context, s->name.c_str(), kAudioEndpointUnplugged);
    else if (before == PA_PORT_AVAILABLE_NO && avail != PA_PORT_AVAILABLE_NO)
        sv->client.on_state_changed(sv->client.context, s->name.c_str(), kAudioEndpointActive);
}

// Server events also come for changes other than the default sink, so the name is compared with
// the last one and an equal name stays silent. An empty name means there is no default.
void watch_server_cb(pa_context*, const pa_server_info* i, void* ud) {
    auto* sv = static_cast<AudioServer*>(ud);
    if (!i) return;
    std::string now = i->default_sink_name ? i->default_sink_name : "";
    if (now == sv->default_sink) return;
    sv->default_sink = now;
    if (sv->registered && sv->client.on_default_changed)
        sv->client.on_default_changed(sv->client.context, now.c_str());
}

// Events say only what kind of object changed and its index. For additions and changes the details
// are asked for asynchronously, since this thread may not wait. Client callbacks are called from
// here and the watch functions with the main loop's lock held, so they must not call back into
// functions that take that lock or wait.
void subscribe_cb(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* ud) {
    auto* sv = static_cast<AudioServer*>(ud);
    unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            auto it = std::find_if(sv->sinks.begin(), sv->sinks.end(), [&](auto& s) { return s.index == idx; });
            if (it == sv->sinks.end()) return;
            // Copied before the erase, which destroys the string the client is about to be given.
            std::string name = it->name;
            sv->sinks.erase(it);
            if (sv->registered && sv->client.on_removed) sv->client.on_removed(sv->client.context, name.c_str());
            return;
        }
        // The unref gives up only this reference; the request runs on and answers in
        // watch_sink_cb. If the sink has vanished by then, the answer is an error, which that
        // callback ignores.
        if (pa_operation* op = pa_context_get_sink_info_by_index(c, idx, watch_sink_cb, sv)) pa_operation_unref(op);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        if (pa_operation* op = pa_context_get_server_info(c, watch_server_cb, sv)) pa_operation_unref(op);
    }
}

// The initial list: filled before connect returns, so that later events compare with it.
struct InitWait {
    explicit InitWait(AudioServer* s) : sv(s) {}
    AudioServer* sv;
    // One for the end of the sink list and one for the server info, which may finish in either
    // order.
    int pending = 2;
};
// Passes each sink to watch_sink_cb, which records it silently because no client can be registered
// before pulse_connect returns. The closing call counts the request as finished.
void init_sink_cb(pa_context* c, const pa_sink_info* i, int eol, void* ud) {
    auto* w = static_cast<InitWait*>(ud);
    if (eol == 0) {
        watch_sink_cb(c, i, eol, w->sv);
        return;
    }
    std::lock_guard<std::mutex> g(w->sv->m);
    --w->pending;
    w->sv->cv.notify_all();
}
void init_server_cb(pa_context*, const pa_server_info* i, void* ud) {
    auto* w = static_cast<InitWait*>(ud);
    if (i && i->default_sink_name) w->sv->default_sink = i->default_sink_name;
    std::lock_guard<std::mutex> g(w->sv->m);
    --w->pending;
    w->sv->cv.notify_all();
}

// Copies the state and wakes all waiters, so those in run_op and connect_record also learn that
// the connection is gone.
void context_state_cb(pa_context* c, void* ud) {
    auto* sv = static_cast<AudioServer*>(ud);
    std::lock_guard<std::mutex> g(sv->m);
    sv->state = pa_context_get_state(c);
    sv->cv.notify_all();
}

// ---- Backend functions -----------------------------------------------------------------

void pulse_disconnect(AudioServer* sv) {
    if (!sv) return;
    if (sv->loop) {
        pa_threaded_mainloop_lock(sv->loop);
        sv->registered = false;
        if (sv->ctx) {
            // The callbacks are removed before the disconnect, which would otherwise report its
            // own state change to a record that is being torn down.
            pa_context_set_state_callback(sv->ctx, nullptr, nullptr);
            pa_context_set_subscribe_callback(sv->ctx, nullptr, nullptr);
            pa_context_disconnect(sv->ctx);
            pa_context_unref(sv->ctx);
            sv->ctx = nullptr;
        }
        pa_threaded_mainloop_unlock(sv->loop);
        // The lock has to be released first: stopping waits for the loop's thread to exit, and
        // that thread needs the lock to do so.
        pa_threaded_mainloop_stop(sv->loop);
        pa_threaded_mainloop_free(sv->loop);
    }
    delete sv;
}

// Connects in two waits: first for the context to become ready, then for the first sink list and
// default sink. `*out` is set only on full success; on failure after the record is made, all that
// was built is freed here.
int32_t pulse_connect(AudioServer** out) {
    *out = nullptr;
    auto* sv = new (std::nothrow) AudioServer;
    if (!sv) return kAudioErrOutOfMemory;
    sv->loop = pa_threaded_mainloop_new();
    if (!sv->loop) {
        delete sv;
        return kAudioErrOutOfMemory;
    }
    pa_threaded_mainloop_set_name(sv->loop, "quorvel-pulse");
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(sv->loop);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorvel");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.quorvel.Quorvel");
    sv->ctx = pa_context_new_with_proplist(api, "Quorvel", props);
    pa_proplist_free(props);
    if (!sv->ctx || pa_threaded_mainloop_start(sv->loop) < 0) {
        pulse_disconnect(sv);
        return kAudioErrFail;
    }
    pa_threaded_mainloop_lock(sv->loop);
    // Set before connecting so that no state change is missed, and under the lock because the
    // loop's thread is already running.
    pa_context_set_state_callback(sv->ctx, context_state_cb, sv);
    // NOAUTOSPAWN keeps the library from starting a server of its own, so an absent server is
    // reported as not running.
    int rc = pa_context_connect(sv->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(sv->loop);
    if (rc < 0) {
        pulse_disconnect(sv);
        return kAudioErrServiceNotRunning;
    }
    bool ready;
    {
        std::unique_lock<std::mutex> lk(sv->m);
        ready = wait_for(sv, lk, kConnectDeadlineMs, [&] {
            return sv->state == PA_CONTEXT_READY || sv->state == PA_CONTEXT_FAILED ||
                   sv->state == PA_CONTEXT_TERMINATED;
        });
        ready = ready && sv->state == PA_CONTEXT_READY;
    }
    if (!ready) {
        pulse_disconnect(sv);
        return kAudioErrServiceNotRunning;
    }
    InitWait iw(sv);
    pa_threaded_mainloop_lock(sv->loop);
    pa_context_set_subscribe_callback(sv->ctx, subscribe_cb, sv);
    // The subscription is sent before the lists are requested. A change that falls after the
    // snapshot then arrives as an event; in the other order it could be lost between the two.
    pa_operation* ops[3] = {
        pa_context_subscribe(sv->ctx,
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                 PA_SUBSCRIPTION_MASK_SERVER),
                             nullptr, nullptr),
        pa_context_get_sink_info_list(sv->ctx, init_sink_cb, &iw),
        pa_context_get_server_info(sv->ctx, init_server_cb, &iw),
    };
    pa_threaded_mainloop_unlock(sv->loop);
    // Only the two queries fill `iw`. Without either of them `pending` could not reach 0, so there
    // is no point in waiting.
    bool listed = ops[1] && ops[2];
    if (listed) {
        std::unique_lock<std::mutex> lk(sv->m);
        listed = wait_for(sv, lk, kOpDeadlineMs, [&] { return iw.pending == 0 || sv->state != PA_CONTEXT_READY; });
        listed = listed && iw.pending == 0;
    }
    pa_threaded_mainloop_lock(sv->loop);
    for (pa_operation* op : ops) {
        if (!op) continue;
        // `iw` lives on this stack frame, so queries still open must be cancelled before it goes
        // away.
        if (!listed) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(sv->loop);
    if (!listed) {
        pulse_disconnect(sv);
        return kAudioErrServiceNotRunning;
    }
    *out = sv;
    return kAudioOk;
}

int32_t pulse_endpoint_by_id(AudioServer* sv, const char* id, AudioEndpoint** out) {
    *out = nullptr;
    if (!sv || !id || !*id) return kAudioErrNotFound;
    OpWait w(sv);
    std::string name = id;
    int32_t rc = run_op(sv, &w, [&] { return pa_context_get_sink_info_by_name(sv->ctx, name.c_str(), sink_info_cb, &w); });
    if (rc != kAudioOk) return rc;
    // An output without a monitor source is treated as not found, because capture and meter both
    // record from the monitor.
    if (!w.found || w.monitor.empty()) return kAudioErrNotFound;
    auto* ep = new (std::nothrow) AudioEndpoint;
    if (!ep) return kAudioErrOutOfMemory;
    ep->name = w.name;
    ep->monitor = w.monitor;
    ep->spec = w.spec;
    ep->map = w.map;
    *out = ep;
    return kAudioOk;
}

// Two round trips: one for the default sink's name and one to look that sink up. If the sink
// disappears in between, the second ends in kAudioErrNotFound.
int32_t pulse_default_endpoint(AudioServer* sv, AudioEndpoint** out) {
    *out = nullptr;
    if (!sv) return kAudioErrNotFound;
    OpWait w(sv);
    int32_t rc = run_op(sv, &w, [&] { return pa_context_get_server_info(sv->ctx, server_info_cb, &w); });
    if (rc != kAudioOk) return rc;
    if (w.default_sink.empty()) return kAudioErrNotFound;
    return pulse_endpoint_by_id(sv, w.default_sink.c_str(), out);
}

int32_t pulse_endpoint_id(AudioEndpoint* ep, char* out, size_t cap) {
    if (!ep || !out || cap == 0) return kAudioErrInvalidArg;
    // The terminating zero must fit as well, so a name of 5 characters needs a `cap` of 6. A short
    // buffer is refused and left untouched, since a cut-off name would not identify the sink.
    if (ep->name.size() + 1 > cap) return kAudioErrInvalidArg;
    std::memcpy(out, ep->name.c_str(), ep->name.size() + 1);
    return kAudioOk;
}

void pulse_endpoint_release(AudioEndpoint* ep) { delete ep; }

// Copies the callbacks and replaces any earlier client. What `context` points to must stay valid
// until pulse_unregister_notify returns. Nothing is reported for the state at this moment, only
// later changes.
int32_t pulse_register_notify(AudioServer* sv, const AudioNotifyClient* client) {
    if (!sv || !client) return kAudioErrInvalidArg;
    pa_threaded_mainloop_lock(sv->loop);
    sv->client = *client;
    sv->registered = true;
    pa_threaded_mainloop_unlock(sv->loop);
    return kAudioOk;
}

void pulse_unregister_notify(AudioServer* sv) {
    if (!sv) return;
    // Callbacks run with this lock held, so once it is taken none is in progress, and after the
    // function returns none can start.
    pa_threaded_mainloop_lock(sv->loop);
    sv->registered = false;
    sv->client = {};
    pa_threaded_mainloop_unlock(sv->loop);
}

// Used for both the reported mix format and the capture stream, so that the two agree on the frame
// size. Zero channels become 2 and larger counts are capped at the library's maximum.
uint32_t capture_channels(const AudioEndpoint* ep) {
    uint32_t ch = ep->spec.channels;
    return ch == 0 ? 2 : std::min<uint32_t>(ch, PA_CHANNELS_MAX);
}

// Describes the 32-bit float samples that pulse_stream_init asks for, not the sink's own sample
// format; the server converts.
int32_t pulse_mix_format(AudioEndpoint* ep, AudioMixFormat* out) {
    if (!ep || !out) return kAudioErrInvalidArg;
    audio_format_build(out, kAudioFormatFloat, static_cast<uint16_t>(capture_channels(ep)), ep->spec.rate, 32, true,
                       32, kAudioSubformatFloat);
    return kAudioOk;
}

// ---- Capture stream --------------------------------------------------------------------

int32_t ended_code(pa_context* c) {
    return pa_context_get_state(c) == PA_CONTEXT_READY ? kAudioErrDeviceInvalidated : kAudioErrServiceNotRunning;
}

void stream_state_cb(pa_stream* s, void* ud) {
    auto* st = static_cast<AudioStream*>(ud);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // `qm` is released before the server's mutex is taken below, so the two are not held
        // together. `ended` is set first, so that a waiter woken by the state already finds the
        // code.
        std::lock_guard<std::mutex> g(st->qm);
        if (!st->ended) st->ended = ended_code(pa_stream_get_context(s));
    }
    std::lock_guard<std::mutex> g(st->server->m);
    st->state = state;
    st->server->cv.notify_all();
}

// Turns each readable fragment into a packet with its own copy of the data, as the library's
// memory is valid only until the drop.
void stream_read_cb(pa_stream* s, size_t, void* ud) {
    auto* st = static_cast<AudioStream*>(ud);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
        // With zero bytes the record buffer is empty and there is nothing to drop, so the loop
        // leaves without pa_stream_drop.
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        uint32_t frames = static_cast<uint32_t>(n / st->frame_bytes);
        if (frames > 0) {
            uint64_t now100 = platform_counter_now() / 100;
            // The packet's length in units of 100 ns: 480 frames at 48000 Hz give 480 * 10000000 /
            // 48000 = 100000, which is 10 ms.
            uint64_t span100 = static_cast<uint64_t>(frames) * 10000000ull / st->rate;
            AudioStream::Packet p;
            p.frames = frames;
            p.flags = 0;
            if (data)
                p.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + frames * st->frame_bytes);
            else
                p.flags |= kAudioPacketSilent;  // a hole in the record: no data for these frames
            // The data arrives after it was recorded, so the length is subtracted to stamp the
            // first frame and not the last. The check keeps the unsigned result from wrapping when
            // the counter is still small.
            p.qpc100ns = now100 > span100 ? now100 - span100 : 0;
            std::unique_lock<std::mutex> g(st->qm);
            // Taken before any dropping and counted over all frames received, so dropped packets
            // show up as a gap in the positions.
            p.devpos = st->delivered;
            st->delivered += frames;
            // Bounded like a device buffer: an unread backlog loses its oldest packets and the
            // next packet carries the discontinuity.
            while (!st->queue.empty() && st->queued_frames + frames > st->max_queued_frames) {
                st->queued_frames -= st->queue.front().frames;
                st->queue.pop_front();
                st->lost = true;
            }
            // The gap lies just before the oldest packet that survived, so that one carries the
            // flag. If none survived, the new packet takes it below.
            if (st->lost && !st->queue.empty()) {
                st->queue.front().flags |= kAudioPacketDiscontinuity;
                st->lost = false;
            }
            if (st->lost) {
                p.flags |= kAudioPacketDiscontinuity;
                st->lost = false;
            }
            st->queued_frames += frames;
            st->queue.push_back(std::move(p));
            g.unlock();
            st->qcv.notify_all();  // unlocked: the capture thread need not block on qm at once
        }
        // Needed for holes and for fragments shorter than a frame too; without the drop the next
        // peek would return the same fragment again.
        pa_stream_drop(s);
    }
}

// The caller must make sure that no other thread is still inside a call on this stream, such as
// pulse_stream_wait, because the record is deleted at the end. Data lent out by pulse_get_buffer
// goes with it.
void pulse_stream_close(AudioStream* st) {
    if (!st) return;
    if (st->s) {
        pa_threaded_mainloop_lock(st->server->loop);
        // Once the callbacks are cleared under the lock, the loop's thread no longer touches `st`
        // and it can be deleted.
        pa_stream_set_state_callback(st->s, nullptr, nullptr);
        pa_stream_set_read_callback(st->s, nullptr, nullptr);
        if (pa_stream_get_state(st->s) == PA_STREAM_READY || pa_stream_get_state(st->s) == PA_STREAM_CREATING)
            pa_stream_disconnect(st->s);
        pa_stream_unref(st->s);
        pa_threaded_mainloop_unlock(st->server->loop);
    }
    delete st;
}

// Creates a record stream on `ep`'s monitor and waits until it runs or fails.
int32_t connect_record(AudioServer* sv, pa_stream* s, const AudioEndpoint* ep, const pa_buffer_attr* attr,
                       unsigned flags, pa_stream_state_t* state) {
    pa_threaded_mainloop_lock(sv->loop);
    int rc = pa_stream_connect_record(s, ep->monitor.c_str(), attr, static_cast<pa_stream_flags_t>(flags));
    pa_threaded_mainloop_unlock(sv->loop);
    if (rc < 0) return kAudioErrFail;
    std::unique_lock<std::mutex> lk(sv->m);
    bool done = wait_for(sv, lk, kOpDeadlineMs, [&] {
        return *state == PA_STREAM_READY || *state == PA_STREAM_FAILED || *state == PA_STREAM_TERMINATED ||
               sv->state != PA_CONTEXT_READY;
    });
    if (done && *state == PA_STREAM_READY) return kAudioOk;
    // Checked before the stream's own failure, because a lost connection also fails its streams
    // and is the more exact cause.
    if (sv->state != PA_CONTEXT_READY) return kAudioErrServiceNotRunning;
    return done ? kAudioErrDeviceInvalidated : kAudioErrTimeout;
}

// Opens the stream paused: packets arrive only after pulse_stream_start. A record that fails to
// connect goes through pulse_stream_close, which also clears the callbacks.
int32_t pulse_stream_init(AudioServer* sv, AudioEndpoint* ep, uint32_t buffer_ms, AudioStream** out) {
    *out = nullptr;
    if (!sv || !ep) return kAudioErrInvalidArg;
    auto* st = new (std::nothrow) AudioStream;
    if (!st) return kAudioErrOutOfMemory;
    st->server = sv;
    st->rate = ep->spec.rate ? ep->spec.rate : 44100;
    st->channels = capture_channels(ep);
    st->frame_bytes = 4 * st->channels;
    // At least 200 ms is kept however small `buffer_ms` is: at 48000 Hz a request for 100 ms gives
    // 48000 * 200 / 1000 = 9600 frames.
    st->max_queued_frames = static_cast<uint64_t>(st->rate) * std::max<uint32_t>(buffer_ms, 200) / 1000;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, st->rate, static_cast<uint8_t>(st->channels)};
    pa_channel_map map = ep->map;
    // The library rejects a map whose channel count differs from the sample spec, so one that does
    // not match is replaced by a default layout.
    if (map.channels != st->channels) pa_channel_map_init_extend(&map, st->channels, PA_CHANNEL_MAP_DEFAULT);
    pa_threaded_mainloop_lock(sv->loop);
    st->s = pa_stream_new(sv->ctx, "Quorvel loopback", &spec, &map);
    if (st->s) {
        pa_stream_set_state_callback(st->s, stream_state_cb, st);
        pa_stream_set_read_callback(st->s, stream_read_cb, st);
    }
    pa_threaded_mainloop_unlock(sv->loop);
    if (!st->s) {
        delete st;
        return kAudioErrFail;
    }
    pa_buffer_attr attr;
    // The value -1 in these fields leaves the choice to the server; only the fragment size matters
    // for the delay here.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // For stereo at 48000 Hz, 10 ms are 480 frames of 8 bytes, so 3840 bytes per fragment.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * 1000ull, &spec));
    // DONT_MOVE: a removed output ends the stream instead of moving it to another output.
    int32_t rc = connect_record(sv, st->s, ep, &attr,
                                PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY, &st->state);
    if (rc != kAudioOk) {
        pulse_stream_close(st);
        return rc;
    }
    *out = st;
    return kAudioOk;
}

// Pauses with 1 and resumes with 0, and waits for the server to confirm. Packets already queued
// stay readable after a pause.
int32_t cork(AudioStream* st, int b) {
    if (!st || !st->s) return kAudioErrInvalidArg;
    OpWait w(st->server);
    int32_t rc = run_op(st->server, &w, [&] { return pa_stream_cork(st->s, b, stream_success_cb, &w); });
    if (rc != kAudioOk) return rc;
    if (!w.ok) {
        std::lock_guard<std::mutex> g(st->qm);
        // A refusal is often the result of a stream that has ended, so its code is preferred to
        // the general failure.
        return st->ended ? st->ended : kAudioErrFail;
    }
    return kAudioOk;
}

int32_t pulse_stream_start(AudioStream* st) { return cork(st, 0); }
int32_t pulse_stream_stop(AudioStream* st) { return cork(st, 1); }

// Packets that are still queued are handed out before the end is reported. With an empty queue the
// result is `ended`, so 0 frames with code 0 mean nothing has arrived yet.
int32_t pulse_next_packet_size(AudioStream* st, uint32_t* frames) {
    *frames = 0;
    if (!st) return kAudioErrInvalidArg;
    std::lock_guard<std::mutex> g(st->qm);
    if (!st->queue.empty()) {
        *frames = st->queue.front().frames;
        return kAudioOk;
    }
    return st->ended;
}

int32_t pulse_get_buffer(AudioStream* st, AudioPacket* out) {
    *out = {};
    if (!st) return kAudioErrInvalidArg;
    std::lock_guard<std::mutex> g(st->qm);
    // Only one packet can be lent at a time. Taking another would overwrite `held` and free the
    // bytes the caller is still reading.
    if (st->holding) return kAudioErrFail;
    if (st->queue.empty()) return st->ended ? st->ended : kAudioErrFail;
    st->held = std::move(st->queue.front());
    st->queue.pop_front();
    st->queued_frames -= st->held.frames;
    st->holding = true;
    // A silent packet has no bytes but still a frame count, so the caller must check for null and
    // treat those frames as silence.
    out->data = st->held.bytes.empty() ? nullptr : st->held.bytes.data();
    out->frames = st->held.frames;
    out->flags = st->held.flags;
    out->device_position = st->held.devpos;
    out->qpc_position = st->held.qpc100ns;
    return kAudioOk;
}

// The frame count is ignored: a packet is given back as a whole. After this the pointer from
// pulse_get_buffer is no longer valid.
int32_t pulse_release_buffer(AudioStream* st, uint32_t) {
    if (!st) return kAudioErrInvalidArg;
    std::lock_guard<std::mutex> g(st->qm);
    st->holding = false;
    st->held.bytes.clear();
    return kAudioOk;
}

// Returns kAudioOk for a packet, an interrupt and a timeout alike, so the caller has to look at
// the queue afterwards.
int32_t pulse_stream_wait(AudioStream* st, uint32_t ms) {
    if (!st) return kAudioErrInvalidArg;
    std::unique_lock<std::mutex> g(st->qm);
    st->qcv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !st->queue.empty() || st->interrupted; });
    // An interrupt ends one wait. As it is a flag and not just a signal, one that arrives before
    // the wait begins is still noticed.
    st->interrupted = false;
    return kAudioOk;
}

void pulse_stream_interrupt(AudioStream* st) {
    if (!st) return;
    {
        std::lock_guard<std::mutex> g(st->qm);
        st->interrupted = true;
    }
    st->qcv.notify_all();
}

// The clock counts in frames, so position divided by this value gives seconds: 96000 at a rate of
// 48000 is 2 seconds.
int32_t pulse_clock_frequency(AudioStream* st, uint64_t* f) {
    if (!st) return kAudioErrInvalidArg;
    *f = st->rate;
    return kAudioOk;
}

// Reports frames received from the server, not frames the caller has read. Unlike the packet
// calls, it returns the end code at once even if packets are still queued, and then leaves both
// outputs unset.
int32_t pulse_clock_position(AudioStream* st, uint64_t* pos, uint64_t* qpc100ns) {
    if (!st) return kAudioErrInvalidArg;
    std::lock_guard<std::mutex> g(st->qm);
    if (st->ended) return st->ended;
    *pos = st->delivered;
    *qpc100ns = platform_counter_now() / 100;
    return kAudioOk;
}

// ---- Peak meter ------------------------------------------------------------------------

void meter_state_cb(pa_stream* s, void* ud) {
    auto* m = static_cast<AudioMeter*>(ud);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        int32_t zero = 0;
        // Stores the code only if none is there yet, so a later state change does not replace the
        // first reason.
        m->ended.compare_exchange_strong(zero, ended_code(pa_stream_get_context(s)));
    }
    std::lock_guard<std::mutex> g(m->server->m);
    m->state = state;
    m->server->cv.notify_all();
}

// Each fragment replaces the level, so after a backlog the newest one stands. A hole in the data
// counts as 0.
void meter_read_cb(pa_stream* s, size_t, void* ud) {
    auto* m = static_cast<AudioMeter*>(ud);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        float peak = 0.0f;
        if (data) {
            const float* v = static_cast<const float*>(data);
            // The largest absolute value counts, so a swing to -0.8 gives 0.8. The store below
            // limits the result to 1.0.
            for (size_t i = 0; i < n / sizeof(float); ++i) peak = std::max(peak, v[i] < 0 ? -v[i] : v[i]);
        }
        m->peak.store(std::min(peak, 1.0f));
        pa_stream_drop(s);
    }
}

void pulse_meter_close(AudioMeter* m) {
    if (!m) return;
    if (m->s) {
        pa_threaded_mainloop_lock(m->server->loop);
        pa_stream_set_state_callback(m->s, nullptr, nullptr);
        pa_stream_set_read_callback(m->s, nullptr, nullptr);
        if (pa_stream_get_state(m->s) == PA_STREAM_READY || pa_stream_get_state(m->s) == PA_STREAM_CREATING)
            pa_stream_disconnect(m->s);
        pa_stream_unref(m->s);
        pa_threaded_mainloop_unlock(m->server->loop);
    }
    delete m;
}

// Like pulse_stream_init but neither paused nor queued: it runs from the start, with one channel
// at kMeterRate, so the server sends about one value each 40 ms.
int32_t pulse_meter_open(AudioServer* sv, AudioEndpoint* ep, AudioMeter** out) {
    *out = nullptr;
    if (!sv || !ep) return kAudioErrInvalidArg;
    auto* m = new (std::nothrow) AudioMeter;
    if (!m) return kAudioErrOutOfMemory;
    m->server = sv;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kMeterRate, 1};
    pa_threaded_mainloop_lock(sv->loop);
    m->s = pa_stream_new(sv->ctx, "Quorvel peak", &spec, nullptr);
    if (m->s) {
        pa_stream_set_state_callback(m->s, meter_state_cb, m);
        pa_stream_set_read_callback(m->s, meter_read_cb, m);
    }
    pa_threaded_mainloop_unlock(sv->loop);
    if (!m->s) {
        delete m;
        return kAudioErrFail;
    }
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // One value per fragment, so that each is sent on its own and the meter does not move in
    // batches.
    attr.fragsize = sizeof(float);
    // PEAK_DETECT makes the server send the peak of each period instead of resampled audio.
    // DONT_INHIBIT_AUTO_SUSPEND lets an idle output go to sleep although a meter is watching it.
    int32_t rc = connect_record(sv, m->s, ep, &attr,
                                PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                    PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND,
                                &m->state);
    if (rc != kAudioOk) {
        pulse_meter_close(m);
        return rc;
    }
    *out = m;
    return kAudioOk;
}

// Gives the last level received without waiting for a new one. Once the stream has ended it
// returns the code with a peak of 0, not the stale level.
int32_t pulse_meter_peak(AudioMeter* m, float* peak) {
    *peak = 0.0f;
    if (!m) return kAudioErrInvalidArg;
    if (int32_t e = m->ended.load()) return e;
    *peak = m->peak.load();
    return kAudioOk;
}

uint64_t pulse_now_us() { return platform_counter_now() / 1000; }
void pulse_sleep_ms(uint32_t ms) { platform_sleep_ms(ms); }

// The entries are matched by position, so their order must follow the fields of AudioBackend. Some
// neighbours, such as start and stop, have the same type, and the compiler would not notice if
// they were swapped.
const AudioBackend kPulseBackend = {
    pulse_connect,         pulse_disconnect,      pulse_default_endpoint, pulse_endpoint_by_id,
    pulse_endpoint_id,     pulse_endpoint_release, pulse_register_notify, pulse_unregister_notify,
    pulse_mix_format,      pulse_stream_init,     pulse_stream_start,     pulse_stream_stop,
    pulse_stream_close,    pulse_next_packet_size, pulse_get_buffer,      pulse_release_buffer,
    pulse_clock_frequency, pulse_clock_position,  pulse_meter_open,       pulse_meter_peak,
    pulse_meter_close,     pulse_now_us,          pulse_sleep_ms,         pulse_stream_wait,
    pulse_stream_interrupt,
};

std::atomic<const AudioBackend*> g_backend{&kPulseBackend};

// Read anew at each call, so a handle goes to whichever backend is set at that moment.
const AudioBackend* be() { return g_backend.load(); }

}  // namespace

const AudioBackend* audio_pulse_backend() { return &kPulseBackend; }
// Null brings back the PulseAudio backend. Switch only while no handles are open, since one made
// by the old backend would be passed to the new one. The table must stay alive as long as it is
// set, because only its address is kept.
void audio_set_backend(const AudioBackend* b) { g_backend.store(b ? b : &kPulseBackend); }

// From here on the public functions only forward to the current backend; checks of arguments and
// locking are left to it.
int32_t audio_connect(AudioServer** out) { return be()->connect(out); }
void audio_disconnect(AudioServer* s) { be()->disconnect(s); }
int32_t audio_default_endpoint(AudioServer* s, AudioEndpoint** out) { return be()->default_endpoint(s, out); }
int32_t audio_endpoint_by_id(AudioServer* s, const char* id, AudioEndpoint** out) {
    return be()->endpoint_by_id(s, id, out);
}
int32_t audio_endpoint_id(AudioEndpoint* ep, char* out, size_t cap) { return be()->endpoint_id(ep, out, cap); }
void audio_endpoint_release(AudioEndpoint* ep) { be()->endpoint_release(ep); }
int32_t audio_register_notify(AudioServer* s, const AudioNotifyClient* c) { return be()->register_notify(s, c); }
void audio_unregister_notify(AudioServer* s) { be()->unregister_notify(s); }
int32_t audio_mix_format(AudioEndpoint* ep, AudioMixFormat* out) { return be()->mix_format(ep, out); }
int32_t audio_stream_init(AudioServer* s, AudioEndpoint* ep, uint32_t buffer_ms, AudioStream** out) {
    return be()->stream_init(s, ep, buffer_ms, out);
}
int32_t audio_stream_start(AudioStream* s) { return be()->stream_start(s); }
int32_t audio_stream_stop(AudioStream* s) { return be()->stream_stop(s); }
void audio_stream_close(AudioStream* s) { be()->stream_close(s); }
int32_t audio_stream_next_packet_size(AudioStream* s, uint32_t* f) { return be()->next_packet_size(s, f); }
int32_t audio_stream_get_buffer(AudioStream* s, AudioPacket* out) { return be()->get_buffer(s, out); }
int32_t audio_stream_release_buffer(AudioStream* s, uint32_t f) { return be()->release_buffer(s, f); }
int32_t audio_clock_frequency(AudioStream* s, uint64_t* f) { return be()->clock_frequency(s, f); }
int32_t audio_clock_position(AudioStream* s, uint64_t* p, uint64_t* q) { return be()->clock_position(s, p, q); }
int32_t audio_meter_open(AudioServer* s, AudioEndpoint* ep, AudioMeter** out) { return be()->meter_open(s, ep, out); }
int32_t audio_meter_peak(AudioMeter* m, float* peak) { return be()->meter_peak(m, peak); }
void audio_meter_close(AudioMeter* m) { be()->meter_close(m); }
uint64_t audio_now_us() { return be()->now_us(); }
void audio_sleep_ms(uint32_t ms) { be()->sleep_ms(ms); }
int32_t audio_stream_wait(AudioStream* s, uint32_t ms) { return be()->stream_wait(s, ms); }
void audio_stream_interrupt(AudioStream* s) { be()->stream_interrupt(s); }
