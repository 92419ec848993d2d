// A scripted audio backend with a clock of its own, for the capture manager's state machine.
//
// Time advances only when the code under test sleeps: a sleep moves the clock forward, feeds
// packets (one every `packet_ms` while feeding) and runs the timed actions that fall due. A test
// sets a horizon with run_until(); the sleeping thread parks there so the test can look at the
// manager, change the script and let it go on.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio.h"

struct FakeEndpointSpec {
    std::string id;
    AudioMixFormat format;
    bool has_meter = true;
    bool has_clock = true;
};

class FakeAudio {
public:
    FakeAudio();
    ~FakeAudio();

    // ---- Script (set before the run, or from actions / while parked) ----
    std::vector<FakeEndpointSpec> endpoints;
    std::string default_id;
    // Each connect takes the front code when there is one; a negative code fails it.
    std::deque<int32_t> connect_results;
    bool feeding = false;
    uint32_t packet_ms = 10;
    uint32_t next_flags = 0;          // flags of the next fed packet (then cleared)
    uint32_t fed_flags = 0;           // flags of every fed packet
    // Makes the streams open now fail their reads / clock reads with these codes (0: fine);
    // streams opened later are not affected.
    void fail_open_streams(int32_t read_error, int32_t clock_error);
    float peak = 0.0f;
    int32_t meter_error = 0;
    void at(int64_t t_us, std::function<void()> fn);

    // Events as the server's watch would report them.
    void fire_state(const std::string& id, uint32_t state);
    void fire_removed(const std::string& id);
    void fire_default(const std::string& id);
    // Removes an output: later opens cannot find it and an open stream on it ends.
    void remove_endpoint(const std::string& id);

    // ---- Control of the clock ----
    int64_t now() const;
    // Lets the sleeping thread run until the clock reaches t, and waits until it parks there.
    // False when `finished` became true first (or after a generous real-time guard).
    bool run_until(int64_t t_us);
    // Lets the thread run without a horizon.
    void release();
    // Parks the thread at the current time until the next run_until().
    void hold();
    void mark_finished();

    // ---- Record of what happened ----
    std::vector<int64_t> connect_times;
    uint64_t packets_delivered = 0;
    uint64_t packets_fed = 0;
    std::vector<int64_t> meter_reads;  // the clock at every peak read
    int servers_open = 0, streams_open = 0, meters_open = 0, endpoints_held = 0;

    static FakeAudio* current;
    static const AudioBackend kBackend;

    // Internals used by the backend functions.
    struct Stream {
        uint32_t rate, channels, frame_bytes;
        std::string endpoint;
        bool started = false;
        int32_t ended = 0;
        int32_t read_error = 0, clock_error = 0;
        bool interrupted = false;
        struct Packet {
            std::vector<uint8_t> bytes;
            uint32_t frames, flags;
            uint64_t devpos, qpc;
        };
        std::deque<Packet> queue;
        Packet held;
        uint64_t devpos = 0;
    };
    struct Server {
        AudioNotifyClient client{};
        bool registered = false;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Server*> servers;
    std::vector<Stream*> streams;
    void advance(uint32_t ms);

private:
    struct Action {
        int64_t t;
        std::function<void()> fn;
    };
    std::vector<Action> actions_;
    int64_t now_ = 1000000;
    int64_t horizon_ = INT64_MAX;
    bool parked_ = false;
    bool finished_ = false;
    int64_t next_packet_ = 0;
    void feed_locked();
};

// A float32 stereo 48 kHz mix format record.
AudioMixFormat fake_float_format(uint32_t rate = 48000, uint16_t channels = 2);
