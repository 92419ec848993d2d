#include "capture/ffmpeg_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "platform/clock.h"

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
    // ffmpeg's own reason for a failure comes on its standard error; without that pipe the
    // source still runs, only without the reason.
    int err_fds[2];
    bool with_err = spawn_pipe_create(err_fds) == 0;
    e = spawn_start(argv, fds, &src->child, with_err ? err_fds : nullptr);
    std::free(file_arg);
    if (e != 0) {
        std::snprintf(err, err_cap, "ffmpeg.exe launch failed, error=%lu", static_cast<unsigned long>(e));
        src->child = SpawnedChild{};
        return false;
    }
    src->eof = 0;
    src->failed = 0;
    src->error[0] = 0;
    src->err_partial_len = 0;
    src->err_last[0] = 0;
    src->pass_bytes = 0;
    src->last_data_ns = platform_counter_now();
    src->said_quiet = 0;
    return true;
}

namespace {

// Ends the line being read: kept as the last line when something is left of it once trimmed.
void end_err_line(FfmpegSource* src) {
    src->err_partial[src->err_partial_len] = 0;
    trim_in_place(src->err_partial);
    if (src->err_partial[0]) text_copy_field(src->err_last, sizeof src->err_last, src->err_partial);
    src->err_partial_len = 0;
}

// Reads what ffmpeg wrote on its standard error without blocking and keeps its last whole,
// non-empty line (cut to the line capacity).
void read_err_lines(FfmpegSource* src) {
    if (src->child.err_fd < 0) return;
    char buf[1024];
    for (;;) {
        int64_t got = spawn_pipe_read(src->child.err_fd, buf, sizeof buf);
        if (got <= 0) return;
        for (int64_t i = 0; i < got; ++i) {
            char c = buf[i];
            if (c == '\n' || c == '\r') {
                end_err_line(src);
            } else if (src->err_partial_len + 1 < sizeof src->err_partial) {
                src->err_partial[src->err_partial_len++] = c;
            }
        }
    }
}

// After the end of a pass: the rest of standard error, a line left without its newline too.
void finish_err_lines(FfmpegSource* src) {
    read_err_lines(src);
    end_err_line(src);
}

const char* err_reason(const FfmpegSource* src) { return src->err_last[0] ? src->err_last : "no message"; }

void say_if_quiet(FfmpegSource* src) {
    if (src->said_quiet) return;
    uint64_t quiet_ns = platform_counter_now() - src->last_data_ns;
    if (quiet_ns < static_cast<uint64_t>(kFfmpegQuietMs) * 1000000u) return;
    if (!spawn_child_running(&src->child)) return;
    src->said_quiet = 1;
    log_line("FIX23: ffmpeg still runs but gave no audio for %u ms: %s", kFfmpegQuietMs, err_reason(src));
}

}  // namespace

size_t ffmpeg_read_frames(FfmpegSource* src, uint8_t* out, size_t cap) {
    if (!out || cap == 0) return 0;
    if (src->retry_at_ns != 0 && !src->eof) {
        // A pass after passes without a frame waits for its time.
        if (platform_counter_now() < src->retry_at_ns) return 0;
        src->retry_at_ns = 0;
        char e[256];
        if (!ffmpeg_start(src, e, sizeof e)) {
            text_copy_field(src->error, sizeof src->error, e);
            src->eof = 1;
            return 0;
        }
    }
    if (src->child.out_fd < 0) return 0;
    static thread_local uint8_t chunk[kFfmpegReadChunk];
    read_err_lines(src);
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
            if (got > 0) {
                src->pass_bytes += static_cast<uint64_t>(got);
                src->last_data_ns = platform_counter_now();
                src->said_quiet = 0;
            }
            if (got == 0) look = PipeLook::closed;  // the writer closed while we looked
            else continue;
        }
        if (look == PipeLook::empty) {
            say_if_quiet(src);
            return 0;
        }
        // The end of the pipe, with everything in it read: only now is the file over, however
        // the child's exit status reads, so no byte written before the close is lost.
        finish_err_lines(src);
        spawn_child_end(&src->child);
        bool yielded = src->pass_bytes >= kFfmpegFrameBytes;
        // ffmpeg at "-v error" writes only errors: a pass that said something failed somewhere.
        if (yielded && src->err_last[0]) log_line("FIX23: ffmpeg reported: %s", src->err_last);
        if (!yielded) {
            if (!src->loop) {
                std::snprintf(src->error, sizeof src->error, "ffmpeg gave no audio: %s", err_reason(src));
                src->failed = 1;
                src->eof = 1;
                return 0;
            }
            src->retry_ms = src->retry_ms == 0 ? kFfmpegRetryFirstMs : src->retry_ms * 2;
            if (src->retry_ms > kFfmpegRetryLongestMs) src->retry_ms = kFfmpegRetryLongestMs;
            if (!src->said_retry) {
                src->said_retry = 1;
                log_line("FIX23: audio file pass gave no audio (ffmpeg: %s); trying again after %u ms, "
                         "doubling up to %u ms",
                         err_reason(src), kFfmpegRetryFirstMs, kFfmpegRetryLongestMs);
            }
            src->retry_at_ns = platform_counter_now() + static_cast<uint64_t>(src->retry_ms) * 1000000u;
            return 0;
        }
        src->retry_ms = 0;
        src->said_retry = 0;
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
