// The program's entry in every role: start-up, dispatch, exit sequence.
#pragma once
#include <cstdint>

struct AppState;

int main_run(int argc, char** argv);

// The window; returns 0 once it has closed.
int gui_main(int argc, char** argv);

// What the first SIGTERM, SIGINT or SIGHUP does, by the role the process plays:
// window: closes the window as its close button does (the same shutdown and exit sequence);
// command: runs the exit sequence (stop, TEARDOWN, unlink) at once, then ends with 128 + signal;
// worker: leaves the stop to the main process, which gets a terminal's signals too.
// In every role a second signal, or the exit still running after kEndSignalBoundMs, ends the
// process at once, still unlinking the block.
enum class EndSignalRole { window, command, worker };
constexpr uint32_t kEndSignalBoundMs = 10000;

// Hands the three signals to the policy above for `app`; call before any other thread starts.
// False (with a line) when the system refuses; the signals then end the process as before.
bool main_signals_start(AppState* app, EndSignalRole role);
