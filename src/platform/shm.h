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
// name_taken: another object holds the name; nothing was created. The creator holds an
// exclusive advisory lock on the object from its first moment until it closes it (taken before
// the object has its size): a process that ends in any way lets go of it, so a leftover
// object is told from a live one by the lock (shm_claim), never by its name.
ShmCreate shm_create_exclusive(const char* name, size_t size, ShmMapping* out, int* err);

// Calls `visit` with every name of a shared-memory object of this system that begins with
// `prefix` (leading '/' included), in no particular order. False when the names cannot be read.
bool shm_each_name(const char* prefix, void (*visit)(const char* name, void* ctx), void* ctx);

enum class ShmClaim { claimed, held, failed };

// Opens an existing object of this user and takes its creator's lock without waiting.
// held: its creator (or another claim) still holds the lock. claimed: *fd is open with the
// lock, `head` holds its first bytes (*head_got of them: fewer when the object is shorter,
// as one being created this instant is). Openers that are not the creator take no lock, so a
// worker that still maps the object does not make it look held.
ShmClaim shm_claim(const char* name, int* fd, void* head, size_t head_cap, size_t* head_got, char* err,
                   size_t err_cap);

// Ends a claim: with `remove` the name is unlinked first (while the lock is still held) when it
// still names the claimed object. True when this removed the name.
bool shm_claim_end(int fd, const char* name, bool remove);

// Opens an existing object read-write and maps `size` bytes, after checking that it is a
// regular object owned by this user, with mode 0600 at most, and at least `size` bytes long
// (a shorter object would raise SIGBUS on first touch). The reason goes into `err`.
bool shm_open_existing(const char* name, size_t size, ShmMapping* out, char* err, size_t err_cap);

// Unmaps and closes; the owner also unlinks the name. Safe on a closed mapping.
void shm_close(ShmMapping* m);

// Unlinks every name this process created and has not closed yet, leaving the mappings as they
// are: for an end of the process that cannot wait for the owners' own close.
void shm_unlink_owned();
