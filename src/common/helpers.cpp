#include "common/helpers.h"

static bool g_sockets_started = false;

bool winsock_init_once() {
    g_sockets_started = true;
    return g_sockets_started;
}

void thread_join_close(std::thread* t) {
    if (t && t->joinable()) t->join();
}
