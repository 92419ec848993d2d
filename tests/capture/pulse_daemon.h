// A private sound server for one test program: its own runtime folder, null sinks, started and
// killed by the tests. The process's PULSE_SERVER points at it, so the capture layer under test
// connects to it and to nothing else. It is PulseAudio, or, with QUORVEL_TEST_SOUND_SERVER=
// pipewire in the environment, PipeWire's PulseAudio server (pipewire + wireplumber +
// pipewire-pulse on a private session bus), as most desktops now run.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct NullSinkSpec {
    const char* name;
    const char* format;  // pulse sample format name, e.g. "float32le", "s16le", "s24le"
    unsigned rate;
};

class PulseDaemon {
public:
    explicit PulseDaemon(std::vector<NullSinkSpec> sinks);
    ~PulseDaemon();
    // Starts the daemon and waits until it answers; false (with `error`) when it cannot.
    bool start();
    // SIGKILL, then reap.
    void kill_hard();
    // Runs pactl against the daemon; its exit status (0 success).
    int pactl(const std::string& args, std::string* output = nullptr);
    std::string server() const { return server_; }
    // True when this is PipeWire's server.
    bool pipewire() const { return pipewire_; }
    std::string error;

private:
    bool start_pipewire();
    bool wait_answer(const char* what);
    std::string log_tail() const;
    // Waits until the helper `pid` listens on its socket at `path`; false (with `error`) when it
    // ended first.
    bool wait_socket(int pid, const std::string& path, const char* what);
    std::vector<NullSinkSpec> sinks_;
    std::string dir_, server_;
    int pid_ = -1;
    bool pipewire_ = false;
    std::vector<int> helpers_;  // PipeWire's other processes and their session bus
};

// Plays a sine, or any stereo signal, into a sink through the daemon until stopped (or the
// daemon goes).
class TonePlayer {
public:
    // Fills `frames` interleaved left/right frames, in [-1, 1], from frame `first` on.
    using Signal = std::function<void(uint64_t first, float* left_right, size_t frames)>;
    // Plays at `rate` (the sink's own rate keeps the server from switching the sink's rate).
    TonePlayer(const std::string& server, const std::string& sink, double hz, double amplitude, unsigned rate = 48000);
    TonePlayer(const std::string& server, const std::string& sink, Signal signal, unsigned rate = 48000);
    ~TonePlayer();
    bool started() const { return started_.load(); }
    void stop();

private:
    std::atomic<bool> stop_{false}, started_{false};
    std::thread thread_;
};
