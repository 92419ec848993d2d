// What a whole pair's receivers must have decoded: the test tone from the drawn epoch,
// contiguous, each side through its channel and gain (which may change once). Shared by the
// pair, power and window end-to-end tests.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "pair_lab.h"
#include "session/rtp.h"
#include "support/log_capture.h"

struct Epoch {
    uint16_t seq = 0;
    uint32_t ts = 0;
};

// The RTP epoch of the n-th pair start (0-based) that the log shows.
inline Epoch epoch_of(const LogCapture& log, size_t n = 0) {
    Epoch e;
    auto l = log.matching("F17_RTP_EPOCH");
    if (l.size() > n) lab_parse_epoch(l[n], &e.seq, &e.ts);
    return e;
}

// The packets one receiver decoded: contiguous from the epoch, each the tone through this
// side's channel and gain; the gain may change once, at serial `switch_at` or later.
struct Expect {
    int channel = 0;
    double gain_from = 0.0;
    double gain_to = 0.0;
    int64_t switch_no_later_than = -1;  // -1: no change
    int64_t switch_no_earlier_than = 0;
};

inline void check_stream(const std::vector<LabPacket>& got, Epoch e, const Expect& x, const char* who, int64_t* switched) {
    ASSERT_FALSE(got.empty()) << who;
    std::vector<int16_t> tone = lab_tone(got.size());
    int64_t first_new = -1;
    for (size_t n = 0; n < got.size(); ++n) {
        const LabPacket& p = got[n];
        ASSERT_EQ(p.seq, static_cast<uint16_t>(e.seq + n)) << who << " packet " << n;
        ASSERT_EQ(p.ts, static_cast<uint32_t>(e.ts + 352 * n)) << who << " packet " << n;
        ASSERT_TRUE(p.decoded) << who << " packet " << n;
        int16_t expect_old[704], expect_new[704];
        std::memcpy(expect_old, &tone[n * 704], sizeof expect_old);
        rtp_select_channel(expect_old, x.channel);
        std::memcpy(expect_new, expect_old, sizeof expect_new);
        rtp_apply_gain(expect_old, x.gain_from);
        rtp_apply_gain(expect_new, x.gain_to);
        bool is_old = std::memcmp(p.pcm, expect_old, sizeof expect_old) == 0;
        bool is_new = std::memcmp(p.pcm, expect_new, sizeof expect_new) == 0;
        if (first_new < 0 && !is_old && is_new) first_new = static_cast<int64_t>(n);
        if (first_new < 0) {
            ASSERT_TRUE(is_old) << who << " packet " << n << " is not the tone";
        } else {
            ASSERT_TRUE(is_new) << who << " packet " << n << " lost the new gain";
        }
    }
    if (switched) *switched = first_new;
    if (x.switch_no_later_than >= 0) {
        EXPECT_GE(first_new, x.switch_no_earlier_than) << who;
        EXPECT_LE(first_new, x.switch_no_later_than) << who;
    } else {
        EXPECT_EQ(first_new, -1) << who;
    }
}

// Whether the newest packet a receiver decoded is the tone through `channel` at `gain_db`: a
// wait for a change of gain to reach the receiver.
inline bool newest_packet_at_gain(const std::vector<LabPacket>& got, int channel, double gain_db) {
    if (got.empty() || !got.back().decoded) return false;
    std::vector<int16_t> tone = lab_tone(got.size());
    int16_t expect[704];
    std::memcpy(expect, &tone[(got.size() - 1) * 704], sizeof expect);
    rtp_select_channel(expect, channel);
    rtp_apply_gain(expect, gain_db);
    return std::memcmp(got.back().pcm, expect, sizeof expect) == 0;
}

inline size_t count_kind(const std::vector<std::string>& lines, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

inline bool shm_exists(const std::string& name) {
    struct stat st {};
    return !name.empty() && stat(("/dev/shm" + name).c_str(), &st) == 0;
}
