#include "platform/shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

// An exclusive advisory lock on the whole object, tied to this open description (flock):
// dropped by the system when the last descriptor of it closes, however the process ends.
static bool lock_exclusive(int fd, bool wait) {
    for (;;) {
        if (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// POSIX shared memory objects are the files of this directory on Linux.
static constexpr const char* kShmDir = "/dev/shm";

bool shm_each_name(const char* prefix, void (*visit)(const char* name, void* ctx), void* ctx) {
    if (!prefix || prefix[0] != '/') return false;
    DIR* d = opendir(kShmDir);
    if (!d) return false;
    const char* want = prefix + 1;
    size_t want_len = std::strlen(want);
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, want, want_len) != 0) continue;
        char name[sizeof ShmMapping{}.name];
        int n = std::snprintf(name, sizeof name, "/%s", e->d_name);
        if (n > 0 && static_cast<size_t>(n) < sizeof name) visit(name, ctx);
    }
    closedir(d);
    return true;
}

ShmClaim shm_claim(const char* name, int* fd_out, void* head, size_t head_cap, size_t* head_got, char* err,
                   size_t err_cap) {
    *fd_out = -1;
    *head_got = 0;
    int fd = shm_open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        std::snprintf(err, err_cap, "open failed errno=%d", errno);
        return ShmClaim::failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        std::snprintf(err, err_cap, "not an object of this user");
        close(fd);
        return ShmClaim::failed;
    }
    if (!lock_exclusive(fd, false)) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return ShmClaim::held;
        std::snprintf(err, err_cap, "lock failed errno=%d", e);
        return ShmClaim::failed;
    }
    // Read under the lock: a creator that had not locked yet has written nothing yet.
    size_t got = 0;
    while (got < head_cap) {
        ssize_t n = pread(fd, static_cast<char*>(head) + got, head_cap - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    *head_got = got;
    *fd_out = fd;
    return ShmClaim::claimed;
}

bool shm_claim_end(int fd, const char* name, bool remove) {
    bool removed = false;
    if (remove && fd >= 0) {
        // Only while the name still leads to the claimed object: its creator may have removed
        // it between the sweep's open and its lock.
        char path[sizeof ShmMapping{}.name + 16];
        std::snprintf(path, sizeof path, "%s%s", kShmDir, name);
        struct stat mine {}, named {};
        if (fstat(fd, &mine) == 0 && stat(path, &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino)
            removed = shm_unlink(name) == 0;
    }
    if (fd >= 0) close(fd);
    return removed;
}

ShmCreate shm_create_exclusive(const char* name, size_t size, ShmMapping* out, int* err) {
    *out = ShmMapping{};
    *err = 0;
    int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno;
        return errno == EEXIST ? ShmCreate::name_taken : ShmCreate::failed;
    }
    // At once, before the object has a size: a sweep that opens it in between finds it short
    // and leaves it; one that holds its claim a moment makes this wait, not fail.
    if (!lock_exclusive(fd, true)) {
        *err = errno;
        close(fd);
        shm_unlink(name);
        return ShmCreate::failed;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        *err = errno;
        close(fd);
        shm_unlink(name);
        return ShmCreate::failed;
    }
    // ftruncate alone makes a sparse object: on a full /dev/shm its first write would raise
    // SIGBUS. Reserving the pages turns that into an error here.
    int reserve = posix_fallocate(fd, 0, static_cast<off_t>(size));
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
    // The name goes while the creator's lock still marks the object as held.
    if (m->owner && m->name[0]) {
        shm_unlink(m->name);
        owned_remove(m->name);
    }
    if (m->fd >= 0) close(m->fd);
    *m = ShmMapping{};
}
