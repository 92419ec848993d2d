// Runs the built program as a test's peer: its standard output and exit status.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

struct ProgramRun {
    std::string out;
    int code;  // the exit code; -1 when it did not exit normally
};

// `args` are passed through the shell as written; standard error is silenced.
inline ProgramRun run_program(const std::string& args) {
    std::string cmd = std::string("'") + QUORVEL_BIN + "' " + args + " 2>/dev/null";
    ProgramRun r{"", -1};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The program with no display to open a window on: its standard output and error together.
inline ProgramRun run_program_without_display(const std::string& args) {
    std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + QUORVEL_BIN + "' " + args + " 2>&1";
    ProgramRun r{"", -1};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
