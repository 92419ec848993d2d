// Builds DNS responses byte by byte for the parser's tests: plain names, or any raw bytes
// a hostile peer might send.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Holds already encoded questions and records and joins them into one message in bytes(), so a
// test can spoil a single part and keep the rest whole. The static functions return encoded
// pieces; the non-static ones below them append one answer and return the packet, so calls can be
// chained.
struct DnsPacket {
    uint16_t id = 0;
    uint16_t flags = 0x8400;  // a response, authoritative
    std::vector<std::vector<uint8_t>> questions;
    std::vector<std::vector<uint8_t>> answers;
    std::vector<std::vector<uint8_t>> additionals;

    // Puts a length byte before each piece between dots and a zero byte at the end: "end.local"
    // becomes 3 "end" 5 "local" 0, 11 bytes. A trailing dot adds nothing, and an empty string
    // gives the zero byte alone.
    static std::vector<uint8_t> name(const std::string& dotted) {
        std::vector<uint8_t> out;
        size_t start = 0;
        while (start < dotted.size()) {
            size_t end = dotted.find('.', start);
            if (end == std::string::npos) end = dotted.size();
            out.push_back(static_cast<uint8_t>(end - start));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(end));
            start = end + 1;
        }
        out.push_back(0);
        return out;
    }
    // One label that may hold dots or any other byte.
    static std::vector<uint8_t> labels(const std::vector<std::string>& parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) {
            out.push_back(static_cast<uint8_t>(p.size()));
            out.insert(out.end(), p.begin(), p.end());
        }
        out.push_back(0);
        return out;
    }
    // High byte first, as DNS has it: 7000 (0x1B58) goes out as 1B 58.
    static void be16(std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x));
    }
    static std::vector<uint8_t> record(const std::vector<uint8_t>& owner, uint16_t type, uint16_t rclass,
                                       const std::vector<uint8_t>& rdata, int rdlength = -1) {
        std::vector<uint8_t> r = owner;
        be16(r, type);
        be16(r, rclass);
        // The TTL, 0x1194 or 4500 seconds.
        r.insert(r.end(), {0, 0, 0x11, 0x94});
        // A negative rdlength writes the true size of rdata; any other value is written as given
        // and may disagree with the bytes that follow.
        be16(r, static_cast<uint16_t>(rdlength < 0 ? rdata.size() : static_cast<size_t>(rdlength)));
        r.insert(r.end(), rdata.begin(), rdata.end());
        return r;
    }
    static std::vector<uint8_t> srv_rdata(uint16_t port, const std::string& target) {
        // Priority and weight, both zero, so the port takes bytes 4 and 5 and the target name
        // starts at byte 6.
        std::vector<uint8_t> r = {0, 0, 0, 0};
        be16(r, port);
        auto n = name(target);
        r.insert(r.end(), n.begin(), n.end());
        return r;
    }
    // An empty list gives empty RDATA, while one empty string gives a single zero byte.
    static std::vector<uint8_t> txt_rdata(const std::vector<std::string>& strings) {
        std::vector<uint8_t> r;
        for (const auto& s : strings) {
            r.push_back(static_cast<uint8_t>(s.size()));
            r.insert(r.end(), s.begin(), s.end());
        }
        return r;
    }

    DnsPacket& ptr(const std::string& owner, const std::string& target, uint16_t rclass = 1) {
        answers.push_back(record(name(owner), 12, rclass, name(target)));
        return *this;
    }
    DnsPacket& srv(const std::string& owner, uint16_t port, const std::string& target) {
        // Type 33 is SRV; 0x8001 is class IN with the mDNS cache-flush bit on top.
        answers.push_back(record(name(owner), 33, 0x8001, srv_rdata(port, target)));
        return *this;
    }
    DnsPacket& txt(const std::string& owner, const std::vector<std::string>& strings) {
        answers.push_back(record(name(owner), 16, 0x8001, txt_rdata(strings)));
        return *this;
    }
    DnsPacket& a(const std::string& owner, std::vector<uint8_t> addr) {
        answers.push_back(record(name(owner), 1, 0x8001, addr));
        return *this;
    }
    DnsPacket& aaaa(const std::string& owner, std::vector<uint8_t> addr) {
        answers.push_back(record(name(owner), 28, 0x8001, addr));
        return *this;
    }
    // Counts as one answer in the header, whatever bytes it holds.
    DnsPacket& raw(std::vector<uint8_t> rec) {
        answers.push_back(std::move(rec));
        return *this;
    }

    // The counts come from the vector sizes, which puts ANCOUNT in bytes 6 and 7. A question must
    // already end with its type and class, since nothing is added here.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        be16(out, id);
        be16(out, flags);
        be16(out, static_cast<uint16_t>(questions.size()));
        be16(out, static_cast<uint16_t>(answers.size()));
        be16(out, 0);
        be16(out, static_cast<uint16_t>(additionals.size()));
        for (const auto& q : questions) out.insert(out.end(), q.begin(), q.end());
        for (const auto& r : answers) out.insert(out.end(), r.begin(), r.end());
        for (const auto& r : additionals) out.insert(out.end(), r.begin(), r.end());
        return out;
    }
};

// Eight groups make the 16 bytes of an AAAA record; the number of groups is not checked.
inline std::vector<uint8_t> ipv6_bytes(std::initializer_list<uint16_t> groups) {
    std::vector<uint8_t> out;
    for (uint16_t g : groups) {
        out.push_back(static_cast<uint8_t>(g >> 8));
        out.push_back(static_cast<uint8_t>(g));
    }
    return out;
}
