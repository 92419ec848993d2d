// The audio-file source: `ffmpeg` as a child process decodes the file to raw signed 16-bit
// little-endian stereo PCM at 44,100 Hz on its standard output; the producer takes whole frames
// from that pipe without ever blocking. At the end of the file the child is started again
// (looping) or the source ends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"
#include "platform/spawn.h"

constexpr size_t kFfmpegPathCapacity = 4096;
constexpr size_t kFfmpegErrorCapacity = 512;
constexpr size_t kFfmpegReadChunk = 65536;
constexpr size_t kFfmpegFrameBytes = 4;  // left, right: signed 16-bit little-endian each

// A pass that yields no frame is an error. Looping, the next pass then waits 500 ms, doubling
// up to 5 s until a pass yields frames again, as the capture's retries do.
constexpr uint32_t kFfmpegRetryFirstMs = 500;
constexpr uint32_t kFfmpegRetryLongestMs = 5000;
// A running ffmpeg that has written nothing for this long is said to hang (once per silence).
constexpr uint32_t kFfmpegQuietMs = 5000;
constexpr size_t kFfmpegLineCapacity = 256;

struct FfmpegSource {
    SpawnedChild child;  // out_fd < 0 when no child is attached
    ByteBuffer carry;    // read from the pipe, not yet handed out
    char path[kFfmpegPathCapacity];
    char error[kFfmpegErrorCapacity];  // why a looping restart failed, or why a pass failed
    uint8_t loop;
    uint8_t eof;
    uint8_t failed;  // the source ended on an error (a pass without a frame), `error` says why
    // ffmpeg's standard error: the line being read and the last whole line it wrote.
    char err_partial[kFfmpegLineCapacity];
    size_t err_partial_len;
    char err_last[kFfmpegLineCapacity];
    uint64_t pass_bytes;     // read from the current pass
    uint64_t last_data_ns;   // counter time of the last bytes (or of the start)
    uint8_t said_quiet;
    uint32_t retry_ms;       // the wait before the next pass after passes without a frame
    uint64_t retry_at_ns;    // counter time of the next pass; 0 when none waits
    uint8_t said_retry;
};

// Prepares a source record for `path` (zeroes it first).
void ffmpeg_source_init(FfmpegSource* src, const char* path, bool loop);
// Starts the child; true when it runs. On failure `err` holds the reason.
bool ffmpeg_start(FfmpegSource* src, char* err, size_t err_cap);
// Copies up to `cap` whole frames; 0 when none are ready or the source has ended (`eof`, with
// `failed` set when it ended on an error).
size_t ffmpeg_read_frames(FfmpegSource* src, uint8_t* out, size_t cap);
// Ends the child (killed when it still runs), closes the pipe and frees `carry`.
void ffmpeg_close(FfmpegSource* src);

// The child's argv for `path`, in `args` (the "file:" argument is written into `file_arg`);
// the list ends with a null. Exposed so the command line can be checked.
constexpr size_t kFfmpegArgc = 21;
void ffmpeg_build_argv(const char* path, char* file_arg, size_t file_arg_cap, const char* args[kFfmpegArgc + 1]);
