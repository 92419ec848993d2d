// Every own compressed frame and every escape frame must decode sample-exact with FFmpeg's ALAC
// decoder given the system's cookie. The internal oracle shares the coder's reading of the format,
// so only an outside decoder catches a fault that both share. The decoder is driven here directly,
// not through the bridge, so that the bridge's own handling cannot hide anything either.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "alac/cookie.h"
#include "alac/escape.h"
#include "alac/fixtures.h"
#include "alac/own_frame.h"

using namespace alac_fixtures;

namespace {

// Decodes one packet with a fresh decoder; false when FFmpeg refuses it or gives no 352 frames.
bool ffmpeg_decode(const std::vector<uint8_t>& packet, Packet* pcm) {
    av_log_set_level(AV_LOG_QUIET);
    uint8_t cookie[kAlacMagicCookieSize];
    alac_magic_cookie(cookie);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    if (!codec) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const int atom = 12 + 24;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(atom + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = atom;
    const uint8_t head[12] = {0, 0, 0, atom, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
    std::memcpy(ctx->extradata, head, 12);
    std::memcpy(ctx->extradata + 12, cookie, 24);
    ctx->thread_count = 1;
    bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ok = ok && av_new_packet(pkt, static_cast<int>(packet.size())) == 0;
    if (ok) std::memcpy(pkt->data, packet.data(), packet.size());
    ok = ok && avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0;
    ok = ok && frame->nb_samples == 352 && frame->format == AV_SAMPLE_FMT_S16P && frame->ch_layout.nb_channels == 2;
    if (ok) {
        pcm->assign(704, 0);
        for (int i = 0; i < 352; ++i) {
            (*pcm)[2 * i] = reinterpret_cast<const int16_t*>(frame->data[0])[i];
            (*pcm)[2 * i + 1] = reinterpret_cast<const int16_t*>(frame->data[1])[i];
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return ok;
}

std::vector<Named> fixtures_with_all_noise_blocks() {
    std::vector<Named> v = all_packets();
    std::vector<Packet> noise = noise_blocks(64);  // the self-test's stress blocks
    for (size_t b = 20; b < noise.size(); ++b) v.push_back({"noise" + std::to_string(b), noise[b]});
    return v;
}

TEST(FfmpegDecodesOwnFrames, EveryOwnFrameSampleExact) {
    int sendable = 0, unsendable = 0;
    for (const Named& n : fixtures_with_all_noise_blocks()) {
        OwnFrameResult r{};
        ASSERT_TRUE(qvown_ag0_encode(n.pcm.data(), &r)) << n.name;
        std::vector<uint8_t> frame(r.frame.data, r.frame.data + r.frame.len);
        (r.sendable ? sendable : unsendable)++;
        bytebuf_free(&r.frame);
        // Unsendable frames are never sent, but a correct coder writes them correctly too.
        Packet got;
        ASSERT_TRUE(ffmpeg_decode(frame, &got)) << n.name << " refused";
        EXPECT_EQ(got, n.pcm) << n.name;
    }
    EXPECT_GT(sendable, 0);
    EXPECT_GT(unsendable, 0);
}

TEST(FfmpegDecodesOwnFrames, EveryEscapeFrameSampleExact) {
    for (const Named& n : fixtures_with_all_noise_blocks()) {
        ByteBuffer out{};
        ASSERT_TRUE(alac_escape_packet(n.pcm.data(), &out)) << n.name;
        std::vector<uint8_t> frame(out.data, out.data + out.len);
        bytebuf_free(&out);
        Packet got;
        ASSERT_TRUE(ffmpeg_decode(frame, &got)) << n.name << " refused";
        EXPECT_EQ(got, n.pcm) << n.name;
    }
}

}  // namespace
