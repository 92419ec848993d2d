// A program holding a shared block in a process of its own, for the tests of what a starting
// program does with the blocks it finds in /dev/shm.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/clock_board.h"
#include "common/shared_block.h"

// The owner creates the block and the clock board beside it, as a pair session does, reports the
// block's name and keeps both until it is told to end (or is killed).
struct OwnerProcess {
    pid_t pid = -1;
    int to_child = -1;
    std::string name;

    bool start(const std::string& prefix) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            ShmMapping m{};
            char err[256];
            ShmMapping board{};
            if (!block_create(&m, err, sizeof err, prefix.c_str())) _exit(1);
            if (!clock_board_create(m.name, &board, err, sizeof err)) _exit(3);
            if (write(up[1], m.name, std::strlen(m.name) + 1) < 0) _exit(2);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
            shm_close(&board);  // told to end: the normal close removes the names
            shm_close(&m);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        to_child = down[1];
        char buf[kBlockNameCapacity] = {};
        size_t got = 0;
        ssize_t n;
        while (got < sizeof buf - 1 && (n = read(up[0], buf + got, sizeof buf - 1 - got)) > 0) {
            got += static_cast<size_t>(n);
            if (std::memchr(buf, 0, got)) break;
        }
        close(up[0]);
        name = buf;
        return !name.empty();
    }
    void end() {
        if (to_child >= 0) close(to_child);
        to_child = -1;
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void kill_outright() {
        if (pid > 0) kill(pid, SIGKILL);
        end();
    }
    ~OwnerProcess() { kill_outright(); }
};
