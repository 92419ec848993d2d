// Named shared memory between the main process and its workers.
#pragma once
#include <cstddef>

struct ShmMapping {
    int fd = -1;
    void* view = nullptr;
    size_t size = 0;
    bool owner = false;    // the creator unlinks the name when it closes
    char name[128] = {};   // POSIX name, with its leading '/'
};

enum class ShmCreate { ok, name_taken, failed };

// Creates `name` exclusively (mode 0600, only this user), sizes it and maps it read-write.
// name_taken: another object holds the name; nothing was created.
ShmCreate shm_create_exclusive(const char* name, size_t size, ShmMapping* out, int* err);

// Opens an existing object read-write and maps `size` bytes, after checking that it is a
// regular object owned by this user, with mode 0600 at most, and at least `size` bytes long
// (a shorter object would raise SIGBUS on first touch). The reason goes into `err`.
bool shm_open_existing(const char* name, size_t size, ShmMapping* out, char* err, size_t err_cap);

// Unmaps and closes; the owner also unlinks the name. Safe on a closed mapping.
void shm_close(ShmMapping* m);

// Unlinks every name this process created and has not closed yet, leaving the mappings as they
// are: for an end of the process that cannot wait for the owners' own close.
void shm_unlink_owned();
