// The file of decoded packets the test receiver keeps (written by the ALAC decode helper):
// records of 1,423 bytes, each seq (2), RTP timestamp (4), arrival time (8, CLOCK_MONOTONIC
// nanoseconds), decoded flag (1) and 352 stereo frames of PCM (1,408), in host byte order.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct DecodedPacket {
    uint16_t seq;
    uint32_t ts;
    uint64_t arrival_ns;  // CLOCK_MONOTONIC, the worker's counter clock
    bool decoded;
    int16_t pcm[704];
};

inline std::vector<DecodedPacket> read_decoded_pcm(const std::string& path) {
    std::vector<DecodedPacket> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t rec[1423];
    while (std::fread(rec, 1, sizeof rec, f) == sizeof rec) {
        DecodedPacket p{};
        std::memcpy(&p.seq, rec, 2);
        std::memcpy(&p.ts, rec + 2, 4);
        std::memcpy(&p.arrival_ns, rec + 6, 8);
        p.decoded = rec[14] != 0;
        std::memcpy(p.pcm, rec + 15, sizeof p.pcm);
        out.push_back(p);
    }
    std::fclose(f);
    return out;
}
