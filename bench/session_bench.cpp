// Costs of the control connection's hot spots: parsing a reply, sealing and opening frames,
// and finding the end of headers in a reply that arrives 4,096 bytes at a time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "session/frame_cipher.h"
#include "session/rtsp.h"

static void BM_ParseReply(benchmark::State& state) {
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: ABC;timeout=60\r\nContent-Type: application/x\r\n"
                       "Content-Length: 200\r\n\r\n" + std::string(200, 'b');
    for (auto _ : state) {
        RtspReply r{};
        char err[256];
        benchmark::DoNotOptimize(
            rtsp_parse_reply(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &r, err, sizeof err));
        bytebuf_free(&r.body);
    }
}
BENCHMARK(BM_ParseReply);

static void BM_SealOpen1024(benchmark::State& state) {
    uint8_t key[64] = {1};
    FrameCipher tx{}, rx{};
    frame_cipher_install(&tx, key, 64, "S", "a", "b");
    frame_cipher_install(&rx, key, 64, "S", "b", "a");
    std::vector<uint8_t> plain(1024, 'x');
    ByteBuffer frame{}, out{};
    for (auto _ : state) {
        frame_cipher_encrypt(&tx, plain.data(), plain.size(), &frame);
        benchmark::DoNotOptimize(frame_cipher_decrypt(&rx, frame.data, frame.data + 2, frame.len - 2, &out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
    bytebuf_free(&frame);
    bytebuf_free(&out);
}
BENCHMARK(BM_SealOpen1024);

// A peer that never ends its headers: the search resumes where it stopped, so the whole
// 8 MiB costs one pass instead of one pass per received chunk.
static void BM_HeaderEndSearchByChunks(benchmark::State& state) {
    const size_t total = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(total, 'x');
    for (auto _ : state) {
        size_t scan = 0, found = 0;
        for (size_t have = 4096; have <= total && !found; have += 4096)
            found = rtsp_find_header_end(data.data(), have, &scan);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_HeaderEndSearchByChunks)->Arg(1 << 20)->Arg(8 << 20);
