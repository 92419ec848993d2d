// The whole scan against the project's own responder, for the answers avahi-daemon will not
// give: unicast only, late, hostile, or from off the link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/mdns_scan.h"
#include "netns_lab.h"
#include "support/log_capture.h"
#include "platform/netif.h"
#include "platform/udp.h"

namespace {

const std::string kResponder = std::string(QUORVEL_TESTS_DIR) + "/discovery/mdns_responder.py";

std::string jq(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

std::string json_list(const std::vector<std::string>& v) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i) o += (i ? "," : "") + jq(v[i]);
    return o + "]";
}

struct Instance {
    std::string service = "_airplay._tcp.local";
    std::string instance = "Kitchen._airplay._tcp.local";
    std::string host = "kitchen.local";
    int port = 7000;
    std::vector<std::string> txt = {"deviceid=11:22:33:44:55:66", "model=AudioAccessory5,1"};
    std::vector<std::string> a = {lab::NetnsLab::kB4};
    std::vector<std::string> aaaa = {lab::NetnsLab::kBLinkLocal};

    std::string json() const {
        return "{\"service\":" + jq(service) + ",\"instance\":" + jq(instance) + ",\"host\":" + jq(host) +
               ",\"port\":" + std::to_string(port) + ",\"txt\":" + json_list(txt) + ",\"a\":" + json_list(a) +
               ",\"aaaa\":" + json_list(aaaa) + "}";
    }
};

struct Behaviour {
    bool ipv4 = true;
    bool ipv6 = true;
    std::string mode = "multicast";
    std::string answer = "asked";
    int delay_ms = 0;
    std::string source4;
    std::vector<std::string> hostile;
    int flood = 0;
};

// A lab with the responder running in namespace b and the test thread in namespace a.
class ResponderLab {
public:
    bool start(const lab::Options& o, const Behaviour& b, const std::vector<Instance>& instances, std::string* why,
               const std::vector<std::vector<std::string>>& routes_in_a = {}) {
        if (!lab_.up(o, why)) return false;
        for (const auto& r : routes_in_a) {
            std::vector<std::string> argv = {"ip", "-n", "qvdisc-" + std::to_string(getpid()) + "-a"};
            argv.insert(argv.end(), r.begin(), r.end());
            if (lab::run(argv) != 0) {
                *why = "route in a failed";
                return false;
            }
        }
        log_ = lab_.dir() + "/responder.jsonl";
        std::string ready = lab_.dir() + "/responder.ready";
        std::string inst = "[";
        for (size_t i = 0; i < instances.size(); ++i) inst += (i ? "," : "") + instances[i].json();
        inst += "]";
        std::string cfg = "{\"iface\":" + jq(lab_.if_b()) + ",\"ipv4\":" + (b.ipv4 ? "true" : "false") +
                          ",\"ipv6\":" + (b.ipv6 ? "true" : "false") + ",\"mode\":" + jq(b.mode) +
                          ",\"answer\":" + jq(b.answer) + ",\"delay_ms\":" + std::to_string(b.delay_ms) +
                          (b.source4.empty() ? "" : ",\"source4\":" + jq(b.source4)) +
                          ",\"hostile\":" + json_list(b.hostile) + ",\"flood\":" + std::to_string(b.flood) +
                          ",\"instances\":" + inst + ",\"log\":" + jq(log_) + ",\"ready\":" + jq(ready) + "}";
        std::string path = lab_.dir() + "/responder.json";
        lab::write_file(path, cfg);
        std::string out = lab_.dir() + "/responder.out";
        pid_t pid = lab_.start_in_b({"/usr/bin/python3", kResponder, path}, out);
        if (pid < 0 || !lab::wait_until([&] { return access(ready.c_str(), F_OK) == 0 || !lab_.alive(pid); }, 15) ||
            access(ready.c_str(), F_OK) != 0) {
            *why = "responder did not start:\n" + lab::read_file(out);
            return false;
        }
        return lab_.enter(why);
    }
    std::string responder_log() const { return lab::read_file(log_); }
    std::vector<std::string> responder_lines(const std::string& event) const {
        std::vector<std::string> v;
        std::string all = responder_log();
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(pos, end - pos);
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos) v.push_back(line);
            pos = end + 1;
        }
        return v;
    }
    lab::NetnsLab& lab() { return lab_; }

private:
    lab::NetnsLab lab_;
    std::string log_;
};

struct Scan {
    ReceiverList list{};
    bool ok = false;
    ~Scan() { receiver_list_free(&list); }
    void run() { ok = mdns_scan(3, &list); }
};

bool has_address(const ReceiverRecord& r, uint32_t family, const char* text, uint32_t scope) {
    for (uint64_t i = 0; i < r.address_count; ++i)
        if (r.addresses[i].family == family && std::strcmp(r.addresses[i].text, text) == 0 &&
            r.addresses[i].scope_id == scope)
            return true;
    return false;
}

// With port 5353 held by a program that does not share it, the scan listens on an ephemeral
// port and asks for unicast answers in every question; a responder that only answers by
// unicast is then still found.
TEST(ScanResponder, UnicastOnlyAnswersReachAScanThatCouldNotHave5353) {
    ResponderLab rl;
    std::string why;
    Behaviour b;
    b.mode = "unicast";
    ASSERT_TRUE(rl.start({}, b, {Instance{}}, &why)) << why;
    int block4 = udp_open(kFamilyIpv4, nullptr), block6 = udp_open(kFamilyIpv6, nullptr);
    SockAddress any4{}, any6{};
    any4.family = kFamilyIpv4;
    any4.port = 5353;
    any6.family = kFamilyIpv6;
    any6.port = 5353;
    udp_set_v6only(block6, true);
    ASSERT_TRUE(udp_bind(block4, &any4, nullptr));
    ASSERT_TRUE(udp_bind(block6, &any6, nullptr));

    LogCapture log;
    Scan s;
    s.run();
    udp_close(block4);
    udp_close(block6);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(log.contains("mDNS IPv4 5353 busy wsa=98 -> ephemeral+QU")) << log.text();
    EXPECT_TRUE(log.contains("mDNS IPv6 5353 busy wsa=98 -> ephemeral+QU")) << log.text();
    EXPECT_TRUE(log.contains("bind4=QU bind6=QU")) << log.text();
    ASSERT_EQ(s.list.count, 1u) << log.text() << rl.responder_log();
    const ReceiverRecord& r = s.list.items[0];
    EXPECT_STREQ(r.display_name, "kitchen");
    EXPECT_STREQ(r.device_id, "11:22:33:44:55:66");
    EXPECT_TRUE(has_address(r, kFamilyIpv4, lab::NetnsLab::kB4, 0));
    EXPECT_TRUE(has_address(r, kFamilyIpv6, lab::NetnsLab::kBLinkLocal, netif_index(rl.lab().if_a().c_str())));
    auto queries = rl.responder_lines("query");
    ASSERT_FALSE(queries.empty());
    for (const auto& q : queries) {
        EXPECT_EQ(q.find("false]"), std::string::npos) << "a question without the unicast bit: " << q;
        EXPECT_EQ(q.find("\"port\": 5353"), std::string::npos) << q;
    }
}

// Answers that come after a stage's own wait are still entered: the scan listens through
// every later stage until its deadline.
TEST(ScanResponder, LateAnswersAreStillTaken) {
    ResponderLab rl;
    std::string why;
    Behaviour b;
    b.answer = "all";
    b.delay_ms = 300;
    Instance attic;
    attic.instance = "Attic._airplay._tcp.local";
    attic.host = "attic.local";
    attic.txt = {"deviceid=66:55:44:33:22:11"};
    attic.a = {"10.201.0.3"};
    attic.aaaa.clear();
    ASSERT_TRUE(rl.start({}, b, {Instance{}, attic}, &why)) << why;
    LogCapture log;
    Scan s;
    s.run();
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.list.count, 2u) << log.text();
    // sorted by display name, whatever order the answers came in
    EXPECT_STREQ(s.list.items[0].display_name, "attic");
    EXPECT_EQ(s.list.items[0].address_count, 1u);
    EXPECT_STREQ(s.list.items[1].display_name, "kitchen");
    EXPECT_EQ(s.list.items[1].airplay_port, 7000);
    EXPECT_EQ(s.list.items[1].address_count, 2u);
}

// Garbage around a real answer costs nothing but itself: compression loops, pointers out of
// range, names over 255 characters, TXT data past its record, a datagram larger than the
// link, a flood of TXT owners, and more TXT strings and addresses than a record holds.
TEST(ScanResponder, HostileAnswersAroundAReceiver) {
    ResponderLab rl;
    std::string why;
    Behaviour b;
    b.answer = "all";
    b.hostile = {"loop", "pointer_out_of_range", "overlong_name", "oversized_txt", "txt_string_past_rdata",
                 "big_datagram", "garbage_header"};
    b.flood = 300;
    Instance k;
    for (int i = 0; i < 60; ++i) k.txt.push_back("key" + std::to_string(i) + "=v" + std::to_string(i));
    k.a.clear();
    for (int i = 0; i < 20; ++i) k.a.push_back("10.201.0." + std::to_string(100 + i));
    k.aaaa.clear();
    ASSERT_TRUE(rl.start({}, b, {k}, &why)) << why;
    LogCapture log;
    Scan s;
    s.run();
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.list.count, 1u) << log.text();
    const ReceiverRecord& r = s.list.items[0];
    EXPECT_STREQ(r.display_name, "kitchen");
    EXPECT_STREQ(r.device_id, "11:22:33:44:55:66");
    EXPECT_EQ(r.txt_count, 48u);
    EXPECT_STREQ(r.txt[47].value, "v45");  // the 49th string and after are dropped
    EXPECT_EQ(r.address_count, 16u);
    EXPECT_TRUE(has_address(r, kFamilyIpv4, "10.201.0.115", 0));
    EXPECT_FALSE(has_address(r, kFamilyIpv4, "10.201.0.116", 0));
    EXPECT_TRUE(log.contains("txt=256")) << log.text();  // the flood stopped at the table's cap
}

// Receivers no one can connect to, each named to sort before the real one: none is listed,
// and the scan says once for each why it was left out. A receiver with one usable address
// among unusable ones is listed, and that address is the one picked.
TEST(ScanResponder, ReceiversWithoutAUsableEndpointAreLeftOut) {
    struct Evil {
        const char* name;
        int port;
        std::vector<std::string> a, aaaa;
        const char* why;
    } evils[] = {
        {"evil-port0", 0, {"10.201.0.7"}, {}, "its service port is 0"},
        {"evil-any", 7000, {"0.0.0.0"}, {}, "it has no usable address (0.0.0.0)"},
        {"evil-none", 7000, {}, {}, "it has no address record"},
        {"evil-multicast", 7000, {"224.0.0.251"}, {}, "it has no usable address (224.0.0.251)"},
        {"evil-broadcast", 7000, {"255.255.255.255"}, {}, "it has no usable address (255.255.255.255)"},
        {"evil-any6", 7000, {}, {"::"}, "it has no usable address (::)"},
        {"evil-multicast6", 7000, {}, {"ff02::fb"}, "it has no usable address (ff02::fb)"},
    };
    std::vector<Instance> instances = {Instance{}};
    for (const Evil& e : evils) {
        Instance i;
        i.instance = std::string(e.name) + "._airplay._tcp.local";
        i.host = std::string(e.name) + ".local";
        i.port = e.port;
        i.txt = {std::string("deviceid=") + e.name};
        i.a = e.a;
        i.aaaa = e.aaaa;
        instances.push_back(i);
    }
    Instance mixed;
    mixed.instance = "Attic._airplay._tcp.local";
    mixed.host = "attic.local";
    mixed.txt = {"deviceid=66:55:44:33:22:11"};
    mixed.a = {"0.0.0.0", "224.0.0.1", "10.201.0.3"};
    mixed.aaaa.clear();
    instances.push_back(mixed);
    ResponderLab rl;
    std::string why;
    Behaviour b;
    b.answer = "all";
    ASSERT_TRUE(rl.start({}, b, instances, &why)) << why;
    LogCapture log;
    Scan s;
    s.run();
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.list.count, 2u) << log.text();
    EXPECT_STREQ(s.list.items[0].display_name, "attic");
    EXPECT_STREQ(s.list.items[1].display_name, "kitchen");
    ReceiverAddress ep{};
    ASSERT_TRUE(receiver_pick_endpoint(&s.list.items[0], false, &ep));
    EXPECT_STREQ(ep.text, "10.201.0.3");
    for (const Evil& e : evils) {
        std::string line = std::string("mDNS FIX17-R4 receiver \"") + e.name + "\" left out: " + e.why;
        EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains("tcp7000 fallback start")) << log.text();
}

// Instance labels with a "." inside or at the end stay one label from the browse answer to the
// SRV/TXT questions, so those receivers are found like any other, named as they were heard
// (lower-cased, as every stored name is);
// the receiver asked in the same datagram is found too.
TEST(ScanResponder, InstanceLabelsWithDotsAreAskedForAsHeard) {
    ResponderLab rl;
    std::string why;
    Behaviour b;
    Instance trailing;
    trailing.instance = "Bad\\.._airplay._tcp.local";
    trailing.host = "bad.local";
    trailing.txt = {"deviceid=99:99:99:99:99:99"};
    Instance inside;
    inside.instance = "Mr\\. Speaker._airplay._tcp.local";
    inside.host = "mr.local";
    inside.txt = {"deviceid=88:88:88:88:88:88"};
    Instance good;
    ASSERT_TRUE(rl.start({}, b, {trailing, inside, good}, &why)) << why;
    LogCapture log;
    Scan s;
    s.run();
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.list.count, 3u) << log.text() << rl.responder_log();
    struct Expect {
        const char* display;
        const char* device;
    } expect[] = {{"bad.", "99:99:99:99:99:99"}, {"mr. speaker", "88:88:88:88:88:88"}, {"kitchen", "11:22:33:44:55:66"}};
    for (const Expect& e : expect) {
        const ReceiverRecord* found = nullptr;
        for (uint64_t i = 0; i < s.list.count; ++i)
            if (std::strcmp(s.list.items[i].display_name, e.display) == 0) found = &s.list.items[i];
        ASSERT_NE(found, nullptr) << e.display << "\n" << log.text();
        EXPECT_STREQ(found->device_id, e.device);
        EXPECT_EQ(found->address_count, 2u) << e.display;
    }
    EXPECT_TRUE(rl.responder_lines("malformed").empty()) << rl.responder_log();
}

// Answers whose source is not on the link they arrived on are not believed.
TEST(ScanResponder, AnswersFromOffTheLinkAreIgnored) {
    ResponderLab rl;
    std::string why;
    lab::Options o;
    o.ipv6 = false;
    o.extra_b = {"10.99.0.2/32"};
    Behaviour b;
    b.ipv6 = false;
    b.answer = "all";
    b.source4 = "10.99.0.2";
    // a route back, so that the kernel's own reverse-path check lets the datagrams through
    ASSERT_TRUE(rl.start(o, b, {Instance{}}, &why, {{"route", "add", "10.99.0.0/24", "dev", "qva" + std::to_string(getpid())}}))
        << why;
    LogCapture log;
    Scan s;
    s.run();
    ASSERT_TRUE(s.ok);
    EXPECT_FALSE(rl.responder_lines("answered").empty()) << rl.responder_log();
    EXPECT_TRUE(log.contains("ptr=0 srv=0 txt=0 hosts=0")) << log.text();
    EXPECT_EQ(s.list.count, 0u);
}

// No multicast answer at all: the port 7000 probe finds the hosts that accept, and only them.
TEST(ScanFallback, FindsTheHostsListeningOnPort7000) {
    lab::NetnsLab l;
    std::string why;
    lab::Options o;
    o.ipv6 = false;
    o.extra_b = {"10.201.0.30/24"};
    ASSERT_TRUE(l.up(o, &why)) << why;
    std::string ready = l.dir() + "/listen.ready";
    std::string script = "import socket\n"
                         "s = socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "s.bind(('', 7000))\n"
                         "s.listen(64)\n"
                         "open('" + ready + "', 'w').write('ok')\n"
                         "while True:\n"
                         "    c, _ = s.accept()\n"
                         "    c.close()\n";
    ASSERT_GT(l.start_in_b({"/usr/bin/python3", "-c", script}, l.dir() + "/listen.out"), 0);
    ASSERT_TRUE(lab::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, 15)) << lab::read_file(l.dir() + "/listen.out");
    ASSERT_TRUE(l.enter(&why)) << why;
    LogCapture log;
    Scan s;
    s.run();
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(log.contains("mDNS FIX17-R4 scan v4if=1 v6if=0 bind4=5353 bind6=off")) << log.text();
    EXPECT_TRUE(log.contains("mDNS FIX17-R4 real Bonjour returned 0; tcp7000 fallback start")) << log.text();
    EXPECT_TRUE(log.contains("mDNS fallback tcp7000 candidates=253 found=2")) << log.text();
    EXPECT_TRUE(log.contains("mDNS FIX17-R4 complete receivers=2")) << log.text();
    ASSERT_EQ(s.list.count, 2u);
    EXPECT_STREQ(s.list.items[0].display_name, "Ovrin/HomePod candidate 10.201.0.2");
    EXPECT_STREQ(s.list.items[1].display_name, "Ovrin/HomePod candidate 10.201.0.30");
    ReceiverAddress ep;
    ASSERT_TRUE(receiver_pick_endpoint(&s.list.items[0], false, &ep));
    EXPECT_STREQ(ep.text, "10.201.0.2");
    EXPECT_EQ(ep.port, 7000);
}

// A link with no address at all: nothing can be sent, nothing is found, and the fallback has
// no candidate to probe.
TEST(ScanFallback, NothingToAskAndNothingToProbe) {
    lab::NetnsLab l;
    std::string why;
    lab::Options o;
    o.ipv4 = false;
    o.ipv6 = false;
    ASSERT_TRUE(l.up(o, &why)) << why;
    ASSERT_TRUE(l.enter(&why)) << why;
    LogCapture log;
    Scan s;
    s.run();
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.list.count, 0u);
    EXPECT_TRUE(log.contains("mDNS FIX17-R4 scan v4if=0 v6if=0 bind4=5353 bind6=off")) << log.text();
    EXPECT_TRUE(log.contains("mDNS query stage=browse-QU sent=0 q=3 qu4=1 qu6=1")) << log.text();
    EXPECT_TRUE(log.contains("mDNS query stage=browse-QM sent=0 q=3 qu4=0 qu6=1")) << log.text();
    EXPECT_TRUE(log.contains("real Bonjour returned 0; tcp7000 fallback start")) << log.text();
    EXPECT_FALSE(log.contains("mDNS fallback tcp7000 candidates")) << log.text();
    EXPECT_TRUE(log.contains("mDNS FIX17-R4 complete receivers=0")) << log.text();
}

}  // namespace
