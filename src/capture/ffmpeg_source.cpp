#include "capture/ffmpeg_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

void ffmpeg_source_init(FfmpegSource* src, const char* path, bool loop) {
    *src = FfmpegSource{};
    text_copy_field(src->path, sizeof src->path, path);
    src->loop = loop ? 1 : 0;
}

void ffmpeg_build_argv(const char* path, char* file_arg, size_t cap, const char* a[kFfmpegArgc + 1]) {
    // "file:" keeps a name that starts with '-' or looks like a URL an ordinary file name, and
    // the whitelist keeps every other protocol out of the input.
    std::snprintf(file_arg, cap, "file:%s", path);
    const char* args[kFfmpegArgc + 1] = {"ffmpeg", "-v",  "error",  "-nostdin", "-protocol_whitelist", "file",
                                         "-i",     file_arg, "-vn", "-sn",      "-dn",                "-f",
                                         "s16le",  "-acodec", "pcm_s16le", "-ar", "44100",            "-ac",
                                         "2",      "pipe:1", nullptr, nullptr};
    // The list holds 20 arguments; the rest stay null.
    std::memcpy(a, args, sizeof args);
}

bool ffmpeg_start(FfmpegSource* src, char* err, size_t err_cap) {
    src->carry.len = 0;
    int fds[2];
    int e = spawn_pipe_create(fds);
    if (e != 0) {
        std::snprintf(err, err_cap, "CreatePipe failed: %lu", static_cast<unsigned long>(e));
        src->child = SpawnedChild{};
        return false;
    }
    char16_t* wide = utf8_to_wide(src->path);
    size_t cap = std::strlen(src->path) + 8;
    char* file_arg = wide ? static_cast<char*>(std::malloc(cap)) : nullptr;
    std::free(wide);
    if (!file_arg) {
        text_copy_field(err, err_cap, "Audio path cannot convert to Unicode");
        spawn_pipe_close(fds);
        src->child = SpawnedChild{};
        return false;
    }
    const char* argv[kFfmpegArgc + 1];
    ffmpeg_build_argv(src->path, file_arg, cap, argv);
    e = spawn_start(argv, fds, &src->child);
    std::free(file_arg);
    if (e != 0) {
        std::snprintf(err, err_cap, "ffmpeg.exe launch failed, error=%lu", static_cast<unsigned long>(e));
        src->child = SpawnedChild{};
        return false;
    }
    src->eof = 0;
    src->error[0] = 0;
    return true;
}

size_t ffmpeg_read_frames(FfmpegSource* src, uint8_t* out, size_t cap) {
    if (!out || cap == 0 || src->child.out_fd < 0) return 0;
    static thread_local uint8_t chunk[kFfmpegReadChunk];
    for (;;) {
        uint64_t take = src->carry.len - src->carry.len % kFfmpegFrameBytes;
        if (take > cap * kFfmpegFrameBytes) take = cap * kFfmpegFrameBytes;
        if (take > 0) {
            std::memcpy(out, src->carry.data, take);
            std::memmove(src->carry.data, src->carry.data + take, src->carry.len - take);
            src->carry.len -= take;
            return static_cast<size_t>(take / kFfmpegFrameBytes);
        }
        size_t waiting = 0;
        PipeLook look = spawn_pipe_look(src->child.out_fd, &waiting);
        if (look == PipeLook::data) {
            size_t want = waiting < kFfmpegReadChunk ? waiting : kFfmpegReadChunk;
            int64_t got = spawn_pipe_read(src->child.out_fd, chunk, want);
            if (got > 0 && src->carry.len + static_cast<uint64_t>(got) >= src->carry.len &&
                bytebuf_reserve(&src->carry, src->carry.len + static_cast<uint64_t>(got)))
                bytebuf_append(&src->carry, chunk, static_cast<uint64_t>(got));
            if (got == 0) look = PipeLook::closed;  // the writer closed while we looked
            else continue;
        }
        if (look == PipeLook::empty) return 0;
        // The end of the pipe, with everything in it read: only now is the file over, however
        // the child's exit status reads, so no byte written before the close is lost.
        spawn_child_end(&src->child);
        if (src->loop) {
            char e[256];
            if (ffmpeg_start(src, e, sizeof e)) continue;
            text_copy_field(src->error, sizeof src->error, e);
        }
        src->eof = 1;
        return 0;
    }
}

void ffmpeg_close(FfmpegSource* src) {
    spawn_child_end(&src->child);
    bytebuf_free(&src->carry);
}
