// libFuzzer target: the own coder's internal check and its Golomb reader, on bytes that claim to
// be an own frame (as a corrupted or cut frame would), against the bit-by-bit reader of the
// tests; and the own coder on any packet of samples, against the bit-by-bit coder.
// Input: one selector byte, then the bytes.
#include <cstring>
#include <string>
#include <vector>

#include "../alac/ag0_reference.h"
#include "alac/ag0.h"
#include "alac/own_frame.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kSamples = 704;

void check_frame(const uint8_t* data, size_t size, uint8_t selector) {
    // Against silence, and against samples taken from the input itself.
    int16_t pcm[kSamples] = {};
    if (selector & 1) {
        size_t n = size < sizeof pcm ? size : sizeof pcm;
        std::memcpy(pcm, data, n);
    }
    std::vector<uint8_t> frame(data, data + size);  // exactly these bytes, for the sanitizers
    const uint8_t* p = frame.empty() ? nullptr : frame.data();
    char reason[256];
    bool pass = qvown_oracle_check(p, frame.size(), pcm, reason, sizeof reason);
    std::string want = ag0_reference::oracle(p, frame.size(), pcm);
    check(want == reason);
    check(pass == (want == "qvOWN AG0 internal oracle byte-exact"));

    // The channel reader alone, from any bit of the first byte, at a few escape widths.
    static const uint32_t kWidths[4] = {17, 16, 32, 24};
    uint32_t width = kWidths[(selector >> 1) & 3];
    uint64_t start = (selector >> 3) & 7;
    ag0_reference::Reader ref{p, static_cast<int64_t>(frame.size())};
    ref.bit_pos = start;
    BitReader r = bitreader_make(p, static_cast<int64_t>(frame.size()));
    r.bit_pos = start;
    int32_t want_out[352], got_out[352];
    std::memset(want_out, 0x5A, sizeof want_out);
    std::memset(got_out, 0x5A, sizeof got_out);
    check(ag0_decode_residuals(&r, got_out, 352, width) == ag0_reference::decode(&ref, want_out, 352, width));
    check(r.bit_pos == ref.bit_pos && r.ok == ref.ok);
    check(std::memcmp(got_out, want_out, sizeof got_out) == 0);
}

void check_packet(const uint8_t* data, size_t size) {
    int16_t pcm[kSamples] = {};
    std::memcpy(pcm, data, size < sizeof pcm ? size : sizeof pcm);
    OwnFrameResult result{};
    check(qvown_ag0_encode(pcm, &result));
    check(std::vector<uint8_t>(result.frame.data, result.frame.data + result.frame.len) ==
          ag0_reference::own_frame(pcm));
    check((result.sendable != 0) == (result.frame.len <= 1412));
    char reason[256];
    check(qvown_oracle_check(result.frame.data, result.frame.len, pcm, reason, sizeof reason));
    bytebuf_free(&result.frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t selector = data[0];
    if (selector & 0x80)
        check_packet(data + 1, size - 1);
    else
        check_frame(data + 1, size - 1, selector);
    return 0;
}
