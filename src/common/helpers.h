// Process start-up of the socket layer and thread handles.
#pragma once
#include <thread>

// True once sockets can be used in this process. Sockets need no start-up here; the flag is
// kept so that every caller asks the same way.
bool winsock_init_once();

// Joins the thread without a time limit when it is joinable; afterwards it holds no thread.
void thread_join_close(std::thread* t);
