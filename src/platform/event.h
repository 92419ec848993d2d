// An auto-reset event: one waiter wakes per signal; a signal with nobody waiting is kept
// until the next wait takes it.
#pragma once
#include <cstdint>

struct PlatformEvent;

// A new, unsignalled event; null when it cannot be had.
PlatformEvent* platform_event_create();
// Frees the event; nobody may wait on it or signal it any more.
void platform_event_destroy(PlatformEvent* e);
// Sets the event (it stays set until one wait takes it).
void platform_event_signal(PlatformEvent* e);
// Waits until the event is set and clears it.
void platform_event_wait(PlatformEvent* e);
// Waits at most `ms`; true when the event was set (and is now cleared).
bool platform_event_wait_ms(PlatformEvent* e, uint32_t ms);

// A wake-up that a poll over sockets can wait on too: a descriptor that turns readable once
// signalled and stays so until drained. -1 when it cannot be had; every call takes -1 quietly.
int platform_wake_open();
void platform_wake_close(int fd);
void platform_wake_signal(int fd);
void platform_wake_drain(int fd);
