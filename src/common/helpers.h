// Process start-up of the socket layer and thread handles.
#pragma once
#include <thread>

// True once sockets can be used in this process. Sockets need no start-up here; the flag is
// kept so that every caller asks the same way.
bool winsock_init_once();

// Joins the thread without a time limit when it is joinable; afterwards it holds no thread.
void thread_join_close(std::thread* t);

// The FIFO priority of the time-critical threads: each worker's send thread and the producer.
constexpr int kRealtimePriority = 10;

// Asks real-time scheduling for the calling thread (best effort) and logs, the first time in
// this process, which way granted it or that both refused; a refusal changes nothing else.
// `thread` names the thread in that line.
void thread_realtime_best_effort(const char* thread);
