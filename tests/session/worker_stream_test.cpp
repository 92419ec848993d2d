// End to end: the real executable in worker mode streams to the Python test receiver, which
// decrypts every audio packet with the stream key, decodes it with FFmpeg's ALAC decoder and
// keeps the PCM; the small test controller publishes the PCM and opens the gates.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "session/rtp.h"
#include "worker_expect.h"
#include "worker_harness.h"

namespace {

// Every serial arrived once, decoded to the published PCM after channel and gain, with its
// sequence number and timestamp, and not before its due time.
void expect_stream(const WorkerScenario& sc, const WorkerResult& res, double gain_db_from = 0,
                   int64_t gain_change_serial = -1, double gain_db_to = 0) {
    ASSERT_EQ(static_cast<int>(res.packets.size()), sc.packets);
    std::map<int64_t, const DecodedPacket*> by_serial;
    for (const DecodedPacket& p : res.packets) {
        int64_t serial = static_cast<uint16_t>(p.seq - sc.seq);
        EXPECT_EQ(by_serial.count(serial), 0u) << "serial " << serial << " twice";
        by_serial[serial] = &p;
    }
    for (int64_t n = 0; n < sc.packets; ++n) {
        ASSERT_EQ(by_serial.count(n), 1u) << "serial " << n << " missing";
        const DecodedPacket& p = *by_serial[n];
        EXPECT_EQ(p.ts, static_cast<uint32_t>(sc.ts + 352u * static_cast<uint32_t>(n))) << n;
        ASSERT_TRUE(p.decoded) << "serial " << n << " did not decode";
        int16_t published[704], want[704];
        scenario_pcm(n, published);
        double g = gain_change_serial >= 0 && n >= gain_change_serial ? gain_db_to : gain_db_from;
        expect_transform(published, sc.channel, g, want);
        ASSERT_EQ(std::memcmp(p.pcm, want, sizeof want), 0) << "PCM of serial " << n;
        uint64_t due = packet_due_time(res.anchor, res.frequency, n);
        EXPECT_GE(p.arrival_ns, due) << "serial " << n << " arrived before its due time";
    }
}

struct StreamCase {
    const char* name;
    bool ipv6;
    int codec;
    int channel;
    uint16_t seq;
    uint32_t ts;
};

class WorkerStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(WorkerStream, DecodedPcmEqualsPublishedAndWraps) {
    const StreamCase& c = GetParam();
    WorkerScenario sc;
    sc.ipv6 = c.ipv6;
    sc.codec = c.codec;
    sc.channel = c.channel;
    sc.seq = c.seq;
    sc.ts = c.ts;
    sc.packets = 80;
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr << res.failure_detail;
    EXPECT_EQ(res.exit_code, 0) << res.worker_stderr;
    EXPECT_EQ(res.fatal_code, 0);
    expect_stream(sc, res);
    // Sequence numbers that pass 65,535 count one wrap.
    bool wraps = static_cast<uint32_t>(c.seq) + sc.packets > 65536u;
    EXPECT_EQ(res.rtp_seq_wraps, wraps ? 1 : 0);
    EXPECT_EQ(res.teardown_sent, 1);
    EXPECT_EQ(res.teardown_ok, 1);
    EXPECT_EQ(lines_of(res.receiver_lines, "udp_summary").size(), 1u);
    auto summary = lines_of(res.receiver_lines, "udp_summary");
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(json_int(summary[0], "decrypt_fail"), 0);
    EXPECT_EQ(json_int(summary[0], "before_sync"), 0);
    // Only mode 4 publishes its codec counters, once per packet under the sequence counter.
    bool gold = c.codec == 4;
    EXPECT_EQ(res.codec_seq, gold ? 2 * sc.packets : 0);
    EXPECT_EQ(res.codec_tx_count, gold ? sc.packets : 0);
    if (gold) {
        EXPECT_GT(res.codec_last_wire_bytes, 36);
    } else {
        EXPECT_EQ(res.codec_last_wire_bytes, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WorkerStream,
    ::testing::Values(StreamCase{"v4_escape_wrap", false, 2, -1, 65500, 4294960000u},
                      StreamCase{"v6_escape", true, 2, -1, 100, 5000},
                      StreamCase{"v4_hybrid", false, 3, -1, 1000, 77},
                      StreamCase{"v6_hybrid_wrap", true, 3, 2, 65530, 4294967000u},
                      StreamCase{"v4_oraclegold", false, 4, 0, 7, 0},
                      StreamCase{"v6_oraclegold", true, 4, 1, 65535, 4294967295u},
                      StreamCase{"v4_oraclegold_whole", false, 4, -1, 9, 9},
                      StreamCase{"v4_library", false, 0, -1, 300, 300},
                      StreamCase{"v4_library_gate", false, 1, 5, 400, 400},
                      StreamCase{"v4_library_gate_whole", false, 1, -1, 500, 500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
