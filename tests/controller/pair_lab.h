// End-to-end pair lab: the test process moves into a network namespace of its own (only its
// loopback exists there, so the PTP observer and every socket stay inside), starts Python test
// receivers, and runs the real controller with this build's executable as its workers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/app_state.h"
#include "support/decoded_pcm.h"
#include "controller/pair_ops.h"
#include "session/test_receiver.h"

// Moves the calling thread (and everything it starts later) into a fresh network namespace
// with its loopback up. False with a reason when the system refuses.
bool lab_enter_private_network(std::string* why);

using LabPacket = DecodedPacket;

struct LabReceiver {
    std::unique_ptr<TestReceiver> rx;
    std::string pcm_path;
    std::vector<std::string> lines;
    // Decoded packets of session n (1-based).
    std::vector<LabPacket> packets(int session = 1) const;
};

class PairLab {
public:
    PairLab();
    ~PairLab();
    AppState* app() { return app_.get(); }
    // Starts a receiver with extra knobs; false when it does not come up.
    bool add_receiver(const std::vector<std::string>& extra = {});
    LabReceiver& receiver(size_t i) { return rx_[i]; }
    // A configuration for receiver 0 (and 1 for the stereo pair) on loopback.
    StreamConfig config(bool stereo, int32_t mode, int32_t source = kSourceTone);
    bool start(const StreamConfig& cfg);
    // Polls (real time) until pred holds or the time passes.
    static bool wait_for(const std::function<bool()>& pred, int timeout_ms);
    // pair_stop, then the receivers' reports.
    void stop();
    // Collects the receivers' reports once the pair has ended by itself.
    void finish_receivers();
    // The block's published count (under block_lock), or -1 without a block.
    int64_t published();
    // The pids of this process's children whose command line holds `needle` as one argument.
    static std::vector<int> children_with_arg(const std::string& a, const std::string& b);
    static std::vector<int> children();
    static std::vector<int> children_of(int parent);
    // Children named `comm` (e.g. the program's "quorvel") that have exited and were not reaped.
    static size_t zombie_children(const std::string& comm);
    static size_t open_descriptors();
    // The block name the workers were given (read from a worker's command line); the workers
    // of process `parent` when it is not 0.
    std::string block_name(int parent = 0);

private:
    std::unique_ptr<AppState> app_;
    PairOps ops_{};
    std::vector<LabReceiver> rx_;
    std::string base_;
    int counter_ = 0;
};

// The test tone of a generation's first `packets` serials, 704 samples per packet.
std::vector<int16_t> lab_tone(size_t packets);
// Writes a 44.1 kHz stereo 16-bit WAV of `frames` frames whose left and right differ, so a
// channel choice shows; returns its interleaved samples.
std::vector<int16_t> lab_write_wav(const std::string& path, size_t frames);
// The RTP epoch the controller logged ("F17_RTP_EPOCH ... seq=%u ... ts=%u").
bool lab_parse_epoch(const std::string& line, uint16_t* seq, uint32_t* ts);
