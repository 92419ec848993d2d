/*
 * Writes a null-sink configuration into a temporary folder, starts a sound server on a private
 * Unix socket there, and plays generated audio into it. The constructor fixes the backend, the
 * socket address and PULSE_SERVER, so it has to run before the code under test connects; start()
 * then launches the processes and polls until pactl gets an answer. Process ids sit in pid_ for
 * the server that answers pactl and in helpers_ for the rest, and kill_hard() works from both, so
 * an id that has been reaped must leave them first. TonePlayer shares none of this state: it needs
 * just a server address and a sink name, and writes from its own thread.
 */
#include "pulse_daemon.h"
#include "support/fd_text.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace {
// Runs a program to its end and collects its standard output; error output is discarded. The
// arguments reach the program as they are, with no shell to quote for. The result is the exit
// status, or -1 when the pipe or the spawn fails or a signal ended the child; `out` is written
// only once the child has run.
int run_shell_free(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    // The loop takes references, so the pointers lead into the caller's strings, which outlive the
    // spawn; a copy per turn would leave them dangling.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Overrides go ahead of the inherited variables, so a lookup that scans from the front finds
    // them before an inherited entry of the same name.
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to close before the read, or the pipe would never report its end.
    close(pipefd[1]);
    // Reading comes before waitpid: a child with more output than the pipe holds would block on
    // its write and never exit.
    std::string text = read_to_end(pipefd[0]);
    close(pipefd[0]);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

PulseDaemon::PulseDaemon(std::vector<NullSinkSpec> sinks) : sinks_(std::move(sinks)) {
    char tmpl[] = "/tmp/qv-pulse-XXXXXX";
    // When the folder cannot be made dir_ stays empty, which start() reports and the destructor
    // takes as nothing to remove.
    if (mkdtemp(tmpl)) dir_ = tmpl;
    mkdir((dir_ + "/runtime").c_str(), 0700);
    mkdir((dir_ + "/state").c_str(), 0700);
    const char* which = std::getenv("QUORVEL_TEST_SOUND_SERVER");
    pipewire_ = which && std::string(which) == "pipewire";
    // PipeWire's server puts its socket at pulse/native below XDG_RUNTIME_DIR, while PulseAudio is
    // told its path in the script below.
    server_ = pipewire_ ? "unix:" + dir_ + "/runtime/pulse/native" : "unix:" + dir_ + "/runtime/native";
    std::ofstream conf(dir_ + "/daemon.pa");
    conf << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_ << "/runtime/native\n";
    // This script serves PulseAudio only; start_pipewire() loads the same sinks through pactl. In
    // both cases the first sink in the list becomes the default.
    for (auto& s : sinks_)
        conf << "load-module module-null-sink sink_name=" << s.name << " format=" << s.format << " rate=" << s.rate
             << " channels=2\n";
    if (!sinks_.empty()) conf << "set-default-sink " << sinks_[0].name << "\n";
    setenv("PULSE_SERVER", server_.c_str(), 1);
}

PulseDaemon::~PulseDaemon() {
    // The processes go before the folder, so that none of them is still writing there during the
    // removal.
    kill_hard();
    if (!dir_.empty()) {
        std::string cmd_dir = dir_;
        // Remove what the daemon left in its private folders.
        std::vector<std::string> rm = {"rm", "-rf", cmd_dir};
        run_shell_free(rm, {}, nullptr);
    }
}

namespace {
// Starts a long-running child and returns its pid at once, or -1. The caller has to keep the pid,
// since nothing here waits for the child.
int spawn_with_env(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Append mode lets several processes share one log without overwriting each other's lines.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in the order they were added, so descriptor 1 is already the log when 2 is made
    // a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}
}  // namespace

namespace {
// A readiness poll's bound against hanging, as time: on a busy machine each pactl run alone may
// take a good part of a second, so a count of tries would stretch the bound many times over.
bool before(const std::chrono::steady_clock::time_point& end) { return std::chrono::steady_clock::now() < end; }
// The steady clock keeps the bound unaffected by changes to the system time.
std::chrono::steady_clock::time_point seconds_from_now(int s) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(s);
}
}  // namespace

// The end of the servers' own log, for a failure's message (the folder goes with the daemon).
std::string PulseDaemon::log_tail() const {
    std::ifstream in(dir_ + "/daemon.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 3000) text = text.substr(text.size() - 3000);
    return "daemon log: " + text;
}

// Expects pid_ to be the server just spawned. A failure fills `error` and takes down whatever is
// running, helpers included.
bool PulseDaemon::wait_answer(const char* what) {
    // Bounded wait until it answers (a readiness poll, not a timing check).
    for (auto end = seconds_from_now(120); before(end);) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the process, so its id may be reused; clearing it keeps
            // kill_hard() from signalling a stranger.
            pid_ = -1;
            error = std::string(what) + " exited at start; see " + dir_ + "/daemon.log";
            kill_hard();
            return false;
        }
        if (pactl("info") == 0) return true;
        usleep(50000);
    }
    error = std::string(what) + " did not answer";
    kill_hard();
    return false;
}

namespace {
// Whether something listens on the Unix socket at `path`: a file left by a killed server does
// not count.
bool listening(const std::string& path) {
    sockaddr_un a{};
    // The path and its terminating zero must both fit: with the 108 bytes Linux gives sun_path,
    // 107 characters is the longest path accepted.
    if (path.size() >= sizeof a.sun_path) return false;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting is the real test, as a socket file without a listener refuses the connection. The
    // connection is closed again without a word being sent.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}
}  // namespace

bool PulseDaemon::wait_socket(int pid, const std::string& path, const char* what) {
    for (auto end = seconds_from_now(120); before(end);) {
        if (listening(path)) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            helpers_.erase(std::remove(helpers_.begin(), helpers_.end(), pid), helpers_.end());  // reaped
            error = std::string(what) + " exited at start; " + log_tail();
            kill_hard();
            return false;
        }
        usleep(20000);
    }
    error = std::string(what) + " never made its socket " + path;
    kill_hard();
    return false;
}

// pipewire, its session manager and its PulseAudio server, on a session bus of their own (the
// session manager needs one), all with the private runtime folder.
bool PulseDaemon::start_pipewire() {
    std::string log = dir_ + "/daemon.log";
    std::string bus = "unix:path=" + dir_ + "/runtime/bus";
    // With --nofork the bus stays a direct child under the returned pid, which wait_socket() and
    // kill_hard() both depend on.
    int dbus = spawn_with_env({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, {}, log);
    if (dbus < 0) {
        error = "dbus-daemon could not be started";
        return false;
    }
    helpers_.push_back(dbus);
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_ + "/runtime", "PIPEWIRE_RUNTIME_DIR=" + dir_ + "/runtime",
                                    "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/state",
                                    "XDG_STATE_HOME=" + dir_ + "/state", "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                    "DISPLAY="};
    // Each client tries to connect once and gives up when the socket is not there yet, so each
    // starts only once the one before it listens: the bus, then pipewire, then its clients.
    auto helper = [&](const char* prog) {
        int pid = spawn_with_env({prog}, env, log);
        if (pid < 0) {
            error = std::string(prog) + " could not be started";
            kill_hard();
            return -1;
        }
        helpers_.push_back(pid);
        return pid;
    };
    if (!wait_socket(dbus, dir_ + "/runtime/bus", "dbus-daemon")) return false;
    int pw = helper("pipewire");
    if (pw < 0 || !wait_socket(pw, dir_ + "/runtime/pipewire-0", "pipewire")) return false;
    // No socket is awaited for the session manager; its readiness shows later, when the default
    // sink takes hold.
    if (helper("wireplumber") < 0) return false;
    // This process goes into pid_ and not helpers_, because it is the one that answers pactl and
    // that wait_answer() watches.
    pid_ = spawn_with_env({"pipewire-pulse"}, env, log);
    if (pid_ < 0) {
        error = "pipewire-pulse could not be started";
        kill_hard();
        return false;
    }
    if (!wait_answer("pipewire-pulse")) return false;
    std::string info;
    if (pactl("info", &info) != 0 || info.find("on PipeWire") == std::string::npos) {
        error = "the server that answered is not PipeWire's: " + info;
        kill_hard();
        return false;
    }
    for (auto& sk : sinks_) {
        std::string args = std::string("load-module module-null-sink sink_name=") + sk.name + " format=" + sk.format +
                           " rate=" + std::to_string(sk.rate) + " channels=2";
        if (pactl(args) != 0) {
            error = "pipewire-pulse refused a null sink: " + args;
            kill_hard();
            return false;
        }
    }
    if (!sinks_.empty()) {
        // The session manager takes the default once it has seen the sink, which on a busy machine
        // takes a while: ask until it holds (bounded at two minutes).
        for (auto end = seconds_from_now(120); before(end);) {
            std::string info;
            // The exit status is ignored on purpose of the loop: an early refusal is simply tried
            // again, and only what `info` reports counts as success.
            pactl(std::string("set-default-sink ") + sinks_[0].name);
            // The newline closes the match, so a wanted sink "out" is not satisfied by "Default
            // Sink: out2".
            if (pactl("info", &info) == 0 && info.find(std::string("Default Sink: ") + sinks_[0].name + "\n") != std::string::npos)
                return true;
            usleep(50000);
        }
        error = "the default sink never became " + std::string(sinks_[0].name) + "; " + log_tail();
        kill_hard();
        return false;
    }
    return true;
}

bool PulseDaemon::start() {
    if (dir_.empty()) {
        error = "no temporary folder";
        return false;
    }
    if (pipewire_) return start_pipewire();
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_ + "/runtime", "PULSE_RUNTIME_PATH=" + dir_ + "/runtime",
                                    "PULSE_STATE_PATH=" + dir_ + "/state", "HOME=" + dir_};
    // Staying in the foreground keeps pid_ the daemon's own id, the idle time of -1 keeps it alive
    // with no client connected, and module loading stays open for later pactl calls.
    std::vector<std::string> args = {"pulseaudio", "-n", "-F", dir_ + "/daemon.pa", "--exit-idle-time=-1",
                                     "--system=false", "--daemonize=no", "--use-pid-file=false",
                                     "--disallow-module-loading=false", "--log-target=file:" + dir_ + "/daemon.log"};
    pid_ = spawn_with_env(args, env, dir_ + "/daemon.out");
    if (pid_ < 0) {
        error = "pulseaudio could not be started";
        return false;
    }
    return wait_answer("pulseaudio");
}

void PulseDaemon::kill_hard() {
    // The server first, then PipeWire's own processes and their bus.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Newest first, so the clients end before pipewire and the bus goes last.
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
        kill(*it, SIGKILL);
        waitpid(*it, nullptr, 0);
    }
    helpers_.clear();
    // A process ended by SIGKILL cannot remove its own socket file.
    unlink((dir_ + (pipewire_ ? "/runtime/pulse/native" : "/runtime/native")).c_str());
}

int PulseDaemon::pactl(const std::string& args, std::string* output) {
    // Splits `args` at spaces and drops empty pieces, so "set-default-sink  out" gives two
    // arguments. Quotes have no meaning here, so no single argument can contain a space.
    std::vector<std::string> argv = {"pactl", "--server=" + server_};
    size_t pos = 0;
    while (pos < args.size()) {
        size_t sp = args.find(' ', pos);
        if (sp == std::string::npos) sp = args.size();
        if (sp > pos) argv.push_back(args.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return run_shell_free(argv, {}, output);
}

TonePlayer::TonePlayer(const std::string& server, const std::string& sink, double hz, double amplitude,
                       unsigned rate)
    : TonePlayer(
          server, sink,
          [hz, amplitude, rate](uint64_t n, float* lr, size_t frames) {
              // The phase comes from the absolute frame number, so successive chunks join without
              // a jump. At 1000 Hz and a rate of 48000 a period is 48 frames, and frame 12 carries
              // the full amplitude.
              for (size_t i = 0; i < frames; ++i, ++n) {
                  float v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(n) / rate));
                  lr[2 * i] = lr[2 * i + 1] = v;
              }
          },
          rate) {}

TonePlayer::TonePlayer(const std::string& server, const std::string& sink, Signal signal, unsigned rate) {
    thread_ = std::thread([this, server, sink, signal, rate] {
        // Named, so that a benchmark can tell the player's threads from the program's.
        pthread_setname_np(pthread_self(), "quorvel-tplay");
        pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, rate, 2};
        int err = 0;
        // A short buffer, as a desktop player keeps: the sink then renders in small blocks.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // 40 ms at 48000 Hz is 1920 frames of 8 bytes, or 15360 bytes. The fields set to -1 leave
        // the choice to the server.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(40000, &ss));
        attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
        pa_simple* s = pa_simple_new(server.c_str(), "quorvel-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &ss,
                                     nullptr, &attr, &err);
        // A failed connection ends the thread quietly; started() staying false is the only sign of
        // it.
        if (!s) return;
        started_ = true;
        // Ten milliseconds per write, 480 frames at 48000 Hz. The write blocks while the buffer is
        // full, which paces the loop and sets how often stop_ is looked at.
        const size_t chunk = rate / 100;
        std::vector<float> buf(chunk * 2);
        uint64_t n = 0;
        while (!stop_) {
            signal(n, buf.data(), chunk);
            n += chunk;
            if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
        }
        pa_simple_free(s);
    });
}

TonePlayer::~TonePlayer() { stop(); }

void TonePlayer::stop() {
    stop_ = true;
    // The thread uses this object's members, so it must end before they do. The joinable check
    // lets the destructor call this again after an explicit stop.
    if (thread_.joinable()) thread_.join();
}
