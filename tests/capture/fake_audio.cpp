/*
 * Simulates an audio server in virtual time, so that capture code can be driven step by step. The
 * functions in the backend table act on the one current FakeAudio, whose mutex guards the servers,
 * streams, endpoints and counters. The clock moves in advance(), which the backend's sleep and
 * wait call on the thread under test; on the way it feeds packets and runs scheduled actions. A
 * test sets how far time may go with run_until(), hold() and release(), and the sleeping thread
 * parks at that horizon.
 */
#include "fake_audio.h"

#include <algorithm>
#include <chrono>
#include <cstring>

FakeAudio* FakeAudio::current = nullptr;

AudioMixFormat fake_float_format(uint32_t rate, uint16_t channels) {
    AudioMixFormat f;
    audio_format_build(&f, kAudioFormatFloat, channels, rate, 32, true, 32, kAudioSubformatFloat);
    return f;
}

namespace {

struct FakeEndpointHandle {
    FakeEndpointSpec spec;
};
struct FakeMeterHandle {
    int dummy;
};

// Dereferences current, so a FakeAudio must exist during every backend call.
FakeAudio& F() { return *FakeAudio::current; }

// Handles are plain pointers in disguise: each must be cast back to the type it was created from,
// as nothing checks it.
template <typename T, typename H>
T* as(H* h) {
    return reinterpret_cast<T*>(h);
}

uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

int32_t f_connect(AudioServer** out) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    f.connect_times.push_back(f.now());
    *out = nullptr;
    // Scripted results are used up one per connect. A negative one fails the call; any other, or
    // an empty script, lets it succeed. The attempt's time is recorded either way.
    if (!f.connect_results.empty()) {
        int32_t rc = f.connect_results.front();
        f.connect_results.pop_front();
        if (rc < 0) return rc;
    }
    auto* s = new FakeAudio::Server;
    f.servers.push_back(s);
    f.servers_open++;
    *out = as<AudioServer>(s);
    return kAudioOk;
}

void f_disconnect(AudioServer* sv) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    auto* s = as<FakeAudio::Server>(sv);
    f.servers.erase(std::remove(f.servers.begin(), f.servers.end(), s), f.servers.end());
    f.servers_open--;
    delete s;
}

int32_t f_by_id(AudioServer*, const char* id, AudioEndpoint** out) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    *out = nullptr;
    // The handle holds a copy of the spec, so its id and format stay readable after
    // remove_endpoint() has erased the entry.
    for (auto& e : f.endpoints)
        if (e.id == id) {
            *out = as<AudioEndpoint>(new FakeEndpointHandle{e});
            f.endpoints_held++;
            return kAudioOk;
        }
    return kAudioErrNotFound;
}

int32_t f_default(AudioServer* sv, AudioEndpoint** out) {
    // The id is copied out and the lock dropped first, because f_by_id takes the same
    // non-recursive mutex.
    std::string id;
    {
        std::lock_guard<std::mutex> g(F().m);
        id = F().default_id;
    }
    return f_by_id(sv, id.c_str(), out);
}

int32_t f_endpoint_id(AudioEndpoint* ep, char* out, size_t cap) {
    auto* h = as<FakeEndpointHandle>(ep);
    // The terminator needs a byte too; a buffer that is too small is left untouched.
    if (h->spec.id.size() + 1 > cap) return kAudioErrInvalidArg;
    std::memcpy(out, h->spec.id.c_str(), h->spec.id.size() + 1);
    return kAudioOk;
}

void f_endpoint_release(AudioEndpoint* ep) {
    std::lock_guard<std::mutex> g(F().m);
    F().endpoints_held--;
    delete as<FakeEndpointHandle>(ep);
}

int32_t f_register(AudioServer* sv, const AudioNotifyClient* c) {
    std::lock_guard<std::mutex> g(F().m);
    auto* s = as<FakeAudio::Server>(sv);
    s->client = *c;
    s->registered = true;
    return kAudioOk;
}

void f_unregister(AudioServer* sv) {
    std::lock_guard<std::mutex> g(F().m);
    as<FakeAudio::Server>(sv)->registered = false;
}

int32_t f_mix_format(AudioEndpoint* ep, AudioMixFormat* out) {
    *out = as<FakeEndpointHandle>(ep)->spec.format;
    return kAudioOk;
}

int32_t f_stream_init(AudioServer*, AudioEndpoint* ep, uint32_t, AudioStream** out) {
    FakeAudio& f = F();
    auto* h = as<FakeEndpointHandle>(ep);
    auto* st = new FakeAudio::Stream;
    // The format is read as little-endian bytes: channels at offset 2, rate at 4, bytes per frame
    // at 12. A frame size of 0 is raised to 1.
    const uint8_t* b = h->spec.format.bytes;
    st->channels = b[2] | (b[3] << 8);
    st->rate = rd32(b + 4);
    st->frame_bytes = std::max<uint32_t>(1, (b[12] | (b[13] << 8)));
    st->endpoint = h->spec.id;
    std::lock_guard<std::mutex> g(f.m);
    f.streams.push_back(st);
    f.streams_open++;
    *out = as<AudioStream>(st);
    return kAudioOk;
}

int32_t f_start(AudioStream* s) {
    std::lock_guard<std::mutex> g(F().m);
    as<FakeAudio::Stream>(s)->started = true;
    return kAudioOk;
}
int32_t f_stop(AudioStream* s) {
    std::lock_guard<std::mutex> g(F().m);
    as<FakeAudio::Stream>(s)->started = false;
    return kAudioOk;
}
void f_close(AudioStream* s) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    auto* st = as<FakeAudio::Stream>(s);
    f.streams.erase(std::remove(f.streams.begin(), f.streams.end(), st), f.streams.end());
    f.streams_open--;
    delete st;
}

int32_t f_next(AudioStream* s, uint32_t* frames) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    auto* st = as<FakeAudio::Stream>(s);
    *frames = 0;
    // The order matters: a read error hides queued packets, while an ended stream first hands out
    // what is still queued and only then reports its end.
    if (st->read_error) return st->read_error;
    if (!st->queue.empty()) {
        *frames = st->queue.front().frames;
        return kAudioOk;
    }
    return st->ended;
}

int32_t f_get(AudioStream* s, AudioPacket* out) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    auto* st = as<FakeAudio::Stream>(s);
    if (st->queue.empty()) return kAudioErrFail;
    // The packet moves into held so that the data pointer given out outlives the pop. It stays
    // valid until the next f_get or the close; f_release has nothing to free.
    st->held = std::move(st->queue.front());
    st->queue.pop_front();
    f.packets_delivered++;
    out->data = st->held.bytes.data();
    out->frames = st->held.frames;
    out->flags = st->held.flags;
    out->device_position = st->held.devpos;
    out->qpc_position = st->held.qpc;
    return kAudioOk;
}

int32_t f_release(AudioStream*, uint32_t) { return kAudioOk; }

int32_t f_clock_freq(AudioStream* s, uint64_t* freq) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    auto* st = as<FakeAudio::Stream>(s);
    // The clock can be missing per endpoint. The frequency is the sample rate, so clock positions
    // count frames.
    for (auto& e : f.endpoints)
        if (e.id == st->endpoint && !e.has_clock) return kAudioErrNoInterface;
    *freq = st->rate;
    return kAudioOk;
}

// The position is what has been fed, including packets not yet read. The time is converted from
// microseconds to 100 ns units: 1000 us gives 10000.
int32_t f_clock_pos(AudioStream* s, uint64_t* pos, uint64_t* q) {
    FakeAudio& f = F();
    std::lock_guard<std::mutex> g(f.m);
    auto* st = as<FakeAudio::Stream>(s);
    if (st->clock_error) return st->clock_error;
    if (st->ended) return st->ended;
    *pos = st->devpos;
    *q = static_cast<uint64_t>(f.now()) * 10;
    return kAudioOk;
}

int32_t f_meter_open(AudioServer*, AudioEndpoint* ep, AudioMeter** out) {
    *out = nullptr;
    if (!as<FakeEndpointHandle>(ep)->spec.has_meter) return kAudioErrNoInterface;
    std::lock_guard<std::mutex> g(F().m);
    F().meters_open++;
    *out = as<AudioMeter>(new FakeMeterHandle{0});
    return kAudioOk;
}
int32_t f_meter_peak(AudioMeter*, float* p) {
    std::lock_guard<std::mutex> g(F().m);
    F().meter_reads.push_back(F().now());
    *p = F().peak;
    // The peak is written even when an error is returned with it.
    return F().meter_error;
}
void f_meter_close(AudioMeter* m) {
    std::lock_guard<std::mutex> g(F().m);
    F().meters_open--;
    delete as<FakeMeterHandle>(m);
}

uint64_t f_now() { return static_cast<uint64_t>(F().now()); }
void f_sleep(uint32_t ms) { F().advance(ms); }

// As a sleep, in 1 ms steps, ending at the first step that finds a packet (or an interrupt).
int32_t f_wait(AudioStream* s, uint32_t ms) {
    FakeAudio& f = F();
    auto* st = as<FakeAudio::Stream>(s);
    // The check comes before the step, so a waiting packet or an earlier interrupt ends the wait
    // without moving the clock, as does a wait of 0 ms. Any return clears the interrupt, also one
    // caused by a packet.
    for (uint32_t i = 0;; ++i) {
        {
            // The lock must end before advance(), which takes it itself.
            std::lock_guard<std::mutex> g(f.m);
            if (!st->queue.empty() || st->interrupted || i >= ms) {
                st->interrupted = false;
                return kAudioOk;
            }
        }
        f.advance(1);
    }
}

void f_interrupt(AudioStream* s) {
    std::lock_guard<std::mutex> g(F().m);
    as<FakeAudio::Stream>(s)->interrupted = true;
}

}  // namespace

// Filled by position, so the entries must keep the order of AudioBackend's fields.
const AudioBackend FakeAudio::kBackend = {
    f_connect, f_disconnect, f_default,   f_by_id,      f_endpoint_id, f_endpoint_release, f_register, f_unregister,
    f_mix_format, f_stream_init, f_start, f_stop,       f_close,       f_next,             f_get,      f_release,
    f_clock_freq, f_clock_pos, f_meter_open, f_meter_peak, f_meter_close, f_now,            f_sleep,
    f_wait,       f_interrupt,
};

FakeAudio::FakeAudio() {
    current = this;
    audio_set_backend(&kBackend);
}

FakeAudio::~FakeAudio() {
    audio_set_backend(nullptr);
    for (auto* s : servers) delete s;
    for (auto* s : streams) delete s;
    current = nullptr;
}

// The time is in virtual microseconds. The stable sort runs actions of equal time in the order
// they were added; one already overdue runs at the next step of advance().
void FakeAudio::at(int64_t t, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(m);
    actions_.push_back({t, std::move(fn)});
    std::stable_sort(actions_.begin(), actions_.end(), [](const Action& a, const Action& b) { return a.t < b.t; });
}

// Atomic instead of locked, because backend functions call it while they hold the mutex.
int64_t FakeAudio::now() const { return __atomic_load_n(&now_, __ATOMIC_SEQ_CST); }

// The clients are copied under the lock and called after it, so a callback may call back into the
// backend without deadlock.
void FakeAudio::fire_state(const std::string& id, uint32_t state) {
    std::vector<AudioNotifyClient> cs;
    {
        std::lock_guard<std::mutex> g(m);
        for (auto* s : servers)
            if (s->registered) cs.push_back(s->client);
    }
    for (auto& c : cs) c.on_state_changed(c.context, id.c_str(), state);
}
void FakeAudio::fire_removed(const std::string& id) {
    std::vector<AudioNotifyClient> cs;
    {
        std::lock_guard<std::mutex> g(m);
        for (auto* s : servers)
            if (s->registered) cs.push_back(s->client);
    }
    for (auto& c : cs) c.on_removed(c.context, id.c_str());
}
// The new default is stored before the callbacks run, so a client that asks for the default from
// its callback gets the new one.
void FakeAudio::fire_default(const std::string& id) {
    std::vector<AudioNotifyClient> cs;
    {
        std::lock_guard<std::mutex> g(m);
        default_id = id;
        for (auto* s : servers)
            if (s->registered) cs.push_back(s->client);
    }
    for (auto& c : cs) c.on_default_changed(c.context, id.c_str());
}
// Streams are marked as ended before the notification goes out. Packets they already queued can
// still be read.
void FakeAudio::remove_endpoint(const std::string& id) {
    {
        std::lock_guard<std::mutex> g(m);
        endpoints.erase(std::remove_if(endpoints.begin(), endpoints.end(), [&](auto& e) { return e.id == id; }),
                        endpoints.end());
        for (auto* s : streams)
            if (s->endpoint == id) s->ended = kAudioErrDeviceInvalidated;
    }
    fire_removed(id);
}

// Touches only the streams open now; one opened later is unaffected. Passing 0 clears an error.
void FakeAudio::fail_open_streams(int32_t read_error, int32_t clock_error) {
    std::lock_guard<std::mutex> g(m);
    for (auto* s : streams) {
        s->read_error = read_error;
        s->clock_error = clock_error;
    }
}

// The caller holds the mutex. Each started stream that has not ended gets one packet of silence,
// stamped with the position of its first frame: a rate of 48000 with packet_ms 10 gives 480
// frames.
void FakeAudio::feed_locked() {
    for (auto* st : streams) {
        if (!st->started || st->ended) continue;
        Stream::Packet p;
        p.frames = st->rate * packet_ms / 1000;
        p.flags = fed_flags | next_flags;
        p.bytes.assign(static_cast<size_t>(p.frames) * st->frame_bytes, 0);
        p.devpos = st->devpos;
        p.qpc = static_cast<uint64_t>(now_) * 10;
        st->devpos += p.frames;
        st->queue.push_back(std::move(p));
        packets_fed++;
    }
    // One-shot flags reach every stream fed in this round and are dropped even if none was.
    next_flags = 0;
}

void FakeAudio::advance(uint32_t ms) {
    std::unique_lock<std::mutex> lk(m);
    int64_t target = now_ + static_cast<int64_t>(ms) * 1000;
    while (now_ < target) {
        // At the horizon the thread parks and tells run_until(), then sleeps until the horizon is
        // moved.
        if (now_ >= horizon_) {
            parked_ = true;
            cv.notify_all();
            cv.wait(lk, [&] { return now_ < horizon_; });
            parked_ = false;
        }
        // Each step goes to the nearest of target, horizon, next packet and next action. From 0 to
        // 20000 with 10 ms packets and an action at 3000, the clock stops at 3000, 10000 and
        // 20000.
        int64_t step = std::min(target, horizon_);
        if (feeding) {
            // When feeding starts or resumes, the first packet is due one period from now, with no
            // catching up for the gap.
            if (next_packet_ <= now_) next_packet_ = now_ + packet_ms * 1000;
            step = std::min(step, next_packet_);
        }
        // The max keeps an overdue action from turning the clock back.
        if (!actions_.empty()) step = std::min(step, std::max(actions_.front().t, now_));
        __atomic_store_n(&now_, step, __ATOMIC_SEQ_CST);
        if (feeding && now_ >= next_packet_) {
            feed_locked();
            next_packet_ = now_ + packet_ms * 1000;
        }
        // Runs after the feed, so an action due at the same time as a packet finds it queued. The
        // action is removed before the lock is dropped, and the front is looked up afresh each
        // time, since an action may itself call at().
        while (!actions_.empty() && actions_.front().t <= now_) {
            auto fn = std::move(actions_.front().fn);
            actions_.erase(actions_.begin());
            lk.unlock();
            fn();
            lk.lock();
        }
    }
}

// True once the thread under test is parked at or past t; false if it finished or 30 real seconds
// went by. The time is checked as well because parked_ stays set from the previous stop until the
// woken thread runs.
bool FakeAudio::run_until(int64_t t) {
    std::unique_lock<std::mutex> lk(m);
    horizon_ = t;
    cv.notify_all();
    // The guard only keeps a broken run from hanging the test program.
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return (parked_ && now_ >= t) || finished_; }) &&
           !finished_;
}

// Does not wait for the other thread: it parks the next time it tries to move the clock.
void FakeAudio::hold() {
    std::lock_guard<std::mutex> g(m);
    horizon_ = now_;
}

// With no horizon left, time runs as fast as the code under test sleeps.
void FakeAudio::release() {
    std::lock_guard<std::mutex> g(m);
    horizon_ = INT64_MAX;
    cv.notify_all();
}

// Wakes a run_until() that would otherwise wait for a thread that no longer parks.
void FakeAudio::mark_finished() {
    std::lock_guard<std::mutex> g(m);
    finished_ = true;
    cv.notify_all();
}
