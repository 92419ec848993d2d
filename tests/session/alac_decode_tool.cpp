// The test receiver's ALAC decoder: FFmpeg's decoder, given the cookie the sender announced in
// its second SETUP, decodes every packet the receiver hands it and keeps the PCM in a file.
//
//   alac_decode_tool <cookie hex> <output file>
// Standard input, per packet (little-endian): u32 ALAC length, u16 sequence number, u32 RTP
// timestamp, u64 arrival time (ns, CLOCK_MONOTONIC), then the ALAC bytes.
// Output, per packet (1,423 bytes): u16 sequence, u32 timestamp, u64 arrival, u8 decoded (1 when
// FFmpeg gave 352 stereo frames), 1,408 bytes of interleaved s16le PCM (zeros when not decoded).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

bool read_all(FILE* f, void* p, size_t n) { return std::fread(p, 1, n, f) == n; }

std::vector<uint8_t> from_hex(const char* t) {
    std::vector<uint8_t> out;
    for (size_t i = 0; t[i] && t[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(t + i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    av_log_set_level(AV_LOG_QUIET);
    std::vector<uint8_t> cookie = from_hex(argv[1]);
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 3;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return 4;
    const size_t atom = 12 + cookie.size();
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(atom + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = static_cast<int>(atom);
    const uint8_t head[12] = {0, 0, 0, static_cast<uint8_t>(atom), 'a', 'l', 'a', 'c', 0, 0, 0, 0};
    std::memcpy(ctx->extradata, head, 12);
    if (!cookie.empty()) std::memcpy(ctx->extradata + 12, cookie.data(), cookie.size());
    ctx->thread_count = 1;
    bool open = avcodec_open2(ctx, codec, nullptr) == 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (;;) {
        uint8_t hdr[18];
        if (!read_all(stdin, hdr, sizeof hdr)) break;
        uint32_t len;
        std::memcpy(&len, hdr, 4);
        if (len > (1u << 20)) break;
        std::vector<uint8_t> data(len);
        if (len && !read_all(stdin, data.data(), len)) break;
        uint8_t rec[1423] = {};
        std::memcpy(rec, hdr + 4, 14);  // sequence, timestamp, arrival
        bool ok = open && av_new_packet(pkt, static_cast<int>(len)) == 0;
        if (ok) {
            std::memcpy(pkt->data, data.data(), len);
            ok = avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
                 frame->nb_samples == 352 && frame->format == AV_SAMPLE_FMT_S16P && frame->ch_layout.nb_channels == 2;
            av_packet_unref(pkt);
        }
        if (ok) {
            rec[14] = 1;
            const int16_t* l = reinterpret_cast<const int16_t*>(frame->data[0]);
            const int16_t* r = reinterpret_cast<const int16_t*>(frame->data[1]);
            for (int i = 0; i < 352; ++i) {
                std::memcpy(rec + 15 + 4 * i, &l[i], 2);
                std::memcpy(rec + 17 + 4 * i, &r[i], 2);
            }
        }
        av_frame_unref(frame);
        if (std::fwrite(rec, 1, sizeof rec, out) != sizeof rec) break;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    std::fclose(out);
    return 0;
}
