// Runs the built program as a test's peer: its standard output and exit status.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

struct ProgramRun {
    std::string out;
    int code;  // the exit code; -1 when it did not exit normally
};

// A shell command line: what it writes on standard output, and its exit code.
inline ProgramRun run_shell_command(const std::string& cmd) {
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

// `args` are passed through the shell as written; standard error is silenced.
inline ProgramRun run_program(const std::string& args) {
    return run_shell_command(std::string("'") + QUORVEL_BIN + "' " + args + " 2>/dev/null");
}

// The program with no display to open a window on: its standard output and error together.
inline ProgramRun run_program_without_display(const std::string& args) {
    return run_shell_command(std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + QUORVEL_BIN + "' " + args + " 2>&1");
}
