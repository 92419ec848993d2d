// Child processes: a child is known by its pid and a pidfd, so a reused pid is never hit.
#pragma once

// Kills the child (SIGKILL through its pidfd when it has one) and reaps it; closes the pidfd.
void platform_child_kill_and_reap(int pid, int pidfd);
// Closes a pidfd the caller no longer needs.
void platform_child_release(int pidfd);
