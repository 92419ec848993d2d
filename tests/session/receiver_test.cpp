// The control connection against the project's Python test receiver, which implements the
// receiver's side independently: pairing, sealed requests, SETUP bodies, the event channel,
// and each way the receiver can misbehave.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_block.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "session/event_channel.h"
#include "session/pair_setup.h"
#include "session/rtsp_encrypted.h"
#include "session/setup_body.h"
#include "session/worker_session.h"
#include "test_receiver.h"
#include "test_util.h"

namespace {

constexpr const char* kPlistType = "application/x-apple-binary-plist";
constexpr const char* kUuid = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
// Ends in the same UUID as kUuid, so the request line and the sessionUUID of the first body name
// the same session.
constexpr const char* kUrl = "rtsp://127.0.0.1/0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The sender's side of one session with the test receiver.
struct Sender {
    // Members are used in a fixed order: connect, pair, setup1, then open_events with the port
    // that setup1 returned. A failing step leaves its reason in err.
    RtspConnection c;
    EventChannel ev;
    PairSharedBlock* block;
    char err[512] = {};
    Sender() {
        rtsp_conn_init(&c);
        // Zeroed memory, so the event counters and the end reason start at 0. This struct owns the
        // block.
        block = static_cast<PairSharedBlock*>(std::calloc(1, sizeof(PairSharedBlock)));
        event_channel_init(&ev, block, 0);
    }
    // The event channel holds a pointer to the block, so it is closed before the block is freed.
    ~Sender() {
        event_channel_close(&ev);
        rtsp_conn_destroy(&c);
        std::free(block);
    }
    bool connect(uint16_t port, uint32_t timeout_s = 5) {
        ReceiverAddress a{};
        a.family = kFamilyIpv4;
        std::strcpy(a.text, "127.0.0.1");
        a.port = port;
        return rtsp_connect(&c, &a, timeout_s, err, sizeof err);
    }
    bool pair() { return transient_pair_setup(&c, err, sizeof err); }
    // A null body sends a request without one, and extras are headers added for this request only.
    // The caller frees the reply's body.
    bool request(const char* method, const char* uri, const char* type, const ByteBuffer* body, RtspReply* r,
                 const std::vector<RtspHeader>& extras = {}) {
        return rtsp_request_encrypted(&c, method, uri, type, body ? body->data : nullptr, body ? body->len : 0,
                                      extras.data(), extras.size(), r, err, sizeof err);
    }
    // SETUP with the first body; the event port of the reply, 0 when missing.
    uint16_t setup1(int* status) {
        Buf body;
        // This early return leaves *status as it was, so callers set it to 0 beforehand.
        if (!setup1_bplist_build(c.device_id, kUuid, 50000, "NTP", &body)) return 0;
        RtspReply r{};
        bool ok = request("SETUP", kUrl, kPlistType, &body.b, &r);
        *status = r.status;
        // Stays 0 when the body is empty, is not a binary plist or has no eventPort, which callers
        // take as failure.
        uint64_t port = 0;
        if (ok && r.body.len) {
            plist_t root = nullptr;
            plist_from_bin(reinterpret_cast<const char*>(r.body.data), static_cast<uint32_t>(r.body.len), &root);
            if (root) plist_get_uint_val(plist_dict_get_item(root, "eventPort"), &port);
            // The eventPort node belongs to root, so freeing root is enough.
            if (root) plist_free(root);
        }
        bytebuf_free(&r.body);
        return ok ? static_cast<uint16_t>(port) : 0;
    }
    // Uses the endpoint and the session key of the control connection, so connecting and pairing
    // have to come first.
    bool open_events(uint16_t port) { return event_channel_open(&ev, &c.endpoint, port, &c.session_key, err, sizeof err); }
};

// The fields have a fixed size; snprintf cuts a longer text and still ends it with a NUL.
RtspHeader header(const char* n, const char* v) {
    RtspHeader h{};
    std::snprintf(h.name, sizeof h.name, "%s", n);
    std::snprintf(h.value, sizeof h.value, "%s", v);
    return h;
}

// Waits until the receiver has reported `count` lines of a kind.
bool wait_for(TestReceiver& rx, const std::string& kind, size_t count, int ms = 10000) {
    // A steady clock keeps the deadline right when the system time is changed.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // The lines are fetched afresh on each round, and more than the wanted count also ends the
        // wait.
        if (TestReceiver::of_kind(rx.lines(), kind).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs the whole exchange first and compares the receiver's log afterwards, because the log is
// taken from finish() once the sender has closed its side.
TEST(Receiver, WholeSessionAsTheReceiverSeesIt) {
    TestReceiver rx;
    // No timing responder runs here: the receiver skips the timing handshake of the second SETUP.
    ASSERT_TRUE(rx.start({"--no-timing-handshake", "--session", "QVS42;timeout=60", "--event-script",
                          "req,req-lower,req-nocseq,reply,req-long,req-ctl"}));
    Sender s;
    ASSERT_TRUE(s.connect(rx.port())) << s.err;
    ASSERT_TRUE(s.pair()) << s.err;
    // Numbering starts at 1. GET /info and the two pair-setup posts took 1 to 3, so the next
    // request carries 4.
    EXPECT_EQ(s.c.cseq, 4);
    EXPECT_TRUE(s.c.cipher.installed);
    EXPECT_EQ(s.c.session_key.len, 64u);

    int status = 0;
    // The first SETUP is also the first sealed request. Its reply brings both the event port and
    // the session token that later requests repeat.
    uint16_t event_port = s.setup1(&status);
    EXPECT_EQ(status, 200);
    ASSERT_NE(event_port, 0) << s.err;
    EXPECT_STREQ(s.c.session, "QVS42");
    EXPECT_EQ(s.c.session_timeout_s, 60u);
    ASSERT_TRUE(s.open_events(event_port)) << s.err;
    // Six script steps lead to five answers, the same five that events_tx and frames_read must
    // show below. Waiting here keeps the later close from cutting the exchange short.
    ASSERT_TRUE(wait_for(rx, "event_answer", 5));

    uint8_t shk[32];
    // Bytes 00 to 1f, easy to recognise as the hex text of shk in the log. The 24 bytes of 0x5A
    // below come back as asc in the same way.
    for (int i = 0; i < 32; ++i) shk[i] = static_cast<uint8_t>(i);
    Buf cookie, body2;
    std::vector<uint8_t> cookie_bytes(24, 0x5A);
    bytebuf_assign(&cookie, cookie_bytes.data(), cookie_bytes.size());
    // The connection id 0x01020304 appears in the log as 16909060, which shows that no byte was
    // swapped or lost.
    ASSERT_TRUE(setup2_plist_build(6123, 0x01020304u, shk, &cookie.b, &body2));
    RtspReply r{};
    ASSERT_TRUE(s.request("SETUP", kUrl, kPlistType, &body2.b, &r)) << s.err;
    EXPECT_EQ(r.status, 200);
    bytebuf_free(&r.body);
    // The reply is used again for each request. Its body is freed first, then the struct is zeroed
    // so that no status or freed pointer carries over.
    std::memset(&r, 0, sizeof r);
    ASSERT_TRUE(s.request("RECORD", kUrl, "", nullptr, &r,
                          {header("Range", "npt=0-"), header("RTP-Info", "seq=1;rtptime=2"),
                           header("X-Apple-ProtocolVersion", "1")}))
        << s.err;
    EXPECT_EQ(r.status, 200);
    bytebuf_free(&r.body);
    // A request longer than one frame reaches the receiver whole.
    Buf big;
    // The body alone needs three frames, as two hold only 2,048 bytes.
    std::vector<uint8_t> big_bytes(3000, 'f');
    bytebuf_assign(&big, big_bytes.data(), big_bytes.size());
    std::memset(&r, 0, sizeof r);
    ASSERT_TRUE(s.request("POST", "/feedback", "application/octet-stream", &big.b, &r)) << s.err;
    EXPECT_EQ(r.status, 200);
    bytebuf_free(&r.body);
    std::memset(&r, 0, sizeof r);
    ASSERT_TRUE(s.request("TEARDOWN", kUrl, "", nullptr, &r)) << s.err;
    EXPECT_EQ(r.status, 200);
    bytebuf_free(&r.body);
    // Read before the close, to show that the channel lasted through the whole session; the close
    // below then has to be recorded as the sender's own doing.
    EXPECT_EQ(atomic_load32(&s.ev.alive), 1);
    event_channel_close(&s.ev);
    EXPECT_EQ(atomic_load64(&s.block->event_end_reason[0]), kEventIntentionalStop);
    EXPECT_EQ(atomic_load64(&s.block->events_tx[0]), 5);
    // Read after the close, when the channel is done counting. It is compared with the receiver's
    // frames_sent further down.
    int64_t frames_opened = atomic_load64(&s.block->events_rx[0]);
    // Copied before the reset, because the log checks below still need it.
    std::string device_id = s.c.device_id;
    rtsp_conn_reset(&s.c);
    // A reset must leave no usable cipher and no session key behind.
    EXPECT_FALSE(s.c.cipher.installed);
    EXPECT_EQ(s.c.session_key.len, 0u);

    auto lines = rx.finish();
    auto m1 = TestReceiver::of_kind(lines, "m1");
    ASSERT_EQ(m1.size(), 1u);
    EXPECT_TRUE(contains(m1[0], "\"body_hex\": \"000100060101130110\""));
    auto m3 = TestReceiver::of_kind(lines, "m3");
    ASSERT_EQ(m3.size(), 1u);
    EXPECT_TRUE(contains(m3[0], "\"a_len\": 384, \"proof_ok\": true"));
    // Once pairing is done, everything on the control connection has to be sealed.
    EXPECT_TRUE(TestReceiver::of_kind(lines, "plain_bytes_after_pairing").empty());

    auto reqs = TestReceiver::of_kind(lines, "request");
    ASSERT_EQ(reqs.size(), 8u);
    // Method, URI and CSeq of each request in sending order. The numbers run on from the plain
    // requests, 1 to 3, to the sealed ones, 4 to 8.
    const char* want[][3] = {
        {"GET", "/info", "1"},      {"POST", "/pair-setup", "2"}, {"POST", "/pair-setup", "3"},
        {"SETUP", kUrl, "4"},       {"SETUP", kUrl, "5"},          {"RECORD", kUrl, "6"},
        {"POST", "/feedback", "7"}, {"TEARDOWN", kUrl, "8"},
    };
    for (size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(reqs[i]);
        EXPECT_TRUE(contains(reqs[i], std::string("\"method\": \"") + want[i][0] + "\""));
        EXPECT_TRUE(contains(reqs[i], std::string("\"uri\": \"") + want[i][1] + "\""));
        EXPECT_TRUE(contains(reqs[i], std::string("\"cseq\": \"") + want[i][2] + "\""));
        EXPECT_TRUE(contains(reqs[i], "[\"X-Apple-Device-ID\", \"" + device_id + "\"]"));
    }
    // The GET has no body and no Content-Length, unlike RECORD, which has no body either but is
    // expected to carry the header.
    EXPECT_FALSE(contains(reqs[0], "Content-Length"));
    EXPECT_TRUE(contains(reqs[1],
                         "\"header_names\": [\"CSeq\", \"Content-Length\", \"Active-Remote\", \"Client-Instance\", "
                         "\"Content-Type\", \"DACP-ID\", \"User-Agent\", \"X-Apple-Client-Name\", "
                         "\"X-Apple-Device-ID\", \"X-Apple-HKP\"]"));
    EXPECT_TRUE(contains(reqs[2], "[\"X-Apple-HKP\", \"4\"]"));
    // The first SETUP names the sender's own device id, the one of its headers.
    EXPECT_TRUE(contains(reqs[3], "[\"deviceID\", {\"type\": \"string\", \"value\": \"" + device_id + "\"}]"));
    EXPECT_TRUE(contains(reqs[3], "[\"sessionUUID\", {\"type\": \"string\", \"value\": \"" + std::string(kUuid) + "\"}]"));
    EXPECT_TRUE(contains(reqs[3], "[\"timingPort\", {\"type\": \"int\", \"value\": 50000}]"));
    EXPECT_TRUE(contains(reqs[3], "[\"timingProtocol\", {\"type\": \"string\", \"value\": \"NTP\"}]"));
    // The token arrives with the reply to this request, so it cannot be in it yet; the second
    // SETUP is the first to carry it.
    EXPECT_FALSE(contains(reqs[3], "[\"Session\""));
    // The second SETUP as Python's plistlib reads it: keys in order, types and values.
    const char* stream_keys =
        "[\"type\", {\"type\": \"int\", \"value\": 96}], [\"audioFormat\", {\"type\": \"int\", \"value\": 262144}], "
        "[\"audioMode\", {\"type\": \"string\", \"value\": \"default\"}], [\"audioType\", {\"type\": \"int\", "
        "\"value\": 96}], [\"ct\", {\"type\": \"int\", \"value\": 2}], [\"spf\", {\"type\": \"int\", \"value\": 352}], "
        "[\"sr\", {\"type\": \"int\", \"value\": 44100}], [\"ch\", {\"type\": \"int\", \"value\": 2}], "
        "[\"latencyMin\", {\"type\": \"int\", \"value\": 22050}], [\"latencyMax\", {\"type\": \"int\", \"value\": "
        "132300}], [\"controlPort\", {\"type\": \"int\", \"value\": 6123}], [\"streamConnectionID\", {\"type\": "
        "\"int\", \"value\": 16909060}], [\"shk\", {\"type\": \"data\", \"hex\": "
        "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\"}], [\"asc\", {\"type\": \"data\", "
        "\"hex\": \"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\"}]";
    // One unbroken text is searched for, so a key out of order, an extra key in between or a
    // changed type fails as well as a wrong value.
    EXPECT_TRUE(contains(reqs[4], stream_keys)) << reqs[4];
    EXPECT_TRUE(contains(reqs[4], "[\"Session\", \"QVS42\"]"));
    // After CSeq and Content-Length the names are in byte order, not in the order they were
    // passed: RTP-Info comes before Range because 'T' sorts before 'a'.
    EXPECT_TRUE(contains(reqs[5], "\"header_names\": [\"CSeq\", \"Content-Length\", \"Active-Remote\", "
                                  "\"Client-Instance\", \"DACP-ID\", \"RTP-Info\", \"Range\", \"Session\", "
                                  "\"User-Agent\", \"X-Apple-Client-Name\", \"X-Apple-Device-ID\", "
                                  "\"X-Apple-ProtocolVersion\"]"));
    EXPECT_TRUE(contains(reqs[6], "\"body_len\": 3000"));

    auto closed = TestReceiver::of_kind(lines, "event_closed");
    ASSERT_EQ(closed.size(), 1u);
    // Every frame the receiver sent was opened (the long request spans several).
    EXPECT_TRUE(contains(closed[0], "\"frames_sent\": " + std::to_string(frames_opened) + ","));
    // Six steps of one frame each would give exactly 6; the long request has to push the count
    // above that.
    EXPECT_GT(frames_opened, 6);
    EXPECT_TRUE(contains(closed[0], "\"frames_read\": 5,"));

    auto answers = TestReceiver::of_kind(lines, "event_answer");
    // One answer for each request of the script, and each must have been accepted by the receiver.
    ASSERT_EQ(answers.size(), 5u);
    for (const std::string& a : answers) EXPECT_TRUE(contains(a, "\"ok\": true")) << a;
}

TEST(Receiver, PairingFailures) {
    // Each case starts its own receiver with one fault switched on, and pairing must stop with
    // exactly this text.
    struct Case {
        std::vector<std::string> knobs;
        std::string err;  // the whole text, or its beginning when it ends in '*'
    } cases[] = {
        {{"--wrong-proof"}, "pair server proof mismatch"},
        {{"--no-proof"}, "pair server proof mismatch"},
        {{"--m2-status", "500"}, "pair M2 status 500"},
        {{"--m2-drop", "salt"}, "pair M2 fields missing"},
        {{"--m2-drop", "publickey"}, "pair M2 fields missing"},
        {{"--m2-drop", "state"}, "pair M2 fields missing"},
        {{"--m4-status", "470"}, "pair M4 status 470"},
        {{"--pin", "0000"}, "pair M4 status 470"},  // the receiver refuses our proof
        {{"--silent"}, "pair /info failed: plain RTSP recv timed out"},
        // A late /info reply must never be read as M2.
        {{"--info-delay", "1.5"}, "pair /info failed: plain RTSP recv timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knobs[0]);
        TestReceiver rx;
        ASSERT_TRUE(rx.start(c.knobs));
        Sender s;
        // A timeout of one second, shorter than the 1.5 of the --info-delay case, so /info fails
        // there while its reply is still on the way.
        ASSERT_TRUE(s.connect(rx.port(), 1)) << s.err;
        EXPECT_FALSE(s.pair());
        EXPECT_EQ(std::string(s.err), c.err);
        // Keys may only be installed after the last check has passed. With no cipher, a later
        // sealed request is refused instead of being sent with keys that were never proven.
        EXPECT_FALSE(s.c.cipher.installed);
        rtsp_conn_reset(&s.c);
        auto lines = rx.finish();
        // No m1 in the log means the sender gave up after /info, so the late reply had no pairing
        // step to be mistaken for.
        if (c.knobs[0] == "--info-delay") {
            EXPECT_TRUE(TestReceiver::of_kind(lines, "m1").empty());
        }
    }
}

// Pairs with a receiver started with `knobs`; the first sealed round trip proves both sides
// hold the same keys.
void expect_pairs_and_seals(TestReceiver& rx, const std::vector<std::string>& knobs) {
    // The receiver belongs to the caller, who can still call finish() and read its log afterwards.
    ASSERT_TRUE(rx.start(knobs));
    Sender s;
    ASSERT_TRUE(s.connect(rx.port())) << s.err;
    ASSERT_TRUE(s.pair()) << s.err;
    int status = 0;
    // The port comes from a sealed reply to a sealed request, so anything but 0 shows that both
    // directions opened.
    EXPECT_NE(s.setup1(&status), 0) << s.err;
    EXPECT_EQ(status, 200);
    rtsp_conn_reset(&s.c);
}

TEST(Receiver, PairingThatMustSucceed) {
    const std::vector<std::vector<std::string>> cases = {
        {"--info-status", "404"},  // /info's outcome does not matter once its reply is read
        {"--b-leading-zero"},      // B's shortest and padded forms differ
        {"--drip"},
    };
    for (const auto& knobs : cases) {
        SCOPED_TRACE(knobs[0]);
        TestReceiver rx;
        expect_pairs_and_seals(rx, knobs);
        auto lines = rx.finish();
        // Checks that B really began with a zero byte. Without this the case could pass without
        // ever having tried the padding.
        if (knobs[0] == "--b-leading-zero") {
            auto m2 = TestReceiver::of_kind(lines, "m2");
            ASSERT_EQ(m2.size(), 1u);
            EXPECT_TRUE(contains(m2[0], "\"b_hex\": \"00"));
        }
    }
}

// Receivers take the PIN 3939 for transient pairing whatever this build was configured with:
// the other tests start the test receiver with the build's PIN, so only this one sees a build
// whose PIN is wrong.
TEST(Receiver, PairsWithThePin3939) {
    TestReceiver rx;
    expect_pairs_and_seals(rx, {"--pin", "3939"});
}

// The streak of failed /feedback posts counts failures in a row: one success starts it again,
// so failures spread over a long stream never end it. Seven in a row end the session, or one
// once the event channel is gone.
TEST(Receiver, FeedbackFailureStreak) {
    TestReceiver rx;
    // The ten feedback posts below get these in order: six failures count up to 6, the 200 sets
    // the streak to 0, 500 and 453 make it 1 and 2, and the last 200 clears it.
    ASSERT_TRUE(rx.start({"--status", "POST=500,500,500,500,500,500,200,500,453,200"}));
    auto* s = new ReceiverSession;
    ASSERT_TRUE(session_init(s, nullptr, 0));
    ReceiverAddress a{};
    a.family = kFamilyIpv4;
    std::strcpy(a.text, "127.0.0.1");
    a.port = rx.port();
    // The test connects and pairs by hand, so the session fields that feedback posts may need are
    // filled in here.
    s->endpoint = a;
    std::strcpy(s->session_uuid, kUuid);
    char err[256] = {};
    ASSERT_TRUE(rtsp_connect(&s->rtsp, &a, 5, err, sizeof err)) << err;
    ASSERT_TRUE(transient_pair_setup(&s->rtsp, err, sizeof err)) << err;
    const int64_t want_streak[] = {1, 2, 3, 4, 5, 6, 0, 1, 2, 0};
    for (size_t i = 0; i < std::size(want_streak); ++i) {
        SCOPED_TRACE(i);
        int status = 0;
        // The post reports success exactly where the expected streak is 0. A reply with an error
        // status counts as a failure even though it arrived whole.
        EXPECT_EQ(feedback_post(s, &status, err, sizeof err), want_streak[i] == 0);
        EXPECT_EQ(s->feedback_streak, want_streak[i]);
    }
    // Unlike the streak, the totals are not reset by a success: 2 good and 8 failed posts make 10.
    EXPECT_EQ(s->feedback_tries, 10);
    EXPECT_EQ(s->feedback_ok, 2);
    EXPECT_EQ(s->feedback_fail, 8);
    session_destroy(s);
    delete s;

    // With the event channel alive the limit lies between 6 and 7. With it gone one failure is
    // enough, but a streak of 0 does not end the session even then.
    struct Case {
        int64_t streak;
        bool event_alive;
        bool fatal;
    } cases[] = {{0, true, false}, {6, true, false}, {7, true, true}, {8, true, true},
                 {0, false, false}, {1, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.streak);
        EXPECT_EQ(feedback_streak_fatal(c.streak, c.event_alive), c.fatal);
    }
}

// Receivers take at most 1,024 plaintext bytes in one frame and close the connection on a
// longer one: a long request must travel as several frames.
TEST(Receiver, LongRequestInFramesTheReceiverTakes) {
    TestReceiver rx;
    ASSERT_TRUE(rx.start({}));
    Sender s;
    ASSERT_TRUE(s.connect(rx.port())) << s.err;
    ASSERT_TRUE(s.pair()) << s.err;
    // Five thousand bytes take at least five frames, since four hold 4,096.
    std::vector<uint8_t> big(5000, 'x');
    Buf body;
    bytebuf_assign(&body, big.data(), big.size());
    RtspReply r{};
    ASSERT_TRUE(s.request("POST", kUrl, "application/octet-stream", &body.b, &r)) << s.err;
    EXPECT_EQ(r.status, 200);
    bytebuf_free(&r.body);

    // One frame of 1,025 bytes, and the receiver hangs up.
    std::vector<uint8_t> plain(1025, 'y');
    Buf frame;
    // Unlike frame_cipher_seal_message, this call seals one frame of the given size without
    // splitting it. It uses the connection's own cipher, so key and counter are right and only the
    // length is wrong.
    ASSERT_TRUE(frame_cipher_encrypt(&s.c.cipher, plain.data(), plain.size(), &frame.b));
    ASSERT_TRUE(send_all(s.c.sock, frame.b.data, frame.b.len, s.err, sizeof s.err));
    uint8_t byte = 0;
    // Any end other than a received byte passes, since a hang-up can show as end of file or as a
    // reset. The deadline is ten seconds away, in microseconds, and the frame_too_long line below
    // settles the cause.
    EXPECT_NE(recv_exact_until(s.c.sock, &byte, 1, now_us() + 10000000, s.err, sizeof s.err), RecvEnd::ok);
    rtsp_conn_reset(&s.c);
    auto lines = rx.finish();
    size_t whole = 0;
    // contains() gives a bool, which adds 0 or 1, so this counts the requests whose body arrived
    // whole.
    for (const std::string& l : TestReceiver::of_kind(lines, "request")) whole += contains(l, "\"body_len\": 5000");
    EXPECT_EQ(whole, 1u);
    auto too_long = TestReceiver::of_kind(lines, "frame_too_long");
    ASSERT_EQ(too_long.size(), 1u);
    EXPECT_TRUE(contains(too_long[0], "\"length\": 1025")) << too_long[0];
}

TEST(Receiver, SealedReplyForms) {
    // Here ok means that a whole, well-formed reply was read, not that the receiver agreed: the
    // 453 case is ok and keeps its status.
    struct Case {
        std::vector<std::string> knobs;
        bool ok;
        int status;
        std::string err;  // prefix
    } cases[] = {
        {{"--split-reply", "40"}, true, 200, ""},
        {{"--split-reply", "1"}, true, 200, ""},
        {{"--pad-reply", "3000"}, true, 200, ""},
        {{"--pad-reply", "3000", "--one-frame-reply"}, true, 200, ""},
        {{"--status", "SETUP=453"}, true, 453, ""},
        {{"--oversize-reply"}, false, 0, "RTSP Content-Length invalid/too large"},
        {{"--differing-length"}, false, 0, "RTSP Content-Length headers differ"},
        {{"--silent-after", "0"}, false, 0, "recv timed out wsa=11"},
        {{"--session", "bad\x01token"}, false, 0, "RTSP session token invalid"},
        {{"--session", std::string(200, 'S')}, false, 0, "RTSP session token too long"},
    };
    for (const Case& c : cases) {
        // Several cases share their first knob; adding the third tells the two --pad-reply cases
        // apart.
        SCOPED_TRACE(c.knobs[0] + (c.knobs.size() > 2 ? " " + c.knobs[2] : ""));
        TestReceiver rx;
        ASSERT_TRUE(rx.start(c.knobs));
        Sender s;
        // A short timeout, so the silent receiver costs one second and not the default five.
        ASSERT_TRUE(s.connect(rx.port(), 1)) << s.err;
        ASSERT_TRUE(s.pair()) << s.err;
        Buf body;
        ASSERT_TRUE(setup1_bplist_build(s.c.device_id, kUuid, 50000, "NTP", &body));
        RtspReply r{};
        bool ok = s.request("SETUP", kUrl, kPlistType, &body.b, &r);
        EXPECT_EQ(ok, c.ok) << s.err;
        if (c.ok) {
            EXPECT_EQ(r.status, c.status);
        } else {
            // rfind with position 0 can match only at the start, so this compares a prefix and
            // allows for more text after it.
            EXPECT_EQ(std::string(s.err).rfind(c.err, 0), 0u) << s.err;
            // A refused reply must leave no session token behind, not even a shortened one.
            EXPECT_STREQ(s.c.session, "");
        }
        bytebuf_free(&r.body);
        rtsp_conn_reset(&s.c);
        rx.finish();
    }
}

TEST(Receiver, EncryptedRequestNeedsPairing) {
    RtspConnection c;
    rtsp_conn_init(&c);
    RtspReply r{};
    char err[128] = {};
    // The connection has no socket and no cipher, so the call has to be refused before anything is
    // sent.
    EXPECT_FALSE(rtsp_request_encrypted(&c, "SETUP", kUrl, "", nullptr, 0, nullptr, 0, &r, err, sizeof err));
    EXPECT_STREQ(err, "encrypted control channel not paired");
    // The refused request must not use up a sequence number, or the next one sent would leave a
    // gap.
    EXPECT_EQ(c.cseq, 1);
    rtsp_conn_destroy(&c);
}

// The event channel against the receiver's own frames: how each ending is recorded.
TEST(Receiver, EventChannelEndings) {
    // Cuts in the middle of a length or a body count as partial frames, while the length-only
    // script is expected to end like an ordinary close by the peer.
    struct Case {
        const char* script;
        int64_t reason;
    } cases[] = {
        {"req,close", kEventPeerEof},
        {"half-length", kEventPartialFrame},
        {"length-only", kEventPeerEof},
        {"partial-body", kEventPartialFrame},
        {"zero-length", kEventInvalidLength},
        {"bad-tag", kEventDecryptOrFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        TestReceiver rx;
        ASSERT_TRUE(rx.start({"--event-script", c.script}));
        Sender s;
        ASSERT_TRUE(s.connect(rx.port())) << s.err;
        ASSERT_TRUE(s.pair()) << s.err;
        int status = 0;
        uint16_t port = s.setup1(&status);
        ASSERT_NE(port, 0) << s.err;
        ASSERT_TRUE(s.open_events(port)) << s.err;
        // The channel ends on its own, so the test polls its flag. The deadline makes a channel
        // that never ends fail the check below instead of hanging the run.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (atomic_load32(&s.ev.alive) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(atomic_load32(&s.ev.alive), 0);
        // Read before event_channel_close, so that what is checked is the ending the receiver
        // caused and not the sender's own stop.
        EXPECT_EQ(atomic_load64(&s.block->event_end_reason[0]), c.reason)
            << event_end_reason_name(atomic_load64(&s.block->event_end_reason[0]));
        event_channel_close(&s.ev);
        rtsp_conn_reset(&s.c);
        rx.finish();
    }
}

}  // namespace
