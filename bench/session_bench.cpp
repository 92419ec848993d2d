// Costs of the control connection's hot spots: parsing a reply, sealing and opening frames,
// and finding the end of headers in a reply that arrives 4,096 bytes at a time. And the two
// system calls every audio packet of a worker makes, one paced sleep and one send, as the
// sending thread pays for them on loopback.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/timebase.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "session/frame_cipher.h"
#include "session/rtp.h"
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

// One audio packet's seal, as the send path makes it: an escape frame's 1,412 bytes under the
// stream key, a new nonce each time.
static void BM_AudioPacketSeal(benchmark::State& state) {
    RtpSenderState sender{};
    for (int i = 0; i < 32; ++i) sender.key[i] = static_cast<uint8_t>(i * 7 + 1);
    sender.ssrc = 0x01020304;
    std::vector<uint8_t> au(1412, 0x33);
    ByteBuffer alac{}, out{};
    bytebuf_assign(&alac, au.data(), au.size());
    for (auto _ : state) {
        bool ok = rtp_audio_encrypt(&sender, &alac, &out);
        benchmark::DoNotOptimize(ok);
    }
    bytebuf_free(&alac);
    bytebuf_free(&out);
}
BENCHMARK(BM_AudioPacketSeal);

namespace {

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// One audio-sized datagram (1,450 bytes) every 8 ms on a connected loopback socket, as a worker
// sends them. On loopback the sender's system call also delivers the datagram into the
// receiving socket and wakes the receiver's thread: with `reader` 1 a thread waits in a
// blocking receive (the test receiver's way), with 0 nobody waits and the bench empties the
// socket now and then. The difference is what a real network would leave to the receiver's
// machine. Counters: CPU time of the sending thread per send and per paced sleep.
static void BM_PacedAudioSendLoopback(benchmark::State& state) {
    const bool reader = state.range(0) != 0;
    int rx = udp_open(kSockFamilyIpv4, nullptr);
    int tx = udp_open(kSockFamilyIpv4, nullptr);
    SockAddress local{};
    sockaddr_parse(kSockFamilyIpv4, "127.0.0.1", &local);
    uint16_t port = 0;
    if (rx < 0 || tx < 0 || !udp_bind(rx, &local, nullptr) || !udp_local_port(rx, &port)) {
        state.SkipWithError("no loopback socket");
        return;
    }
    SockAddress to = local;
    to.port = port;
    udp_connect(tx, &to, nullptr);
    std::atomic<bool> run{true};
    std::thread waiter;
    if (reader)
        waiter = std::thread([&] {
            uint8_t buf[2048];
            while (run.load()) (void)udp_receive(rx, buf, sizeof buf, false, nullptr, nullptr);
        });
    std::vector<uint8_t> packet(1450, 0x5A);
    const uint64_t step = qpc_frequency_cached() * 352 / 44100;
    uint64_t due = qpc_now() + step;
    uint64_t send_ns = 0, sleep_ns = 0, sends = 0;
    for (auto _ : state) {
        uint64_t c0 = thread_cpu_ns();
        platform_sleep_until(due);
        uint64_t c1 = thread_cpu_ns();
        long n = udp_send(tx, packet.data(), packet.size(), nullptr);
        uint64_t c2 = thread_cpu_ns();
        benchmark::DoNotOptimize(n);
        sleep_ns += c1 - c0;
        send_ns += c2 - c1;
        ++sends;
        due += step;
        if (!reader && sends % 64 == 0) {
            uint8_t buf[2048];
            while (udp_receive(rx, buf, sizeof buf, true, nullptr, nullptr) > 0) {
            }
        }
    }
    run.store(false);
    udp_shutdown(rx);
    if (waiter.joinable()) waiter.join();
    udp_close(tx);
    udp_close(rx);
    state.counters["send_cpu_us"] = static_cast<double>(send_ns) / 1000.0 / static_cast<double>(sends);
    state.counters["sleep_cpu_us"] = static_cast<double>(sleep_ns) / 1000.0 / static_cast<double>(sends);
    state.SetLabel(reader ? "receiver thread woken per datagram" : "nobody waiting on the receiving socket");
}
BENCHMARK(BM_PacedAudioSendLoopback)->ArgName("reader")->Arg(1)->Arg(0)->Iterations(1250)->UseRealTime();
