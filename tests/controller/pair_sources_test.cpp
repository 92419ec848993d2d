// The other two sources through the same whole pair: a WAV file decoded by the real ffmpeg,
// and loopback capture of a private PulseAudio daemon's sink playing a tone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_manager.h"
#include "capture/pulse_daemon.h"
#include "controller/pair_control.h"
#include "support/log_capture.h"
#include "pair_lab.h"
#include "platform/atomic.h"

namespace {

std::string status(AppState* app) {
    char s[kStatusTextCapacity];
    app_get_status(app, s, sizeof s);
    return s;
}

class PairSources : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    }
};

void check_contiguous(const std::vector<LabPacket>& got, const LogCapture& log) {
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto l = log.matching("F17_RTP_EPOCH");
    ASSERT_FALSE(l.empty());
    ASSERT_TRUE(lab_parse_epoch(l[0], &seq, &ts));
    for (size_t n = 0; n < got.size(); ++n) {
        ASSERT_EQ(got[n].seq, static_cast<uint16_t>(seq + n)) << n;
        ASSERT_EQ(got[n].ts, static_cast<uint32_t>(ts + 352 * n)) << n;
        ASSERT_TRUE(got[n].decoded) << n;
    }
}

// The file plays to its end, the last packet padded with silence, and the pair ends by itself
// with every packet received, also when the file is shorter than the 8 packets of prefill.
TEST_F(PairSources, WavFileThroughFfmpegPlaysExactlyToItsEnd) {
    struct FileCase {
        size_t frames;
        size_t packets;
    };
    for (FileCase c : {FileCase{352 * 30 + 100, 31}, FileCase{100, 1}}) {
        LogCapture log;
        PairLab lab;
        ASSERT_TRUE(lab.add_receiver());
        std::string path = "/tmp/qv_pair_wav_" + std::to_string(getpid()) + " with space.wav";
        std::vector<int16_t> pcm = lab_write_wav(path, c.frames);
        StreamConfig cfg = lab.config(false, 2, kSourceFile);
        std::snprintf(cfg.file_path, sizeof cfg.file_path, "%s", path.c_str());
        cfg.channel[0] = 0;
        ASSERT_TRUE(lab.start(cfg));
        ASSERT_TRUE(PairLab::wait_for([&] { return atomic_load32(&lab.app()->running) == 0; }, 40000));
        lab.finish_receivers();
        std::remove(path.c_str());
        EXPECT_EQ(status(lab.app()), "FIX23: pair session ended") << c.frames;
        std::vector<LabPacket> got = lab.receiver(0).packets();
        ASSERT_EQ(got.size(), c.packets) << c.frames;
        check_contiguous(got, log);
        for (size_t n = 0; n < got.size(); ++n) {
            for (size_t i = 0; i < 352; ++i) {
                size_t frame = n * 352 + i;
                int16_t left = frame < c.frames ? pcm[2 * frame] : 0;  // channel 0: left on both
                ASSERT_EQ(got[n].pcm[2 * i], left) << "frame " << frame;
                ASSERT_EQ(got[n].pcm[2 * i + 1], left) << "frame " << frame;
            }
        }
        EXPECT_EQ(log.count("cause=stream_failed"), 0u);
    }
}

// ffmpeg starts but cannot read the file: that is no end of the file but a failed source,
// with ffmpeg's reason in the status and the log; the pair recovers as after any failure, and
// ends by itself once its recoveries are spent, without a packet.
TEST_F(PairSources, AFileFfmpegCannotReadFailsThePairWithItsReason) {
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver({"--sessions", "4"}));
    StreamConfig cfg = lab.config(false, 2, kSourceFile);
    std::snprintf(cfg.file_path, sizeof cfg.file_path, "/nonexistent/qv.wav");
    ASSERT_TRUE(lab.start(cfg));
    ASSERT_TRUE(PairLab::wait_for([&] { return atomic_load32(&lab.app()->running) == 0; }, 120000));
    lab.finish_receivers();
    EXPECT_EQ(log.count("FIX23: audio file open failed: ffmpeg gave no audio: file:/nonexistent/qv.wav: No such "
                        "file or directory"),
              4u)
        << log.text();
    EXPECT_EQ(log.count("PAIR_RECOVERY generation="), 3u);
    EXPECT_EQ(log.count("PAIR_RECOVERY_BUDGET_EXHAUSTED"), 1u);
    EXPECT_TRUE(lab.receiver(0).packets().empty());
}

// Loopback capture of the sink a tone plays into: a 1 kHz tone reaches the receiver, faded in
// once, with the capture fields in the block's epoch.
TEST_F(PairSources, LoopbackCaptureOfAPulseSinkReachesTheReceiver) {
    PulseDaemon daemon({{"main", "float32le", 48000}});
    ASSERT_TRUE(daemon.start()) << daemon.error;
    TonePlayer tone(daemon.server(), "main", 1000.0, 0.5, 48000);
    ASSERT_TRUE(PairLab::wait_for([&] { return tone.started(); }, 10000));
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver());
    StreamConfig cfg = lab.config(false, 2, kSourceWasapi);
    std::snprintf(cfg.endpoint_id, sizeof cfg.endpoint_id, "main");
    ASSERT_TRUE(lab.start(cfg));
    ASSERT_TRUE(PairLab::wait_for([&] { return atomic_load32(&lab.app()->streaming_ready) != 0; }, 30000))
        << status(lab.app());
    int64_t asrc = 0;
    // The capture is confirmed by its first data; until then the producer sends silence.
    auto capture_active = [&] {
        std::lock_guard<std::mutex> hold(lab.app()->block_lock);
        return lab.app()->block && atomic_load64(&lab.app()->block->capture_state) == kCaptureActive;
    };
    ASSERT_TRUE(PairLab::wait_for(capture_active, 15000));
    int64_t at_active = lab.published();
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= at_active + 200; }, 15000));
    {
        std::lock_guard<std::mutex> hold(lab.app()->block_lock);
        if (lab.app()->block) asrc = atomic_load64(&lab.app()->block->asrc_ppm);
    }
    lab.stop();
    tone.stop();
    EXPECT_EQ(status(lab.app()), "FIX23: stopped");
    EXPECT_EQ(log.count("F17_MASTER_CLOCK authority=QPC_44K epochWitness="), 1u);
    EXPECT_GE(asrc, 998000);
    EXPECT_LE(asrc, 1002000);
    std::vector<LabPacket> got = lab.receiver(0).packets();
    ASSERT_GT(got.size(), 200u);
    check_contiguous(got, log);
    // The last 100 packets: mostly the tone at full level (amplitude 0.5), about 8 cycles per
    // packet; a packet that is not (a starvation ramp or a fade-in while the machine is busy)
    // is never louder than the tone.
    size_t tone_packets = 0;
    for (size_t n = got.size() - 100; n < got.size(); ++n) {
        int peak = 0, crossings = 0;
        for (size_t i = 1; i < 352; ++i) {
            int16_t v = got[n].pcm[2 * i];
            peak = std::max(peak, std::abs(static_cast<int>(v)));
            if (got[n].pcm[2 * (i - 1)] < 0 && v >= 0) ++crossings;
        }
        EXPECT_LE(peak, 16384 * 105 / 100) << n;
        if (peak >= 16384 * 95 / 100 && crossings >= 7 && crossings <= 9) ++tone_packets;
    }
    EXPECT_GE(tone_packets, 50u);
}

}  // namespace
