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

struct FfmpegSource {
    SpawnedChild child;  // out_fd < 0 when no child is attached
    ByteBuffer carry;    // read from the pipe, not yet handed out
    char path[kFfmpegPathCapacity];
    char error[kFfmpegErrorCapacity];  // why a looping restart failed
    uint8_t loop;
    uint8_t eof;
};

// Prepares a source record for `path` (zeroes it first).
void ffmpeg_source_init(FfmpegSource* src, const char* path, bool loop);
// Starts the child; true when it runs. On failure `err` holds the reason.
bool ffmpeg_start(FfmpegSource* src, char* err, size_t err_cap);
// Copies up to `cap` whole frames; 0 when none are ready or the source has ended (`eof`).
size_t ffmpeg_read_frames(FfmpegSource* src, uint8_t* out, size_t cap);
// Ends the child (killed when it still runs), closes the pipe and frees `carry`.
void ffmpeg_close(FfmpegSource* src);

// The child's argv for `path`, in `args` (the "file:" argument is written into `file_arg`);
// the list ends with a null. Exposed so the command line can be checked.
constexpr size_t kFfmpegArgc = 21;
void ffmpeg_build_argv(const char* path, char* file_arg, size_t file_arg_cap, const char* args[kFfmpegArgc + 1]);
