// libFuzzer target: the file source's pipe reader on any bytes a decoder may write, taken in
// reads of varying size. Whatever the pieces, it hands out every whole frame once, in order,
// then ends; a cut-off last frame is dropped.
//
// Input: [read sizes: 4 bytes][pipe bytes]
#include <fcntl.h>

#include <cstring>

#include "capture/ffmpeg_source.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t caps[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
    size_t n = 0;
    const uint8_t* bytes = in.take(in.left(), &n);

    int fds[2];
    check(pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fds[1], bytes + done, n - done);
        check(w > 0);
        done += static_cast<size_t>(w);
    }
    close(fds[1]);

    static FfmpegSource src;
    ffmpeg_source_init(&src, "/nonexistent", false);
    src.child.out_fd = fds[0];
    static uint8_t out[4096 * kFfmpegFrameBytes];
    size_t got = 0;
    for (int i = 0; !src.eof && i < 10000; ++i) {
        size_t cap = caps[i % 4] % 64 + 1;
        size_t frames = ffmpeg_read_frames(&src, out, cap);
        check(frames <= cap);
        check(got + frames * kFfmpegFrameBytes <= n);
        check(std::memcmp(out, bytes + got, frames * kFfmpegFrameBytes) == 0);
        got += frames * kFfmpegFrameBytes;
    }
    check(src.eof);
    check(got == n - n % kFfmpegFrameBytes);
    ffmpeg_close(&src);
    return 0;
}
