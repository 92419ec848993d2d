// The real program's window on a private X display (Xvfb, numbered by the server itself) with a
// private session bus and accessibility bus, driven through the accessibility tree by
// tests/shell/gui_driver.py, which runs in the same dbus-run-session as the program.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

class GuiLab {
public:
    GuiLab();
    ~GuiLab();
    // Starts the display, the session bus with the driver, and the program with `args` and
    // the extra environment `env` ("NAME=value"); false with the reason in `why`. The driver
    // commands in `before` run first, on the program's bus (a tray watcher, for one).
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* why,
               const std::vector<std::vector<std::string>>& before = {});
    // A command that runs the program (given as its last arguments), set before start: the
    // program keeps the command's process (the command execs it).
    void set_wrapper(const std::vector<std::string>& wrapper) { wrapper_ = wrapper; }
    // Only the display (for a test that opens a window itself); DISPLAY for it is display().
    bool start_display(std::string* why);
    // One driver command (see gui_driver.py): the answer, "ok ..." or "err ...". A command
    // that waits is given its own wait and a margin; after a lost answer the lab is unusable.
    std::string cmd(const std::vector<std::string>& words);
    // The payload of an "ok" answer; a test failure (and "") otherwise.
    std::string ok(const std::vector<std::string>& words);
    // The program's standard output and error so far.
    std::string log() const;
    // Waits (bounded) until the program's log holds `needle`.
    bool wait_log(const std::string& needle, double seconds) const;
    // Waits for the program to end after a close; its exit code, or -1.
    int wait_exit(double seconds);
    // The command lines of the program's worker processes ("--fix20-worker") now running.
    std::vector<std::vector<std::string>> workers() const;
    const std::string& dir() const { return dir_; }
    pid_t program_pid() const { return program_pid_; }
    std::string display() const { return ":" + std::to_string(display_); }

private:
    std::string dir_;
    std::string log_path_;
    int display_ = -1;
    pid_t xvfb_ = -1;
    pid_t session_ = -1;
    pid_t program_pid_ = -1;
    int to_driver_ = -1;
    int from_driver_ = -1;
    std::string pending_;
    std::vector<std::string> wrapper_;
    bool lost_ = false;
};

// Where a test run keeps its screenshots for a person to look at (build/screenshots).
std::string gui_screenshot_dir();
