// libFuzzer target: any bytes as a TLV8 body. What the parser joins, written again item by
// item, must parse to the same joined values.
#include <cstring>

#include "fuzz_support.h"
#include "session/tlv8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tlv8Parsed first{}, again{};
    tlv8_parse(data, size, &first);
    ByteBuffer out{};
    uint64_t total = 0;
    for (int t = 0; t < 256; ++t) {
        total += first.items[t].len;
        if (first.items[t].len == 0) continue;
        check(tlv8_append(&out, static_cast<uint8_t>(t), first.items[t].data, static_cast<size_t>(first.items[t].len)));
    }
    check(total <= size);
    tlv8_parse(out.data, static_cast<size_t>(out.len), &again);
    for (int t = 0; t < 256; ++t) {
        check(again.items[t].len == first.items[t].len);
        check(first.items[t].len == 0 ||
              std::memcmp(again.items[t].data, first.items[t].data, static_cast<size_t>(first.items[t].len)) == 0);
    }
    bytebuf_free(&out);
    tlv8_free(&first);
    tlv8_free(&again);
    return 0;
}
