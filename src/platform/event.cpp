#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include <sys/eventfd.h>
#include <unistd.h>

struct PlatformEvent {
    std::mutex lock;
    std::condition_variable cv;
    bool set = false;
};

PlatformEvent* platform_event_create() { return new (std::nothrow) PlatformEvent(); }

void platform_event_destroy(PlatformEvent* e) { delete e; }

void platform_event_signal(PlatformEvent* e) {
    if (!e) return;
    {
        std::lock_guard<std::mutex> hold(e->lock);
        e->set = true;
    }
    e->cv.notify_one();
}

void platform_event_wait(PlatformEvent* e) {
    if (!e) return;
    std::unique_lock<std::mutex> hold(e->lock);
    e->cv.wait(hold, [e] { return e->set; });
    e->set = false;
}

bool platform_event_wait_ms(PlatformEvent* e, uint32_t ms) {
    if (!e) return false;
    std::unique_lock<std::mutex> hold(e->lock);
    // The predicate is checked before sleeping, so 0 ms polls the event.
    if (!e->cv.wait_for(hold, std::chrono::milliseconds(ms), [e] { return e->set; })) return false;
    e->set = false;
    return true;
}

int platform_wake_open() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void platform_wake_close(int fd) {
    if (fd >= 0) close(fd);
}

void platform_wake_signal(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);  // a counter already at its limit is readable anyway
}

void platform_wake_drain(int fd) {
    if (fd < 0) return;
    uint64_t n = 0;
    (void)!read(fd, &n, sizeof n);
}
