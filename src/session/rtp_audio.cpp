// One ring packet to one encrypted RTP audio packet: channel, gain, ALAC, cipher, send, history.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "alac/audit.h"
#include "common/log.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/udp.h"
#include "session/frame_cipher.h"
#include "session/rtp.h"

void rtp_select_channel(int16_t* pcm, int channel) {
    if (channel < 0) return;
    for (int f = 0; f < kSamplesPerPacket; f += 2) {
        int left = pcm[f], right = pcm[f + 1];
        int v = 0;
        if (channel == 0) v = left;
        else if (channel == 1) v = right;
        else if (channel == 2) v = (left + right) / 2;
        pcm[f] = pcm[f + 1] = static_cast<int16_t>(v);
    }
}

void rtp_apply_gain(int16_t* pcm, double gain_db) {
    if (gain_db == 0.0) return;  // a factor of exactly 1: every sample stays as it is
    double factor = gain_db <= kMuteGainDb ? 0.0 : std::pow(10.0, gain_db / 20.0);
    for (int i = 0; i < kSamplesPerPacket; ++i) {
        // nearbyint rounds in the default mode: to nearest, halves to even.
        double v = std::nearbyint(static_cast<double>(pcm[i]) * factor);
        if (v > 32767.0) v = 32767.0;
        if (v < -32768.0) v = -32768.0;
        pcm[i] = static_cast<int16_t>(v);
    }
}

double rtp_gain_db_from_block(int64_t mdb) {
    if (mdb < kGainBlockMinMdb) mdb = kGainBlockMinMdb;
    if (mdb > kGainBlockMaxMdb) mdb = kGainBlockMaxMdb;
    return static_cast<double>(mdb) / 1000.0;
}

namespace {

// The send path keeps one cipher context across packets, keyed once per stream key: setting one
// up, or keying it, costs more than sealing a packet. Only the nonce changes per packet.
struct AudioSealer {
    EVP_CIPHER_CTX* ctx = nullptr;
    uint8_t key[32] = {};
    bool keyed = false;
    void forget() {
        OPENSSL_cleanse(key, sizeof key);
        keyed = false;
        EVP_CIPHER_CTX_free(ctx);  // it holds the key schedule
        ctx = nullptr;
    }
    ~AudioSealer() { forget(); }
};

thread_local AudioSealer t_sealer;

bool seal_audio(const uint8_t key[32], const uint8_t nonce[12], const uint8_t aad[8], const uint8_t* plain,
                size_t len, uint8_t* out, uint8_t tag[kFrameTagLen]) {
    AudioSealer& sealer = t_sealer;
    if (!sealer.ctx) {
        sealer.ctx = EVP_CIPHER_CTX_new();
        if (!sealer.ctx || EVP_EncryptInit_ex(sealer.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(sealer.ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) {
            sealer.forget();
            return false;
        }
    }
    if (!sealer.keyed || CRYPTO_memcmp(sealer.key, key, sizeof sealer.key) != 0) {
        sealer.keyed = false;
        if (EVP_EncryptInit_ex(sealer.ctx, nullptr, nullptr, key, nullptr) != 1) return false;
        std::memcpy(sealer.key, key, sizeof sealer.key);
        sealer.keyed = true;
    }
    int n = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(sealer.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_EncryptUpdate(sealer.ctx, nullptr, &n, aad, 8) == 1;
    n = 0;
    if (ok && len > 0) ok = EVP_EncryptUpdate(sealer.ctx, out, &n, plain, static_cast<int>(len)) == 1;
    if (ok) ok = EVP_EncryptFinal_ex(sealer.ctx, out + n, &fin) == 1;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(sealer.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTagLen), tag) == 1;
    return ok && static_cast<size_t>(n + fin) == len;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void rtp_audio_forget_key() { t_sealer.forget(); }

bool rtp_audio_encrypt(RtpSenderState* sender, const ByteBuffer* alac, ByteBuffer* out) {
    if (alac->len > 2147483647ull) return false;
    const size_t n = static_cast<size_t>(alac->len);
    uint8_t header[kRtpHeaderLen] = {0x80, 0x60, static_cast<uint8_t>(sender->seq >> 8),
                                     static_cast<uint8_t>(sender->seq)};
    put_be32(header + 4, sender->timestamp);
    put_be32(header + 8, sender->ssrc);
    uint8_t nonce[12] = {};
    nonce[4] = static_cast<uint8_t>(sender->seq);
    nonce[5] = static_cast<uint8_t>(sender->seq >> 8);
    // An odd cut of the output is never left behind: it is rebuilt whole or emptied.
    if (!bytebuf_resize(out, kRtpAudioOverhead + n)) return false;
    std::memcpy(out->data, header, sizeof header);
    uint8_t tag[kFrameTagLen];
    // A spare byte stands in for an empty packet's data so the cipher never sees a null pointer.
    uint8_t spare = 0;
    if (!seal_audio(sender->key, nonce, header + 4, n ? alac->data : &spare, n, out->data + kRtpHeaderLen, tag)) {
        out->len = 0;
        return false;
    }
    std::memcpy(out->data + kRtpHeaderLen + n, tag, sizeof tag);
    std::memcpy(out->data + kRtpHeaderLen + n + kFrameTagLen, nonce + 4, 8);
    sender->seq = static_cast<uint16_t>(sender->seq + 1);
    if (sender->seq == 0) ++sender->seq_wraps;
    sender->timestamp += kFramesPerPacket;
    return true;
}

void rtx_history_clear(ReceiverSession* s) {
    if (!s->history.lock_created) return;
    std::lock_guard<std::mutex> g(*s->history.lock);
    for (RtxHistoryEntry& e : s->history.entries) {
        e.valid = 0;
        e.packet.len = 0;
    }
}

bool udp_bind_ephemeral(int* slot, uint32_t family, uint16_t port, uint16_t* bound) {
    if (*slot >= 0) udp_close(*slot);
    *slot = -1;
    int fd = udp_open(family == kFamilyIpv4 ? kSockFamilyIpv4 : kSockFamilyIpv6, nullptr);
    if (fd < 0) return false;
    *slot = fd;
    // No port sharing: on this system a shared option would let a second socket be given the
    // same ephemeral port and take part of this one's datagrams.
    SockAddress local{};
    local.family = family == kFamilyIpv4 ? kSockFamilyIpv4 : kSockFamilyIpv6;
    local.port = port;
    if (!udp_bind(fd, &local, nullptr)) return false;
    return udp_local_port(fd, bound);
}

namespace {

bool endpoint_address(const ReceiverAddress* a, uint16_t port, SockAddress* to) {
    if (a->family != kFamilyIpv4 && a->family != kFamilyIpv6) return false;
    uint32_t fam = a->family == kFamilyIpv4 ? kSockFamilyIpv4 : kSockFamilyIpv6;
    if (!sockaddr_parse(fam, a->text, to)) return false;
    to->port = port;
    if (fam == kSockFamilyIpv6) to->scope_id = a->scope_id;
    return true;
}

}  // namespace

long udp_send_to_endpoint(int sock, const ReceiverAddress* a, uint16_t port, const void* data, size_t len,
                          int* err) {
    SockAddress to{};
    if (!endpoint_address(a, port, &to)) return -1;
    return udp_send_to(sock, data, len, &to, err);
}

bool udp_connect_endpoint(int sock, const ReceiverAddress* a, uint16_t port, int* err) {
    SockAddress to{};
    if (!endpoint_address(a, port, &to)) {
        if (err) *err = EAFNOSUPPORT;
        return false;
    }
    return udp_connect(sock, &to, err);
}

bool rtp_from_receiver(const ReceiverAddress* endpoint, const SockAddress* from) {
    if (endpoint->family != kFamilyIpv4 && endpoint->family != kFamilyIpv6) return false;
    uint32_t fam = endpoint->family == kFamilyIpv4 ? kSockFamilyIpv4 : kSockFamilyIpv6;
    SockAddress want{};
    if (!sockaddr_parse(fam, endpoint->text, &want) || from->family != fam) return false;
    size_t n = fam == kSockFamilyIpv4 ? 4 : 16;
    if (std::memcmp(want.bytes, from->bytes, n) != 0) return false;
    // A link-local address names a host only together with its interface.
    if (fam == kSockFamilyIpv6 && sockaddr_is_ipv6_link_local(&want) && endpoint->scope_id != 0 &&
        from->scope_id != 0 && endpoint->scope_id != from->scope_id)
        return false;
    return true;
}

static void raise_max(int64_t* field, int64_t v) {
    int64_t cur = atomic_load64(field);
    while (v > cur) {
        int64_t seen = atomic_cas64(field, cur, v);
        if (seen == cur) break;
        cur = seen;
    }
}

bool rtp_prepare_audio_packet(ReceiverSession* s, const uint8_t* pcm, int channel, double gain_db,
                              PreparedAudio* out) {
    if (!atomic_load32(&s->session_ready) || !s->sender.ready) return false;
    int16_t frames[kSamplesPerPacket];
    std::memcpy(frames, pcm, sizeof frames);  // the ring is little-endian, as this machine
    rtp_select_channel(frames, channel);
    rtp_apply_gain(frames, gain_db);

    // Both buffers live as long as the session: steady streaming allocates nothing.
    ByteBuffer& alac = s->au_scratch;
    if (!alac_encode_packet(&s->alac, frames, &alac)) return false;
    out->seq = s->sender.seq;
    out->timestamp = s->sender.timestamp;
    out->au_len = static_cast<size_t>(alac.len);
    return rtp_audio_encrypt(&s->sender, &alac, &s->wire_scratch);
}

bool rtp_transmit_audio_packet(ReceiverSession* s, const PreparedAudio* prepared) {
    // The session is asked again at the send: it may have stopped being ready during the wait.
    if (!atomic_load32(&s->session_ready) || !s->sender.ready) return false;
    ByteBuffer& packet = s->wire_scratch;
    const uint16_t seq = prepared->seq;
    const uint32_t ts = prepared->timestamp;
    const size_t au_len = prepared->au_len;
    atomic_exchange64(&s->next_rtp_seq, s->sender.seq);

    // The audio socket is bound by the set-up, before the session can be ready.
    PairSharedBlock* b = session_block(s);
    bool timed = b && seq % 64 == 0;
    uint64_t t0 = timed ? now_us() : 0;
    // Connected once, the data socket sends without resolving the address for every packet;
    // where it cannot be connected, each packet names its destination as before.
    if (!s->data_connected) {
        SockAddress to{};
        s->data_connected = endpoint_address(&s->endpoint, s->data_port, &to) &&
                            udp_connect(s->data_socket, &to, nullptr);
    }
    int err = 0;
    long sent = s->data_connected ? udp_send(s->data_socket, packet.data, static_cast<size_t>(packet.len), &err)
                                  : udp_send_to_endpoint(s->data_socket, &s->endpoint, s->data_port, packet.data,
                                                         static_cast<size_t>(packet.len), &err);
    bool whole = sent == static_cast<long>(packet.len);
    if (b) {
        int r = s->role;
        atomic_add64(&b->pt96_sent[r], 1);
        if (timed) {
            int64_t took = static_cast<int64_t>(now_us() - t0);
            atomic_add64(&b->pt96_timed_count[r], 1);
            atomic_add64(&b->pt96_timed_sum_us[r], took);
            raise_max(&b->pt96_timed_max_us[r], took);
            if (took > 1000) atomic_add64(&b->pt96_over_1ms[r], 1);
            if (took > 5000) atomic_add64(&b->pt96_over_5ms[r], 1);
        }
        if (!whole) {
            atomic_add64(&b->pt96_fail[r], 1);
            atomic_exchange64(&b->pt96_last_wsa[r], sent < 0 ? err : 0);
        }
    }
    if (!whole) return false;

    {
        std::lock_guard<std::mutex> g(*s->history.lock);
        RtxHistoryEntry& e = s->history.entries[seq % kRtxHistoryEntries];
        e.valid = 0;
        e.packet.len = 0;
        if (packet.len > 0) {
            if (!bytebuf_reserve(&e.packet, packet.len)) {
                log_line("RTP replay cache allocation failed seq=%u; forcing serialized recovery", seq);
                return false;
            }
            std::memcpy(e.packet.data, packet.data, static_cast<size_t>(packet.len));
            e.packet.len = packet.len;
        }
        e.timestamp = ts;
        e.seq = seq;
        e.valid = 1;
    }
    int64_t count = atomic_add64(&s->packets_sent, 1);
    return alac_snk_tx_audit(&s->alac, s->receiver.display_name, au_len, static_cast<size_t>(packet.len),
                             static_cast<uint64_t>(count));
}
