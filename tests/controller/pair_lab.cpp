/*
 * Runs the real controller against test receivers and lets a test observe the result from outside.
 * Receivers must be added before a configuration is built, because it takes their ports from the
 * running processes; the controller then starts on that configuration. While it streams, progress
 * is read from the shared block under its lock, and workers are found by scanning /proc for child
 * processes. Stopping the pair comes before collecting the receivers' reports. The remaining
 * helpers produce reference samples and read the logged epoch.
 */
#include "pair_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "controller/pair_control.h"
#include "controller/producer_steps.h"
#include "platform/atomic.h"
#include "support/fd_text.h"
#include "support/private_net.h"

bool lab_enter_private_network(std::string* why) { return testnet_enter_private_network(why); }

std::vector<LabPacket> LabReceiver::packets(int session) const {
    // Session 1 uses the bare path and later ones add a suffix, so session 2 of x.pcm is read from
    // x.pcm.2.
    return read_decoded_pcm(session == 1 ? pcm_path : pcm_path + "." + std::to_string(session));
}

PairLab::PairLab() : app_(std::make_unique<AppState>()) {
    // The default table is copied so that replacing the worker executable affects this lab alone.
    // The app keeps a pointer to the member, so the lab must stay at one place in memory.
    ops_ = *pair_default_ops();
    ops_.worker_exe = QUORVEL_BIN;
    app_->ops = &ops_;
    app_store_status(app_.get(), "Idle");
    // The pid keeps test processes apart, but the counter restarts in each lab, so two labs alive
    // in one process would share file names.
    base_ = "/tmp/qv_pairlab_" + std::to_string(getpid());
}

PairLab::~PairLab() {
    pair_stop(app_.get());
    for (LabReceiver& r : rx_) {
        if (r.rx) r.rx->finish(2000);
        // Covers sessions 1 to 4; a test that uses more has to extend this bound or its files stay
        // in /tmp.
        for (int s = 1; s <= 4; ++s)
            std::remove((s == 1 ? r.pcm_path : r.pcm_path + "." + std::to_string(s)).c_str());
    }
}

bool PairLab::add_receiver(const std::vector<std::string>& extra) {
    LabReceiver r;
    r.pcm_path = base_ + "_" + std::to_string(++counter_) + ".pcm";
    r.rx = std::make_unique<TestReceiver>();
    std::vector<std::string> args = {"--decoder", QUORVEL_ALAC_DECODER, "--pcm-out", r.pcm_path, "--linger", "30"};
    // Extra arguments follow the defaults. A failed start adds no entry to rx_, though its file
    // number stays used up.
    args.insert(args.end(), extra.begin(), extra.end());
    if (!r.rx->start(args)) return false;
    rx_.push_back(std::move(r));
    return true;
}

StreamConfig PairLab::config(bool stereo, int32_t mode, int32_t source) {
    StreamConfig c{};
    for (int role = 0; role < (stereo ? 2 : 1); ++role) {
        ReceiverRecord& r = role == 0 ? c.left : c.right;
        // Indexes rx_ unchecked: one receiver must have been added for a single stream, two for
        // stereo.
        r.airplay_port = rx_[static_cast<size_t>(role)].rx->port();
        r.address_count = 1;
        r.addresses[0].family = kFamilyIpv4;
        std::strcpy(r.addresses[0].text, "127.0.0.1");
        std::snprintf(r.device_id, sizeof r.device_id, "AA:BB:CC:DD:EE:0%d", role + 1);
    }
    c.channel[0] = 0;
    c.channel[1] = 1;
    c.alac_mode = mode;
    c.source = source;
    c.stereo = stereo ? 1 : 0;
    return c;
}

bool PairLab::start(const StreamConfig& cfg) { return pair_start(app_.get(), &cfg, 0, 0); }

bool PairLab::wait_for(const std::function<bool()>& pred, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The predicate runs at least once, even with a zero timeout, and its own running time counts
    // against the limit.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PairLab::stop() {
    pair_stop(app_.get());
    finish_receivers();
}

void PairLab::finish_receivers() {
    // Each receiver's lines are filled only here, so a test reads them afterwards. Receivers are
    // finished one after another, each with its own timeout.
    for (LabReceiver& r : rx_) r.lines = r.rx->finish(20000);
}

int64_t PairLab::published() {
    // The controller can drop the block while a test polls, so pointer and count are read under
    // one lock. The -1 keeps waits such as `published() >= 40` false until a block exists.
    std::lock_guard<std::mutex> hold(app_->block_lock);
    return app_->block ? atomic_load64(&app_->block->published) : -1;
}

namespace {

// A file of /proc/<pid>; empty when the process is gone or the file cannot be read. Any process
// of the machine may end between the listing of /proc and the read, so nothing here throws.
std::string read_proc(int pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    out = read_to_end(fd);
    close(fd);
    return out;
}

std::vector<std::string> cmdline_of(int pid) {
    std::string all = read_proc(pid, "cmdline");
    std::vector<std::string> out;
    size_t p = 0;
    while (p < all.size()) {
        // Arguments are NUL-terminated: "--role\01\0" yields "--role" and "1". A last piece
        // without its NUL runs to the end. A zombie's cmdline is empty, so it yields no arguments.
        size_t e = all.find('\0', p);
        if (e == std::string::npos) e = all.size();
        out.push_back(all.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

char state_of(int pid) {
    std::string stat = read_proc(pid, "stat");
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one that ends it. In "12 (a) b) S 1" the state S is two characters after it.
    size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '?' : stat[close_paren + 2];
}

int parent_of(int pid) {
    std::string stat = read_proc(pid, "stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid);
    return ppid;
}

}  // namespace

std::vector<int> PairLab::children() { return children_of(getpid()); }

std::vector<int> PairLab::children_of(int parent) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        // Names that are not numbers become 0 and are skipped; a process that has just ended gives
        // parent -1 and matches nothing.
        if (pid > 0 && parent_of(pid) == parent) out.push_back(pid);
    }
    closedir(d);
    return out;
}

size_t PairLab::zombie_children(const std::string& comm) {
    size_t n = 0;
    for (int pid : children()) {
        std::string name = read_proc(pid, "comm");
        // The kernel ends comm with a newline and cuts the name to 15 characters, so a longer
        // `comm` would never match.
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name == comm && state_of(pid) == 'Z') ++n;
    }
    return n;
}

std::vector<int> PairLab::children_with_arg(const std::string& a, const std::string& b) {
    std::vector<int> out;
    for (int pid : children()) {
        std::vector<std::string> args = cmdline_of(pid);
        // The two arguments must be neighbours in this order. Writing i + 1 < size also keeps an
        // empty list from underflowing.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == a && args[i + 1] == b) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

size_t PairLab::open_descriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

std::string PairLab::block_name(int parent) {
    // Takes the first child that has a --map argument; the result is empty once no such worker is
    // left.
    for (int pid : children_of(parent ? parent : getpid())) {
        std::vector<std::string> args = cmdline_of(pid);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--map") return args[i + 1];
    }
    return {};
}

std::vector<int16_t> lab_tone(size_t packets) {
    // The tone runs from phase 0 at serial 0 of every generation.
    double phase = 0;
    // A packet is 352 stereo frames, hence 704 samples: 3 packets give 2112 samples and 1056
    // frames. The cast relies on CaptureFrame being exactly two int16_t.
    std::vector<int16_t> out(packets * 704);
    tone_fill(&phase, reinterpret_cast<CaptureFrame*>(out.data()), packets * 352);
    return out;
}

// These append the value's bytes in host order, which matches WAV's little-endian fields only on a
// little-endian machine.
static void put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }
static void put16(std::string* s, uint16_t v) { s->append(reinterpret_cast<const char*>(&v), 2); }

std::vector<int16_t> lab_write_wav(const std::string& path, size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        // The remainder is cast to int before the subtraction, since size_t would wrap below zero.
        // Left spans -15000 to 14999 and right -19999 to 0; frame 1 is -14963 and -11.
        pcm[2 * i] = static_cast<int16_t>(static_cast<int>((i * 37) % 30000) - 15000);
        pcm[2 * i + 1] = static_cast<int16_t>(-static_cast<int>((i * 11) % 20000));
    }
    std::string w = "RIFF";
    // The RIFF size excludes its own first 8 bytes: 4 for "WAVE", 24 for the format chunk, 8 for
    // the data header, then the samples. 100 frames are 400 bytes, so 436.
    put32(&w, static_cast<uint32_t>(36 + pcm.size() * 2));
    w += "WAVEfmt ";
    put32(&w, 16);
    put16(&w, 1);
    put16(&w, 2);
    put32(&w, 44100);
    put32(&w, 44100 * 4);
    put16(&w, 4);
    put16(&w, 16);
    w += "data";
    put32(&w, static_cast<uint32_t>(pcm.size() * 2));
    w.append(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(w.data(), 1, w.size(), f);
        std::fclose(f);
    }
    return pcm;
}

bool lab_parse_epoch(const std::string& line, uint16_t* seq, uint32_t* ts) {
    unsigned s = 0, t = 0;
    size_t p = line.find("F17_RTP_EPOCH");
    if (p == std::string::npos) return false;
    // The text between the numbers must match literally, so a change to the controller's log line
    // needs the same change here. The outputs are written only when both numbers were read.
    if (std::sscanf(line.c_str() + p, "F17_RTP_EPOCH authority=QPC_44K seq=%u safe_low=1 ts=%u", &s, &t) != 2)
        return false;
    *seq = static_cast<uint16_t>(s);
    *ts = t;
    return true;
}
