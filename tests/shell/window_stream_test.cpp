// The whole program as a person uses it: Scan finds two receivers that avahi advertises in a
// private network, PLAY streams the test tone to both (decoded exactly by the test receivers),
// the meters and the status follow (and show no level once no stream runs), one key step on a slider changes that side's gain by 1 dB,
// STOP ends both sessions with TEARDOWN, and closing the window during a stream leaves
// nothing behind.
#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "controller/pair_expect.h"
#include "advertised_lab.h"
#include "session/test_receiver.h"

namespace {

struct Rx {
    TestReceiver rx;
    std::string pcm;
    std::vector<std::string> lines;
};

bool start_receiver(Rx* r, const std::string& dir, const std::string& name) {
    r->pcm = dir + "/" + name + ".pcm";
    return r->rx.start({"--host", AdvertisedLab::kAddress, "--decoder", QUORVEL_ALAC_DECODER, "--pcm-out", r->pcm,
                        "--linger", "60", "--sessions", "2"});
}

std::string block_of(const std::vector<std::vector<std::string>>& workers) {
    for (const auto& w : workers)
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == "--map") return w[i + 1];
    return {};
}

// A bar's colour at a quarter of the scale (blue on the left, red on the right), on a
// screenshot of the meter area: that side shows a level.
bool bar_lit(const std::string& png, int role) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    bool lit = false;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        int w = cairo_image_surface_get_width(s);
        int x = 52 + (std::max(w, 360) - 66) / 4;
        int y = role == 0 ? 42 : 71;
        const uint8_t* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
        int r = (px >> 16) & 0xff, b = px & 0xff;
        lit = role == 0 ? b > 200 && r < 60 : r > 200 && b < 60;
    }
    cairo_surface_destroy(s);
    return lit;
}

// Waits (bounded) until the meters show a level on the left (`lit`), or no level on either side.
bool meters_reach(GuiLab& gui, bool lit) {
    std::string png = gui_screenshot_dir() + "/meters.png";
    return lab::wait_until(
        [&] {
            gui.ok({"screenshot", png, "Level meters"});
            return lit ? bar_lit(png, 0) : !bar_lit(png, 0) && !bar_lit(png, 1);
        },
        20, 200);
}

// The lab up with one receiver, "Solo", advertised in it.
void advertise_solo(AdvertisedLab& lab, Rx& only, const char* device_id) {
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;
    ASSERT_TRUE(start_receiver(&only, lab.dir(), "only"));
    ASSERT_TRUE(lab.advertise("Solo", "qvsolo.local", only.rx.port(), device_id, &why)) << why;
}

// The window up with the one advertised receiver ("Solo") listed and chosen, and the stereo
// pair switched off.
void open_for_one_receiver(GuiLab& gui, Rx& only) {
    std::string why;
    ASSERT_TRUE(gui.start({}, {}, &why)) << why;
    ASSERT_FALSE(gui.ok({"window", "60"}).empty());
    std::string entry = "solo \u2014 " + std::string(AdvertisedLab::kAddress) + ":" + std::to_string(only.rx.port());
    ASSERT_EQ(scan_until_listed(gui, "0|" + entry), "0|" + entry) << gui.log();
    ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=1") == 0; }, 30));
    gui.ok({"click", "Stereo / dual HomePod"});
}

Epoch epoch_in(const std::string& log, size_t from) {
    Epoch e;
    size_t at = log.find("F17_RTP_EPOCH", from);
    if (at != std::string::npos) lab_parse_epoch(log.substr(at, log.find('\n', at) - at), &e.seq, &e.ts);
    return e;
}

TEST(WindowStream, ScanPlayGainStopAndCloseThroughTheWindow) {
    AdvertisedLab lab;
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;
    Rx left, right;
    ASSERT_TRUE(start_receiver(&left, lab.dir(), "left"));
    ASSERT_TRUE(start_receiver(&right, lab.dir(), "right"));
    ASSERT_TRUE(lab.advertise("Alpha Left", "qvleft.local", left.rx.port(), "AA:00:00:00:00:01", &why)) << why;
    ASSERT_TRUE(lab.advertise("Beta Right", "qvright.local", right.rx.port(), "AA:00:00:00:00:02", &why)) << why;

    GuiLab gui;
    ASSERT_TRUE(gui.start({}, {}, &why)) << why;
    ASSERT_FALSE(gui.ok({"window", "60"}).empty());
    std::string host = std::string(AdvertisedLab::kAddress) + ":";
    std::string expect_left = "alpha left \u2014 " + host + std::to_string(left.rx.port());
    std::string expect_right = "beta right \u2014 " + host + std::to_string(right.rx.port());
    EXPECT_EQ(scan_until_listed(gui, "0|" + expect_left + "|" + expect_right), "0|" + expect_left + "|" + expect_right)
        << gui.log();
    EXPECT_EQ(gui.ok({"combo", "Right receiver"}), "1|" + expect_left + "|" + expect_right);
    ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=1") == 0; }, 30));

    gui.ok({"select", "Source", "1"});  // the test tone
    gui.ok({"click", "PLAY"});
    gui.ok({"wait_text", "Status", "STREAMING_READY", "90"});
    EXPECT_NE(gui.ok({"state", "STOP"}).find("sensitive=1"), std::string::npos);
    EXPECT_NE(gui.ok({"state", "PLAY"}).find("sensitive=0"), std::string::npos);
    std::vector<std::vector<std::string>> workers = gui.workers();
    EXPECT_EQ(workers.size(), 2u);
    std::string block = block_of(workers);

    std::string shots = gui_screenshot_dir();
    EXPECT_TRUE(meters_reach(gui, true)) << "the left meter never showed the tone";
    gui.ok({"screenshot", shots + "/window.png"});

    // One key step on the right slider: -1 dB on the right side's stream.
    gui.ok({"key", "Right gain", "Left"});
    gui.ok({"wait_text", "R -1 dB", "R -1 dB", "10"});
    EXPECT_EQ(gui.ok({"value", "Right gain"}), "-1");
    EXPECT_EQ(gui.ok({"value", "Left gain"}), "0");
    // The stop comes once packets with the new gain have reached the receiver.
    EXPECT_TRUE(lab::wait_until([&] { return newest_packet_at_gain(read_decoded_pcm(right.pcm), 1, -1.0); }, 60))
        << "the right side never played at -1 dB";

    gui.ok({"click", "STOP"});
    ASSERT_TRUE(gui.wait_log("FIX23: stopped", 60)) << gui.log();
    ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=1") == 0; }, 30));
    EXPECT_TRUE(gui.workers().empty());
    EXPECT_TRUE(meters_reach(gui, false)) << "the meters kept the stopped stream's level";
    auto teardowns = [](TestReceiver& rx) {
        return count_kind(TestReceiver::of_kind(rx.lines(), "request"), "\"method\": \"TEARDOWN\"");
    };
    EXPECT_TRUE(lab::wait_until([&] { return teardowns(left.rx) == 1 && teardowns(right.rx) == 1; }, 30));

    std::string log = gui.log();
    Epoch e = epoch_in(log, 0);
    Expect plain;
    plain.channel = 0;
    check_stream(read_decoded_pcm(left.pcm), e, plain, "L", nullptr);
    Expect stepped;
    stepped.channel = 1;
    stepped.gain_to = -1.0;
    stepped.switch_no_later_than = 1 << 30;
    int64_t switched = -1;
    check_stream(read_decoded_pcm(right.pcm), e, stepped, "R", &switched);
    EXPECT_GE(switched, 0) << "the right side never played at -1 dB";

    // PLAY again, then close the window while the stream runs.
    size_t second = log.size();
    gui.ok({"click", "PLAY"});
    ASSERT_TRUE(gui.wait_log("STREAMING_READY", 90));
    ASSERT_TRUE(lab::wait_until([&] { return gui.log().find("STREAMING_READY", second) != std::string::npos; }, 90));
    block = block_of(gui.workers());
    ASSERT_FALSE(block.empty());
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
    EXPECT_TRUE(gui.workers().empty());
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm" + block).c_str(), &st), 0) << block << " left behind";
    EXPECT_TRUE(lab::wait_until([&] { return teardowns(left.rx) == 2 && teardowns(right.rx) == 2; }, 30));
}

}  // namespace

namespace {

// STOP and, at once, the close: the window goes while its stop thread still runs; gui_main
// joins that thread, the session still ends with TEARDOWN and nothing is left behind.
TEST(WindowStream, CloseWhileStopping) {
    AdvertisedLab lab;
    Rx only;
    ASSERT_NO_FATAL_FAILURE(advertise_solo(lab, only, "AA:00:00:00:00:05"));
    GuiLab gui;
    ASSERT_NO_FATAL_FAILURE(open_for_one_receiver(gui, only));
    gui.ok({"select", "Source", "1"});
    gui.ok({"click", "PLAY"});
    gui.ok({"wait_text", "Status", "STREAMING_READY", "90"});
    std::string block = block_of(gui.workers());
    ASSERT_FALSE(block.empty());

    gui.ok({"click", "STOP"});
    // STOP goes insensitive as its thread starts; the close follows while that thread waits for
    // the workers' TEARDOWN.
    ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "STOP"}).find("sensitive=0") == 0; }, 10));
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
    EXPECT_TRUE(gui.workers().empty());
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm" + block).c_str(), &st), 0) << block << " left behind";
    EXPECT_TRUE(lab::wait_until(
        [&] { return count_kind(TestReceiver::of_kind(only.rx.lines(), "request"), "\"method\": \"TEARDOWN\"") == 1; }, 30));
    EXPECT_EQ(gui.log().find("CRITICAL"), std::string::npos) << gui.log();
}

// One receiver with the stereo pair switched off plays a stereo file whole: its left channel
// stays left and its right stays right (a pair's speakers each take one side instead).
TEST(WindowStream, OneReceiverPlaysBothChannelsOfAStereoFile) {
    AdvertisedLab lab;
    Rx only;
    ASSERT_NO_FATAL_FAILURE(advertise_solo(lab, only, "AA:00:00:00:00:06"));
    const size_t frames = 352 * 40 + 100;
    const size_t packets = 41;
    std::string path = lab.dir() + "/two sides.wav";
    std::vector<int16_t> pcm = lab_write_wav(path, frames);

    GuiLab gui;
    ASSERT_NO_FATAL_FAILURE(open_for_one_receiver(gui, only));
    gui.ok({"select", "Source", "2"});
    gui.ok({"set_text", "Audio file path", path});
    gui.ok({"click", "PLAY"});
    gui.ok({"wait_text", "Status", "pair session ended", "120"});
    ASSERT_TRUE(lab::wait_until([&] { return read_decoded_pcm(only.pcm).size() >= packets; }, 30)) << gui.log();

    std::vector<DecodedPacket> got = read_decoded_pcm(only.pcm);
    ASSERT_EQ(got.size(), packets);
    Epoch e = epoch_in(gui.log(), 0);
    size_t right_differs = 0;
    for (size_t n = 0; n < got.size(); ++n) {
        ASSERT_EQ(got[n].seq, static_cast<uint16_t>(e.seq + n)) << n;
        ASSERT_TRUE(got[n].decoded) << n;
        for (size_t i = 0; i < 352; ++i) {
            size_t frame = n * 352 + i;
            int16_t left = frame < frames ? pcm[2 * frame] : 0, right = frame < frames ? pcm[2 * frame + 1] : 0;
            ASSERT_EQ(got[n].pcm[2 * i], left) << "left of frame " << frame;
            ASSERT_EQ(got[n].pcm[2 * i + 1], right) << "right of frame " << frame;
            right_differs += left != right;
        }
    }
    EXPECT_GT(right_differs, frames / 2) << "the file does not tell its channels apart";
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
}

// A stream that fails (its receiver is killed) leaves no level on the meters while the pair
// tries again.
TEST(WindowStream, MetersShowNoLevelOnceTheStreamFails) {
    AdvertisedLab lab;
    Rx only;
    ASSERT_NO_FATAL_FAILURE(advertise_solo(lab, only, "AA:00:00:00:00:07"));
    GuiLab gui;
    ASSERT_NO_FATAL_FAILURE(open_for_one_receiver(gui, only));
    gui.ok({"select", "Source", "1"});
    gui.ok({"click", "PLAY"});
    gui.ok({"wait_text", "Status", "STREAMING_READY", "90"});
    ASSERT_TRUE(meters_reach(gui, true)) << "the left meter never showed the tone";

    only.rx.finish(0);  // the receiver is killed: the stream fails, and every new start too
    ASSERT_TRUE(gui.wait_log("PAIR_RECOVERY", 60)) << gui.log();
    EXPECT_TRUE(meters_reach(gui, false)) << "the meters kept the failed stream's level";
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
}

}  // namespace
