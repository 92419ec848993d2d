/*
 * Runs a program under test on a private X display and drives it through a Python driver process.
 * Control starts with the display, whose number goes into the environment of a D-Bus session
 * holding the driver; the driver is then told to launch the program. After that, each request is
 * one tab-separated line down one pipe and one reply line back up another, so replies are matched
 * to requests purely by order. Files in one temporary folder carry the logs, which also explain
 * failures. Teardown runs the other way: driver, display, folder.
 */
#include "gui_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1 if fork fails. A negative descriptor means no redirection; the
// parent keeps its own copies and must close them itself.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd,
                 int err_fd, int extra_fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (extra_fd >= 0) dup2(extra_fd, 3);
    // Drops inherited descriptors, including the parent's pipe ends. A driver holding the write
    // end of its own input would never see end of file when the lab closes it.
    for (int fd = extra_fd >= 0 ? 4 : 3; fd < 1024; ++fd) close(fd);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    // That variable turns off the accessibility bridge the driver depends on, so it is removed
    // even if `env` has just set it.
    unsetenv("NO_AT_BRIDGE");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if exec fails; _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
}

// Polls until the grace time is over, then kills and reaps. The guard matters because -1 would
// mean any child to waitpid and every reachable process to kill.
void end_child(pid_t pid, double grace_s) {
    if (pid <= 0) return;
    auto until = Clock::now() + std::chrono::duration<double>(grace_s);
    while (Clock::now() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// An unreadable or missing file gives an empty string, which callers see as no content.
std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

std::string gui_screenshot_dir() {
    std::string dir = std::string(QUORVEL_BUILD_DIR) + "/screenshots";
    mkdir(dir.c_str(), 0755);
    return dir;
}

GuiLab::GuiLab() {
    char tmpl[] = "/tmp/qvgui-XXXXXX";
    // On failure dir_ stays empty, which start_display reports and the destructor takes as nothing
    // to delete.
    if (mkdtemp(tmpl)) dir_ = tmpl;
    log_path_ = dir_ + "/program.log";
}

GuiLab::~GuiLab() {
    if (to_driver_ >= 0) close(to_driver_);  // the driver ends the program if it still runs
    // The session gets its time to finish before the display it draws on is taken away.
    end_child(session_, 15);
    if (from_driver_ >= 0) close(from_driver_);
    if (xvfb_ > 0) kill(xvfb_, SIGTERM);
    end_child(xvfb_, 5);
    // Any value of the variable, even an empty one, keeps the folder and its logs.
    if (!dir_.empty() && std::getenv("QUORVEL_KEEP_GUI_LAB") == nullptr)
        std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool GuiLab::start_display(std::string* why) {
    if (dir_.empty()) return (*why = "no temporary folder"), false;
    // The server picks a free display number itself and writes it to fd 3.
    int numfd[2];
    if (pipe(numfd) != 0) return (*why = "pipe"), false;
    int xlog = open((dir_ + "/xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    xvfb_ = spawn_with({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, {}, -1,
                       xlog, xlog, numfd[1]);
    // With the parent's write end closed, a server that dies early gives end of file below instead
    // of using up the 30 seconds.
    close(numfd[1]);
    close(xlog);
    std::string number;
    auto until = Clock::now() + std::chrono::seconds(30);
    // The newline marks a complete number: a read may deliver only the "1" of "12".
    while (Clock::now() < until && number.find('\n') == std::string::npos) {
        pollfd p{numfd[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char c[16];
            ssize_t n = read(numfd[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, static_cast<size_t>(n));
        }
    }
    close(numfd[0]);
    if (number.find('\n') == std::string::npos) return (*why = "Xvfb did not start: " + read_all(dir_ + "/xvfb.log")), false;
    display_ = std::atoi(number.c_str());
    return true;
}

bool GuiLab::start(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* why,
                   const std::vector<std::vector<std::string>>& before) {
    if (!start_display(why)) return false;

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return (*why = "pipe"), false;
    int dlog = open((dir_ + "/driver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string script = std::string(QUORVEL_TESTS_DIR) + "/shell/gui_driver.py";
    // Answers come on fd 3: the buses and the services they start write to standard output.
    // A runtime folder of its own: the accessibility bus puts its socket there, and parallel
    // labs must never meet.
    std::string runtime = dir_ + "/runtime";
    mkdir(runtime.c_str(), 0700);
    session_ = spawn_with({"dbus-run-session", "--", "/usr/bin/python3", script},
                          {"DISPLAY=" + display(), "XDG_RUNTIME_DIR=" + runtime}, in[0], dlog, dlog, out[1]);
    close(in[0]);
    // Without this close, the read in cmd could not report that the driver has ended.
    close(out[1]);
    close(dlog);
    to_driver_ = in[1];
    from_driver_ = out[0];
    // Processes the test executes later must not inherit this end, or closing it would no longer
    // tell the driver to stop.
    fcntl(to_driver_, F_SETFD, FD_CLOEXEC);
    fcntl(from_driver_, F_SETFD, FD_CLOEXEC);

    for (const auto& b : before) {
        std::string r = cmd(b);
        if (r.rfind("ok", 0) != 0) return (*why = b[0] + ": " + r + read_all(dir_ + "/driver.log")), false;
    }
    // Under the sanitizers: the font library's caches live until the end by design.
    std::vector<std::string> start = {"start", log_path_, "env",
                                      "LSAN_OPTIONS=suppressions=" + std::string(QUORVEL_TESTS_DIR) +
                                          "/shell/lsan.supp:print_suppressions=0"};
    // env applies assignments in order, so a caller's LSAN_OPTIONS replaces the one above. The
    // wrapper follows them because env runs the first word without "=" as the command.
    for (const auto& e : env) start.push_back(e);
    for (const auto& w : wrapper_) start.push_back(w);
    start.push_back(QUORVEL_BIN);
    for (const auto& a : args) start.push_back(a);
    std::string r = cmd(start);
    if (r.rfind("ok ", 0) != 0) return (*why = "driver: " + r + read_all(dir_ + "/driver.log")), false;
    program_pid_ = std::atoi(r.c_str() + 3);
    return true;
}

std::string GuiLab::cmd(const std::vector<std::string>& words) {
    // After a timeout the late reply could still arrive and be taken for the answer to the next
    // command, so all further ones are refused.
    if (to_driver_ < 0 || lost_) return "err no driver";
    // The waits of the driver's own commands, plus a margin for a loaded machine.
    double wait_s = 0;
    if (words[0] == "window" && words.size() > 1) wait_s = std::atof(words[1].c_str());
    if (words[0] == "wait_text" && words.size() > 3) wait_s = std::atof(words[3].c_str());
    if (words[0] == "tray_wait" && words.size() > 1) wait_s = std::atof(words[1].c_str());
    if (words[0] == "wait_frame" && words.size() > 2) wait_s = std::atof(words[2].c_str());
    if (words[0] == "wait_x" && words.size() > 2) wait_s = std::atof(words[2].c_str());
    if (words[0] == "wait_gone" && words.size() > 1) wait_s = std::atof(words[1].c_str());
    // For example, wait_text with "90" as its fourth word allows 150 seconds; a command without a
    // wait gets 60.
    int timeout_s = static_cast<int>(wait_s) + 60;
    std::string line;
    // Tabs separate words and a newline ends the command, so no word may contain either.
    for (size_t i = 0; i < words.size(); ++i) line += (i ? "\t" : "") + words[i];
    line += "\n";
    if (write(to_driver_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "err write";
    auto until = Clock::now() + std::chrono::seconds(timeout_s);
    while (pending_.find('\n') == std::string::npos) {
        if (Clock::now() > until) {
            lost_ = true;
            return "err driver did not answer";
        }
        pollfd p{from_driver_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t n = read(from_driver_, buf, sizeof buf);
        if (n <= 0) return "err driver ended: " + read_all(dir_ + "/driver.log");
        pending_.append(buf, static_cast<size_t>(n));
    }
    // Bytes after the newline stay in pending_ for the next call.
    size_t nl = pending_.find('\n');
    std::string reply = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return reply;
}

// The failure is non-fatal, so the test goes on. A bare "ok" also gives "", so the result alone
// does not tell the two apart.
std::string GuiLab::ok(const std::vector<std::string>& words) {
    std::string r = cmd(words);
    if (r.rfind("ok", 0) != 0) {
        ADD_FAILURE() << words[0] << (words.size() > 1 ? " " + words[1] : "") << ": " << r;
        return "";
    }
    return r.size() > 3 ? r.substr(3) : "";
}

std::string GuiLab::log() const { return read_all(log_path_); }

// Searches the whole log each time, so text from an earlier step matches at once. The last look
// catches what was written during the final sleep.
bool GuiLab::wait_log(const std::string& needle, double seconds) const {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    do {
        if (log().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < until);
    return log().find(needle) != std::string::npos;
}

// A reply of "ok 143" gives 143; a timeout or a lost driver gives -1.
int GuiLab::wait_exit(double seconds) {
    std::string r = cmd({"wait_gone", std::to_string(seconds)});
    if (r.rfind("ok ", 0) != 0) return -1;
    return std::atoi(r.c_str() + 3);
}

std::vector<std::vector<std::string>> GuiLab::workers() const {
    std::vector<std::vector<std::string>> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string stat = read_all(base + "/stat");
        // The process name sits in parentheses and may itself contain spaces or ")", so parsing
        // starts after the last one: "812 (a) b) S 700" yields state S and parent 700.
        size_t close_paren = stat.rfind(')');
        // A process that ended since the directory was read has no stat text and is skipped.
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2 || ppid != program_pid_) continue;
        std::string raw = read_all(base + "/cmdline");
        std::vector<std::string> args;
        size_t start = 0;
        // Each argument ends in a zero byte. A zombie's command line is empty, so it yields no
        // arguments and is not listed.
        for (size_t i = 0; i < raw.size(); ++i)
            if (raw[i] == 0) {
                args.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        for (const auto& a : args)
            if (a == "--fix20-worker") {
                out.push_back(args);
                break;
            }
    }
    closedir(d);
    return out;
}
