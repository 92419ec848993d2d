#include "alac/bridge.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "alac/cookie.h"
#include "common/text.h"

// The library behind this bridge is FFmpeg's libavcodec ("alac" encoder and decoder). What it
// takes to make it behave as the system's packets need:
// - the encoder opens with a frame size of 4096; it is set to 352 after opening, so that every
//   352-frame input is one whole packet;
// - its samples are planar, so packets are de-interleaved going in and interleaved coming out;
// - its 352-frame packets carry the partial-frame flag and a 32-bit sample count: the header is
//   rewritten to the plain form (flag clear, no count), which the cookie's frameLength of 352
//   describes, and which makes its verbatim frames the system's 1,412-byte escape frames;
// - its extradata is a 36-byte atom (size, 'alac', version, then the 24-byte configuration)
//   with frameLength 4096; the cookie is that configuration with frameLength 352, maxRun 255
//   and maxFrameBytes 1,412, and the decoder gets the atom header in front of the cookie;
// - the decoder runs on one thread (frame threads hold the first frame back) and reads packets
//   padded by AV_INPUT_BUFFER_PADDING_SIZE.
namespace {

constexpr int kFrames = 352;
constexpr int kChannels = 2;
constexpr size_t kCookieMax = 4096;
constexpr size_t kAtomHeaderBytes = 12;  // size, 'alac', version and flags
constexpr size_t kCapacityMax = 2147483647;

// Stand-ins for the library's stream descriptions; the encoder context is set up from them.
struct AlacAudioFormat {
    double sample_rate;
    uint32_t format_id;
    uint32_t format_flags;
    uint32_t bytes_per_packet;
    uint32_t frames_per_packet;
    uint32_t bytes_per_frame;
    uint32_t channels_per_frame;
    uint32_t bits_per_channel;
    uint32_t reserved;
};

constexpr AlacAudioFormat kInputFormat = {44100.0, 0x6c70636d, 12, 4, 1, 4, 2, 16, 0};  // lpcm s16 packed
constexpr AlacAudioFormat kOutputFormat = {44100.0, 0x616c6163, 1, 0, 352, 0, 2, 0, 0};  // alac, 16-bit source

AlacBridgeStats g_stats{};
std::atomic<AlacBridgeCookieHook> g_cookie_hook{nullptr};

void count(uint64_t* counter) { std::atomic_ref<uint64_t>(*counter).fetch_add(1); }

void set_reason(char* reason, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_reason(char* reason, size_t size, const char* fmt, ...) {
    if (!reason || !size) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reason, size, fmt, ap);
    va_end(ap);
}

// libavcodec writes its own lines to stderr; the system's stderr carries only its diagnostics.
void quiet_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

struct AppleEncoderBridge {
    AVCodecContext* ctx;
    AVFrame* frame;
    AVPacket* packet;
    AlacAudioFormat input_format;
    AlacAudioFormat output_format;
    int64_t next_pts;
    uint8_t ready;
};

namespace {

void bridge_destroy(AppleEncoderBridge* b) {
    av_packet_free(&b->packet);
    av_frame_free(&b->frame);
    avcodec_free_context(&b->ctx);
    delete b;
}

// The library's cookie: the configuration inside the encoder's extradata atom, describing the
// 352-frame packets this bridge emits. Size 0 when the extradata is not such an atom.
size_t library_cookie(const AppleEncoderBridge* b, uint8_t* out, size_t capacity) {
    const uint8_t* x = b->ctx->extradata;
    size_t n = b->ctx->extradata_size > 0 ? static_cast<size_t>(b->ctx->extradata_size) : 0;
    size_t size = 0;
    if (x && n >= kAtomHeaderBytes + kAlacMagicCookieSize && std::memcmp(x + 4, "alac", 4) == 0) {
        size = kAlacMagicCookieSize;
        std::memcpy(out, x + kAtomHeaderBytes, size);
        put_be32(out + 0, kCookieFrameLength);
        out[10] = static_cast<uint8_t>(kCookieMaxRun >> 8);
        out[11] = static_cast<uint8_t>(kCookieMaxRun);
        put_be32(out + 12, kCookieMaxFrameBytes);
    }
    if (AlacBridgeCookieHook hook = g_cookie_hook.load()) hook(out, &size, capacity);
    return size;
}

// The encoder marks its 352-frame packets as partial and stores the count (bits 23 to 54);
// drop the count and clear the flag. The rest of the frame moves up by exactly four bytes.
void rewrite_partial_header(uint8_t* p, size_t* size) {
    if (*size < 7 || (p[0] >> 5) != 1 || !(p[2] & 0x10)) return;
    uint32_t frames = (uint32_t{p[2]} & 1u) << 31 | uint32_t{p[3]} << 23 | uint32_t{p[4]} << 15 |
                      uint32_t{p[5]} << 7 | uint32_t{p[6]} >> 1;
    if (frames != static_cast<uint32_t>(kFrames)) return;
    p[2] = static_cast<uint8_t>((p[2] & 0xEE) | (p[6] & 0x01));
    std::memmove(p + 3, p + 7, *size - 7);
    *size -= 4;
}

}  // namespace

AppleEncoderBridge* apple_alac_encoder_new(char* reason, size_t reason_size) {
    count(&g_stats.encoder_inits);
    quiet_library_once();
    AppleEncoderBridge* b = new (std::nothrow) AppleEncoderBridge{};
    if (!b) {
        set_reason(reason, reason_size, "ALAC bridge allocation failed");
        return nullptr;
    }
    b->input_format = kInputFormat;
    b->output_format = kOutputFormat;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (!codec) {
        set_reason(reason, reason_size, "ALACEncoder::InitializeEncoder rc=%d", AVERROR_ENCODER_NOT_FOUND);
        bridge_destroy(b);
        return nullptr;
    }
    b->ctx = avcodec_alloc_context3(codec);
    b->frame = av_frame_alloc();
    b->packet = av_packet_alloc();
    if (!b->ctx || !b->frame || !b->packet) {
        set_reason(reason, reason_size, "ALAC bridge allocation failed");
        bridge_destroy(b);
        return nullptr;
    }
    b->ctx->sample_rate = static_cast<int>(b->output_format.sample_rate);
    b->ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&b->ctx->ch_layout, static_cast<int>(b->output_format.channels_per_frame));
    b->ctx->time_base = AVRational{1, b->ctx->sample_rate};
    int rc = avcodec_open2(b->ctx, codec, nullptr);
    if (rc != 0) {
        set_reason(reason, reason_size, "ALACEncoder::InitializeEncoder rc=%d", rc);
        bridge_destroy(b);
        return nullptr;
    }
    b->ctx->frame_size = static_cast<int>(b->output_format.frames_per_packet);
    b->frame->format = AV_SAMPLE_FMT_S16P;
    b->frame->nb_samples = kFrames;
    b->frame->sample_rate = b->ctx->sample_rate;
    rc = av_channel_layout_copy(&b->frame->ch_layout, &b->ctx->ch_layout);
    if (rc == 0) rc = av_frame_get_buffer(b->frame, 0);
    if (rc != 0) {
        set_reason(reason, reason_size, "ALACEncoder::InitializeEncoder rc=%d", rc);
        bridge_destroy(b);
        return nullptr;
    }
    b->ready = 1;
    set_reason(reason, reason_size, "ok");
    return b;
}

void apple_alac_encoder_free(AppleEncoderBridge* handle) {
    if (handle) bridge_destroy(handle);
}

int apple_alac_get_cookie(AppleEncoderBridge* handle, uint8_t* buffer, size_t* size, char* reason,
                          size_t reason_size) {
    count(&g_stats.cookie_calls);
    if (!handle || !handle->ready || !size) {
        set_reason(reason, reason_size, "invalid Apple ALAC encoder/cookie arguments");
        return 0;
    }
    uint8_t cookie[kCookieMax];
    size_t need = library_cookie(handle, cookie, sizeof cookie);
    if (need == 0 || need > kCookieMax) {
        set_reason(reason, reason_size, "Apple ALAC returned invalid cookie size");
        return 0;
    }
    if (!buffer || *size < need) {
        *size = need;
        set_reason(reason, reason_size, "cookie buffer too small");
        return 0;
    }
    std::memcpy(buffer, cookie, need);
    *size = need;
    set_reason(reason, reason_size, "ok");
    return 1;
}

int apple_alac_encode(AppleEncoderBridge* handle, const uint8_t* pcm, uint8_t* out, size_t* capacity,
                      char* reason, size_t reason_size) {
    count(&g_stats.encode_calls);
    if (!handle || !handle->ready || !pcm || !out || !capacity || *capacity == 0) {
        set_reason(reason, reason_size, "invalid Apple ALAC encode arguments");
        return 0;
    }
    if (*capacity > kCapacityMax) {
        set_reason(reason, reason_size, "Apple ALAC output capacity too large");
        return 0;
    }
    auto fail = [&](int rc, long long bytes) {
        char text[256];
        std::snprintf(text, sizeof text, "ALACEncoder::Encode rc=%d bytes=%lld capacity=%zu", rc, bytes, *capacity);
        text[159] = 0;
        set_reason(reason, reason_size, "%s", text);
        return 0;
    };
    int rc = av_frame_make_writable(handle->frame);
    if (rc != 0) return fail(rc, 0);
    int16_t* left = reinterpret_cast<int16_t*>(handle->frame->data[0]);
    int16_t* right = reinterpret_cast<int16_t*>(handle->frame->data[1]);
    for (int i = 0; i < kFrames; ++i) {
        // Little-endian interleaved bytes, read without assuming their alignment.
        left[i] = static_cast<int16_t>(pcm[4 * i] | (pcm[4 * i + 1] << 8));
        right[i] = static_cast<int16_t>(pcm[4 * i + 2] | (pcm[4 * i + 3] << 8));
    }
    handle->frame->nb_samples = kFrames;
    handle->frame->pts = handle->next_pts;
    handle->next_pts += kFrames;
    rc = avcodec_send_frame(handle->ctx, handle->frame);
    if (rc == 0) rc = avcodec_receive_packet(handle->ctx, handle->packet);
    if (rc != 0) return fail(rc, 0);
    size_t bytes = handle->packet->size > 0 ? static_cast<size_t>(handle->packet->size) : 0;
    rewrite_partial_header(handle->packet->data, &bytes);
    // Checked before anything is copied: the caller's buffer and the cookie's maxFrameBytes.
    if (bytes == 0 || bytes > *capacity || bytes > kCookieMaxFrameBytes) {
        av_packet_unref(handle->packet);
        return fail(0, static_cast<long long>(bytes));
    }
    std::memcpy(out, handle->packet->data, bytes);
    av_packet_unref(handle->packet);
    *capacity = bytes;
    set_reason(reason, reason_size, "ok");
    return 1;
}

// One library decoder, opened for one cookie and kept for the checks that follow. ALAC keeps no
// state from one packet to the next, and the decoder is flushed before every packet, so a kept
// decoder decodes each packet exactly as a fresh one would; opening one costs more than the
// decoding itself.
struct AppleDecoderBridge {
    AVCodecContext* ctx;
    AVPacket* packet;
    AVFrame* frame;
    size_t cookie_size;
    uint8_t cookie[kCookieMax];
};

namespace {

void decoder_destroy(AppleDecoderBridge* d) {
    if (!d) return;
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->ctx);
    delete d;
}

// A decoder for this cookie: the one in the slot when it was opened with the same bytes,
// otherwise a new one (the old one is released). Null when the library refuses the cookie.
AppleDecoderBridge* decoder_for(AppleDecoderBridge** slot, const uint8_t* cookie, size_t cookie_size) {
    AppleDecoderBridge* d = *slot;
    if (d && d->cookie_size == cookie_size && std::memcmp(d->cookie, cookie, cookie_size) == 0) {
        avcodec_flush_buffers(d->ctx);
        return d;
    }
    decoder_destroy(d);
    *slot = nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    if (!codec || cookie_size > kCookieMax) return nullptr;
    d = new (std::nothrow) AppleDecoderBridge{};
    if (!d) return nullptr;
    size_t atom = kAtomHeaderBytes + cookie_size;
    d->ctx = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->ctx && d->packet && d->frame) {
        d->ctx->extradata = static_cast<uint8_t*>(av_mallocz(atom + AV_INPUT_BUFFER_PADDING_SIZE));
    }
    if (!d->ctx || !d->packet || !d->frame || !d->ctx->extradata) {
        decoder_destroy(d);
        return nullptr;
    }
    d->ctx->extradata_size = static_cast<int>(atom);
    put_be32(d->ctx->extradata, static_cast<uint32_t>(atom));
    std::memcpy(d->ctx->extradata + 4, "alac", 4);
    std::memcpy(d->ctx->extradata + kAtomHeaderBytes, cookie, cookie_size);
    d->ctx->thread_count = 1;
    if (avcodec_open2(d->ctx, codec, nullptr) != 0) {
        decoder_destroy(d);
        return nullptr;
    }
    std::memcpy(d->cookie, cookie, cookie_size);
    d->cookie_size = cookie_size;
    *slot = d;
    return d;
}

// The packet as the library reads it, with AV_INPUT_BUFFER_PADDING_SIZE zero bytes after it.
// The buffer is the decoder's own from packet to packet: the library takes a reference while
// it decodes and drops it when the packet is used up, so by the next packet the buffer is
// unshared again and is refilled in place. A larger packet, or one the library still holds,
// gets a new buffer.
bool load_packet(AppleDecoderBridge* d, const uint8_t* packet, size_t packet_size) {
    if (packet_size > kCapacityMax - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    AVPacket* p = d->packet;
    size_t need = packet_size + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!p->buf || !av_buffer_is_writable(p->buf) || p->buf->size < need) {
        av_packet_unref(p);
        if (av_new_packet(p, static_cast<int>(packet_size)) != 0) return false;
    } else {
        p->data = p->buf->data;
        p->size = static_cast<int>(packet_size);
        std::memset(p->data + packet_size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    }
    std::memcpy(p->data, packet, packet_size);
    return true;
}

// Decodes one packet into the decoder's frame; false when the library rejects it or it is not
// exactly one 352-frame stereo s16 packet. The caller unreferences the frame.
bool decode_packet(AppleDecoderBridge* d, const uint8_t* packet, size_t packet_size) {
    return load_packet(d, packet, packet_size) && avcodec_send_packet(d->ctx, d->packet) == 0 &&
           avcodec_receive_frame(d->ctx, d->frame) == 0 && d->frame->nb_samples == kFrames &&
           d->frame->ch_layout.nb_channels == kChannels && d->frame->format == AV_SAMPLE_FMT_S16P;
}

// The decoded planar samples against the expected interleaved little-endian bytes, in place.
bool decoded_equals(const AVFrame* f, const uint8_t* expected) {
    const int16_t* l = reinterpret_cast<const int16_t*>(f->data[0]);
    const int16_t* r = reinterpret_cast<const int16_t*>(f->data[1]);
    uint32_t differ = 0;
    for (int i = 0; i < kFrames; ++i) {
        const uint8_t* e = expected + 4 * i;  // left, then right, each little-endian
        uint32_t want = uint32_t{e[0]} | uint32_t{e[1]} << 8 | uint32_t{e[2]} << 16 | uint32_t{e[3]} << 24;
        uint32_t got = uint32_t{static_cast<uint16_t>(l[i])} | uint32_t{static_cast<uint16_t>(r[i])} << 16;
        differ |= got ^ want;
    }
    return differ == 0;
}

void interleave_decoded(const AVFrame* f, uint8_t* decoded) {
    const int16_t* l = reinterpret_cast<const int16_t*>(f->data[0]);
    const int16_t* r = reinterpret_cast<const int16_t*>(f->data[1]);
    for (int i = 0; i < kFrames; ++i) {
        uint16_t a = static_cast<uint16_t>(l[i]), b = static_cast<uint16_t>(r[i]);
        decoded[4 * i] = static_cast<uint8_t>(a);
        decoded[4 * i + 1] = static_cast<uint8_t>(a >> 8);
        decoded[4 * i + 2] = static_cast<uint8_t>(b);
        decoded[4 * i + 3] = static_cast<uint8_t>(b >> 8);
    }
}

}  // namespace

int apple_alac_decoder_check(AppleDecoderBridge** slot, const uint8_t* cookie, size_t cookie_size,
                             const uint8_t* packet, size_t packet_size, const uint8_t* expected_pcm, char* reason,
                             size_t reason_size) {
    count(&g_stats.oracle_runs);
    auto fail = [&](const char* text) {
        if (reason && reason_size) text_copy_field(reason, reason_size, text);
        count(&g_stats.oracle_failures);
        return 0;
    };
    if (!slot || !cookie || !cookie_size || !packet || !packet_size || !expected_pcm)
        return fail("decoder oracle input missing");
    quiet_library_once();
    AppleDecoderBridge* d = decoder_for(slot, cookie, cookie_size);
    if (!d) return fail("ALACDecoder::Init failed");
    bool decoded = decode_packet(d, packet, packet_size);
    bool same = decoded && decoded_equals(d->frame, expected_pcm);
    av_frame_unref(d->frame);
    if (!decoded) return fail("ALACDecoder rejected packet");
    if (!same) return fail("ALACDecoder PCM mismatch");
    if (reason && reason_size) text_copy_field(reason, reason_size, "Apple decoder oracle byte-exact");
    count(&g_stats.oracle_passes);
    return 1;
}

int apple_alac_decode(AppleDecoderBridge** slot, const uint8_t* cookie, size_t cookie_size, const uint8_t* packet,
                      size_t packet_size, uint8_t* decoded_pcm) {
    if (!slot || !cookie || !cookie_size || !packet || !packet_size || !decoded_pcm) return 0;
    quiet_library_once();
    AppleDecoderBridge* d = decoder_for(slot, cookie, cookie_size);
    if (!d) return 0;
    bool decoded = decode_packet(d, packet, packet_size);
    if (decoded) interleave_decoded(d->frame, decoded_pcm);
    av_frame_unref(d->frame);
    return decoded ? 1 : 0;
}

void apple_alac_decoder_free(AppleDecoderBridge* handle) { decoder_destroy(handle); }

int apple_alac_decoder_oracle(const uint8_t* cookie, size_t cookie_size, const uint8_t* packet,
                              size_t packet_size, const uint8_t* expected_pcm, char* reason,
                              size_t reason_size) {
    AppleDecoderBridge* once = nullptr;
    int rc = apple_alac_decoder_check(&once, cookie, cookie_size, packet, packet_size, expected_pcm, reason,
                                      reason_size);
    decoder_destroy(once);
    return rc;
}

void alac_bridge_stats_snapshot(AlacBridgeStats* out) {
    if (!out) return;
    out->encoder_inits = std::atomic_ref<uint64_t>(g_stats.encoder_inits).load(std::memory_order_relaxed);
    out->cookie_calls = std::atomic_ref<uint64_t>(g_stats.cookie_calls).load(std::memory_order_relaxed);
    out->encode_calls = std::atomic_ref<uint64_t>(g_stats.encode_calls).load(std::memory_order_relaxed);
    out->oracle_runs = std::atomic_ref<uint64_t>(g_stats.oracle_runs).load(std::memory_order_relaxed);
    out->oracle_passes = std::atomic_ref<uint64_t>(g_stats.oracle_passes).load(std::memory_order_relaxed);
    out->oracle_failures = std::atomic_ref<uint64_t>(g_stats.oracle_failures).load(std::memory_order_relaxed);
}

void alac_bridge_stats_reset() {
    for (uint64_t* c : {&g_stats.encoder_inits, &g_stats.cookie_calls, &g_stats.encode_calls, &g_stats.oracle_runs,
                        &g_stats.oracle_passes, &g_stats.oracle_failures})
        std::atomic_ref<uint64_t>(*c).store(0, std::memory_order_relaxed);
}

void alac_bridge_set_cookie_hook(AlacBridgeCookieHook hook) { g_cookie_hook.store(hook); }
