/*
 * Creates, opens and closes POSIX shared memory blocks described by ShmMapping, and keeps a table
 * of the names made here. The creating side uses shm_create_exclusive, which records the name; the
 * other side attaches with shm_open_existing and does not become owner. shm_close undoes either
 * one, while shm_unlink_owned drops just the recorded names. The mutex guards the table, not the
 * mappings.
 */
#include "platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

static void copy_name(ShmMapping* m, const char* name) {
    std::snprintf(m->name, sizeof m->name, "%s", name);
}

// The names this process created and still owns, for shm_unlink_owned. A pair holds one block;
// a few slots leave room for tests that hold several.
namespace {
constexpr int kOwnedSlots = 8;
std::mutex g_owned_lock;
// An empty string marks a free slot. Slots are as large as ShmMapping::name, so a long name is cut
// at the same point in both and still matches in owned_remove.
char g_owned[kOwnedSlots][sizeof ShmMapping{}.name];

// With all slots in use the name goes unrecorded; shm_close still unlinks it through the owner
// flag.
void owned_add(const char* name) {
    std::lock_guard<std::mutex> hold(g_owned_lock);
    for (auto& slot : g_owned)
        if (!slot[0]) {
            std::snprintf(slot, sizeof slot, "%s", name);
            return;
        }
}

void owned_remove(const char* name) {
    std::lock_guard<std::mutex> hold(g_owned_lock);
    for (auto& slot : g_owned)
        if (slot[0] && std::strcmp(slot, name) == 0) {
            slot[0] = 0;
            return;
        }
}
}  // namespace

void shm_unlink_owned() {
    std::lock_guard<std::mutex> hold(g_owned_lock);
    for (auto& slot : g_owned)
        if (slot[0]) {
            shm_unlink(slot);
            slot[0] = 0;
        }
}

ShmCreate shm_create_exclusive(const char* name, size_t size, ShmMapping* out, int* err) {
    *out = ShmMapping{};
    *err = 0;
    int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno;
        return errno == EEXIST ? ShmCreate::name_taken : ShmCreate::failed;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        *err = errno;
        close(fd);
        // O_EXCL means this call made the object, so a failure from here on takes the name away
        // again; otherwise the next attempt would get name_taken.
        shm_unlink(name);
        return ShmCreate::failed;
    }
    // ftruncate alone makes a sparse object: on a full /dev/shm its first write would raise
    // SIGBUS. Reserving the pages turns that into an error here.
    int reserve = posix_fallocate(fd, 0, static_cast<off_t>(size));
    // posix_fallocate returns its error number and does not set errno.
    if (reserve != 0) {
        *err = reserve;
        close(fd);
        shm_unlink(name);
        return ShmCreate::failed;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        *err = errno;
        close(fd);
        shm_unlink(name);
        return ShmCreate::failed;
    }
    // Filled in only after the last step that can fail, so a failed call leaves an empty mapping.
    out->fd = fd;
    out->view = view;
    out->size = size;
    out->owner = true;
    copy_name(out, name);
    owned_add(name);
    return ShmCreate::ok;
}

bool shm_open_existing(const char* name, size_t size, ShmMapping* out, char* err, size_t err_cap) {
    *out = ShmMapping{};
    int fd = shm_open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        std::snprintf(err, err_cap, "open failed errno=%d", errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        std::snprintf(err, err_cap, "fstat failed errno=%d", errno);
        close(fd);
        return false;
    }
    // 0600 & 077 is 0 and passes; 0640 & 077 is 040 and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        std::snprintf(err, err_cap, "foreign object uid=%u mode=%o", static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_mode & 07777));
        close(fd);
        return false;
    }
    // The sign is tested first because a negative size would turn huge in the unsigned comparison.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) < size) {
        std::snprintf(err, err_cap, "object too short size=%lld need=%zu", static_cast<long long>(st.st_size), size);
        close(fd);
        return false;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        std::snprintf(err, err_cap, "map failed errno=%d", errno);
        close(fd);
        return false;
    }
    out->fd = fd;
    out->view = view;
    out->size = size;
    out->owner = false;
    copy_name(out, name);
    return true;
}

void shm_close(ShmMapping* m) {
    if (m->view) munmap(m->view, m->size);
    if (m->fd >= 0) close(m->fd);
    if (m->owner && m->name[0]) {
        shm_unlink(m->name);
        owned_remove(m->name);
    }
    *m = ShmMapping{};
}
