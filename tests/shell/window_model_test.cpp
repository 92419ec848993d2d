// What the window computes from its controls, without a display: the combos' receiver
// entries, the PLAY request, the gain rounding and the smooth-scroll steps.
#include <gtest/gtest.h>
#include <glib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "shell/gui_model.h"

namespace {

// Starts from a zeroed record, so it has no addresses until add_address is called and a port given
// as 0 means that service has none.
ReceiverRecord record(const char* name, uint16_t airplay, uint16_t raop) {
    ReceiverRecord r{};
    std::snprintf(r.display_name, sizeof r.display_name, "%s", name);
    r.airplay_port = airplay;
    r.raop_port = raop;
    return r;
}

// Takes the slot at address_count and raises the count in the same step, so entries keep the order
// of the calls. The tests rely on that order for "first IPv4" and "earlier IPv6". There is no
// bounds check here; callers stay within the array.
void add_address(ReceiverRecord* r, uint32_t family, const char* text, uint32_t scope) {
    ReceiverAddress& a = r->addresses[r->address_count++];
    a.family = family;
    std::snprintf(a.text, sizeof a.text, "%s", text);
    a.scope_id = scope;
}

// Runs the formatter into a buffer of the capacity the combos use. The conversion to std::string
// reads up to the zero byte, so every caller also depends on the text being terminated.
std::string combo_text(const ReceiverRecord& r) {
    char out[kComboTextCapacity];
    receiver_combo_text(&r, out, sizeof out);
    return out;
}

// The entry is the name, a dash, then address and port. The first IPv4 wins wherever it stands in
// the list, otherwise an IPv6 goes in brackets with its scope unless that is 0. The AirPlay port
// is used before the RAOP port. Without a usable address or any port, nothing follows the dash.
TEST(ComboText, EachAddressForm) {
    struct Case {
        const char* what;
        uint16_t airplay, raop;
        // Family, text and scope, in the parameter order of add_address.
        std::vector<std::tuple<uint32_t, const char*, uint32_t>> addresses;
        const char* expected;
    } cases[] = {
        {"IPv4", 7000, 0, {{kFamilyIpv4, "10.0.0.5", 0}}, "Kitchen \u2014 10.0.0.5:7000"},
        {"RAOP port when AirPlay has none", 0, 5000, {{kFamilyIpv4, "10.0.0.5", 0}}, "Kitchen \u2014 10.0.0.5:5000"},
        {"AirPlay port first", 7000, 5000, {{kFamilyIpv4, "10.0.0.5", 0}}, "Kitchen \u2014 10.0.0.5:7000"},
        {"IPv4 preferred over an earlier IPv6", 7000, 0,
         {{kFamilyIpv6, "fe80::1", 3}, {kFamilyIpv4, "10.0.0.5", 0}}, "Kitchen \u2014 10.0.0.5:7000"},
        {"IPv6 with scope", 7000, 0, {{kFamilyIpv6, "fe80::1", 12}}, "Kitchen \u2014 [fe80::1%12]:7000"},
        {"IPv6 without scope", 7000, 0, {{kFamilyIpv6, "fd00::1", 0}}, "Kitchen \u2014 [fd00::1]:7000"},
        {"first IPv4 of several", 7000, 0, {{kFamilyIpv4, "10.0.0.5", 0}, {kFamilyIpv4, "10.0.0.6", 0}},
         "Kitchen \u2014 10.0.0.5:7000"},
        {"no port", 0, 0, {{kFamilyIpv4, "10.0.0.5", 0}}, "Kitchen \u2014 "},
        {"no address", 7000, 0, {}, "Kitchen \u2014 "},
        {"unknown family only", 7000, 0, {{99, "x", 0}}, "Kitchen \u2014 "},
    };
    for (const Case& c : cases) {
        ReceiverRecord r = record("Kitchen", c.airplay, c.raop);
        for (auto& [f, t, s] : c.addresses) add_address(&r, f, t, s);
        EXPECT_EQ(combo_text(r), c.expected) << c.what;
    }
}

// The count comes with the record and may not match the array, so it is tried both too small and
// far too large.
TEST(ComboText, AddressesBeyondTheCountAndHostileCountsAreNotRead) {
    ReceiverRecord r = record("Kitchen", 7000, 0);
    add_address(&r, kFamilyIpv6, "fe80::1", 0);
    add_address(&r, kFamilyIpv4, "10.0.0.5", 0);
    r.address_count = 1;  // the IPv4 entry is left over, not part of the record
    EXPECT_EQ(combo_text(r), "Kitchen \u2014 [fe80::1]:7000");
    // A count far beyond the array must be bounded, not followed. Slot 1 still holds the IPv4
    // entry, so it is in range again and is preferred over the IPv6 in slot 0.
    r.address_count = uint64_t{1} << 40;
    EXPECT_EQ(combo_text(r), "Kitchen \u2014 10.0.0.5:7000");
}

// The name mixes a valid two-byte character, two bytes that never occur in UTF-8 and a three-byte
// sequence missing its last byte. The valid start and the address must survive; what stands in for
// the bad bytes is left open.
TEST(ComboText, NamesFromTheNetworkBecomeValidUtf8) {
    ReceiverRecord r = record("Caf\xc3\xa9 \xff\xfe Bar \xe2\x82", 7000, 0);
    add_address(&r, kFamilyIpv4, "10.0.0.5", 0);
    std::string t = combo_text(r);
    EXPECT_TRUE(g_utf8_validate(t.c_str(), -1, nullptr)) << t;
    EXPECT_EQ(t.rfind("Caf\xc3\xa9 ", 0), 0u) << t;
    EXPECT_NE(t.find(" \u2014 10.0.0.5:7000"), std::string::npos) << t;

    // A full-length name without a terminator is read only within its field.
    std::memset(r.display_name, 'a', sizeof r.display_name);
    t = combo_text(r);
    // The memset overwrote the terminator too, so the length limit alone ends the name, at 255
    // characters.
    EXPECT_EQ(t, std::string(255, 'a') + " \u2014 10.0.0.5:7000");
}

// A buffer of 512 leaves 511 bytes for text. With two-byte characters 255 of them fit, which is
// 510 bytes, and the last free byte stays unused.
TEST(TextCopy, CutsNeverSplitACharacter) {
    std::string two_byte;
    for (int i = 0; i < 300; ++i) two_byte += "\xc3\xa9";  // 600 bytes
    char out[512];
    text_copy_utf8(out, sizeof out, two_byte.c_str());
    EXPECT_EQ(std::strlen(out), 510u);  // 511 would end inside a character
    EXPECT_TRUE(g_utf8_validate(out, -1, nullptr));
    text_copy_utf8(out, sizeof out, "short");
    EXPECT_STREQ(out, "short");
    // Null counts as empty text, and must also clear the "short" left in the buffer by the
    // previous call.
    text_copy_utf8(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "");
}

// ---- the PLAY request -----------------------------------------------------------------

struct Receivers {
    // Zeroed, which is the empty list that appending starts from. The destructor frees it, so the
    // list must not be used after its Receivers object is gone.
    ReceiverList list{};
    // Each id serves as display name, device id and instance name. All entries share one address
    // and port, so whether two receivers count as different rests on the ids alone.
    Receivers(std::initializer_list<const char*> ids) {
        for (const char* id : ids) {
            ReceiverRecord r = record(id, 7000, 0);
            std::snprintf(r.device_id, sizeof r.device_id, "%s", id);
            std::snprintf(r.instance_name, sizeof r.instance_name, "%s._airplay._tcp.local", id);
            add_address(&r, kFamilyIpv4, "10.0.0.5", 0);
            receiver_list_append(&list, &r);
        }
    }
    ~Receivers() { receiver_list_free(&list); }
};

// A request that is accepted as it stands for a list of two: stereo, entry 0 left and entry 1
// right. Tests change only the field they are about. The texts are plain pointers, so a string put
// in their place must live until build has returned. The two gains differ so that swapped sides
// would show.
PlayControls controls() {
    PlayControls c{};
    c.left_index = 0;
    c.right_index = 1;
    c.stereo = true;
    c.alac_index = 0;
    c.source_index = kSourceTone;
    c.endpoint_text = "";
    c.file_text = "";
    c.duration_text = "0";
    c.gain_db[0] = -3;
    c.gain_db[1] = -7;
    return c;
}

struct Outcome {
    bool ok;
    std::string why;
    std::unique_ptr<StreamConfig> cfg;
};

// The reason buffer starts empty, so it can be read after a success as well as after a refusal.
Outcome build(const PlayControls& c, const Receivers& rx) {
    Outcome o{false, "", std::make_unique<StreamConfig>()};
    char why[256] = "";
    o.ok = stream_config_from_controls(&c, &rx.list, o.cfg.get(), why, sizeof why);
    o.why = why;
    return o;
}

TEST(PlayRequest, FromTheControls) {
    Receivers rx{"A", "B"};
    PlayControls c = controls();
    c.alac_index = 4;
    c.source_index = kSourceFile;
    c.file_text = "/music/a b.flac";
    c.endpoint_text = "alsa_output.usb";
    c.loop_file = true;
    Outcome o = build(c, rx);
    ASSERT_TRUE(o.ok) << o.why;
    const StreamConfig& s = *o.cfg;
    EXPECT_STREQ(s.left.device_id, "A");
    EXPECT_STREQ(s.right.device_id, "B");
    // In stereo, left takes channel 0 and right takes channel 1; single mode below puts -1 on the
    // left instead.
    EXPECT_EQ(s.channel[0], 0);
    EXPECT_EQ(s.channel[1], 1);
    EXPECT_EQ(s.gain_db[0], -3);
    EXPECT_EQ(s.gain_db[1], -7);
    EXPECT_EQ(s.alac_mode, 4);
    EXPECT_EQ(s.source, kSourceFile);
    EXPECT_EQ(s.prefer_ipv6, 0);
    EXPECT_EQ(s.stereo, 1);
    EXPECT_EQ(s.duration_s, 0u);
    EXPECT_STREQ(s.endpoint_id, "alsa_output.usb");
    EXPECT_STREQ(s.file_path, "/music/a b.flac");
    EXPECT_EQ(s.loop_file, 1);

    // Single mode still fills the right side; the one receiver gets the frames unchanged.
    c = controls();
    c.stereo = false;
    // Both sides now name the same entry, which is refused in stereo but allowed in single mode.
    c.right_index = 0;
    o = build(c, rx);
    ASSERT_TRUE(o.ok) << o.why;
    EXPECT_EQ(o.cfg->stereo, 0);
    EXPECT_STREQ(o.cfg->right.device_id, "A");
    EXPECT_EQ(o.cfg->channel[0], -1);
    EXPECT_EQ(o.cfg->channel[1], 1);
    EXPECT_EQ(o.cfg->source, kSourceTone);
}

// Blanks around the number are dropped and an empty field means 0. Otherwise only plain digits
// pass, up to 4294967295; one more is refused, not wrapped round to 0. Signs, fractions and blanks
// between digits are refused as well.
TEST(PlayRequest, Durations) {
    Receivers rx{"A", "B"};
    struct Case {
        const char* text;
        bool ok;
        uint32_t seconds;
    } cases[] = {
        {"0", true, 0},           {"15", true, 15},          {" 15\t", true, 15},     {"", true, 0},
        {"   ", true, 0},         {"007", true, 7},          {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"99999999999999999999", false, 0},
        {"-1", false, 0},         {"+5", false, 0},          {"abc", false, 0},       {"12abc", false, 0},
        {"1.5", false, 0},        {"1,5", false, 0},         {"1 2", false, 0},       {"\xef\xbc\x91", false, 0},
    };
    for (const Case& k : cases) {
        PlayControls c = controls();
        c.duration_text = k.text;
        Outcome o = build(c, rx);
        EXPECT_EQ(o.ok, k.ok) << "'" << k.text << "' " << o.why;
        if (k.ok) {
            EXPECT_EQ(o.cfg->duration_s, k.seconds) << k.text;
        } else {
            EXPECT_NE(o.why.find("duration"), std::string::npos) << o.why;
        }
    }
}

TEST(PlayRequest, Refusals) {
    Receivers two{"A", "B"};
    Receivers none{};
    Receivers twins{"A", "B"};
    // Entry 1 takes over the device id and instance name of entry 0 but keeps the display name
    // "B". The indexes 0 and 1 differ, so only a comparison of the receivers' identity can refuse
    // the pair.
    std::snprintf(twins.list.items[1].device_id, sizeof twins.list.items[1].device_id, "A");
    std::snprintf(twins.list.items[1].instance_name, sizeof twins.list.items[1].instance_name, "A._airplay._tcp.local");
    struct Case {
        const char* what;
        const Receivers* rx;
        void (*change)(PlayControls*);
        const char* why;
    } cases[] = {
        {"empty list", &none, [](PlayControls*) {}, "Select HomePod receiver(s) first"},
        {"no left entry", &two, [](PlayControls* c) { c->left_index = -1; }, "Select HomePod receiver(s) first"},
        {"no right entry in single mode", &two,
         [](PlayControls* c) {
             // The right side is filled in single mode too, so its selection is required even with
             // stereo off.
             c->right_index = -1;
             c->stereo = false;
         },
         "Select HomePod receiver(s) first"},
        {"index past the list", &two, [](PlayControls* c) { c->right_index = 2; }, "Select HomePod receiver(s) first"},
        {"stereo on one entry", &two, [](PlayControls* c) { c->right_index = 0; }, "stereo needs two different"},
        {"stereo on one receiver listed twice", &twins, [](PlayControls*) {}, "stereo needs two different"},
        {"backend below", &two, [](PlayControls* c) { c->alac_index = -1; }, "Invalid ALAC backend selection"},
        {"backend above", &two, [](PlayControls* c) { c->alac_index = 5; }, "Invalid ALAC backend selection"},
        {"source", &two, [](PlayControls* c) { c->source_index = 3; }, "Invalid source selection"},
    };
    // Each case spoils one thing in an otherwise valid request, so the reason found belongs to
    // that change. The expected text is searched for within the message, which may be longer.
    for (const Case& k : cases) {
        PlayControls c = controls();
        k.change(&c);
        Outcome o = build(c, *k.rx);
        EXPECT_FALSE(o.ok) << k.what;
        EXPECT_NE(o.why.find(k.why), std::string::npos) << k.what << ": " << o.why;
    }
}

TEST(PlayRequest, LongTextsAreCutAtACharacter) {
    Receivers rx{"A", "B"};
    std::string three_byte;
    for (int i = 0; i < 1400; ++i) three_byte += "\xe2\x82\xac";  // 4,200 bytes of euro signs
    PlayControls c = controls();
    c.endpoint_text = three_byte.c_str();
    c.file_text = three_byte.c_str();
    Outcome o = build(c, rx);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(std::strlen(o.cfg->endpoint_id), 4095u);  // 1,365 whole characters
    EXPECT_EQ(std::strlen(o.cfg->file_path), 4095u);
    std::string shifted = "x" + three_byte;  // now 4,095 would end inside a character
    c.endpoint_text = "";
    c.file_text = shifted.c_str();
    o = build(c, rx);
    // One byte for the x and 1,364 characters of three bytes make 4,093. The next character would
    // need 4,096, one more than fits.
    EXPECT_EQ(std::strlen(o.cfg->file_path), 4093u);
    EXPECT_TRUE(g_utf8_validate(o.cfg->file_path, -1, nullptr));
}

// ---- gains ----------------------------------------------------------------------------

TEST(Gain, ClampAndRound) {
    // Halves round away from zero, so -37.5 gives -38 and -0.5 gives -1. The result stays within
    // -110 to 0: -110.5 ends at -110 and 5 at 0.
    struct Case {
        double in, out;
    } cases[] = {{-37.6, -38}, {-37.4, -37}, {-37.5, -38}, {-0.5, -1}, {-0.4, 0}, {-0.0, 0}, {0.4, 0},
                 {5, 0},       {-110, -110}, {-110.5, -110}, {-500, -110}, {-109.5, -110}, {-60, -60}};
    for (const Case& c : cases) {
        double r = gain_db_clamp_round(c.in);
        EXPECT_EQ(r, c.out) << c.in;
        // The comparison above can't tell -0.0 from 0.0, so the sign is checked by itself. Inputs
        // such as -0.4 and -0.0 would otherwise pass with a negative zero.
        EXPECT_FALSE(std::signbit(r) && r == 0.0) << c.in << " gives -0";
    }
    // NaN fails every ordered comparison, so a plain clamp would not catch it; it has to come out
    // as 0.
    EXPECT_EQ(gain_db_clamp_round(NAN), 0.0);
    EXPECT_EQ(gain_db_clamp_round(-INFINITY), -110.0);
}

// Deltas add up until they hold a whole dB, which is returned while the rest is kept: three times
// 0.4 is 1.2, giving 1 and leaving 0.2. The axis with the larger magnitude counts, vertical on a
// tie, and vertical is negated. So two steps of 0.7 on both axes reach -1.4, giving -1 and leaving
// -0.4.
TEST(Gain, SmoothScrollAccumulator) {
    struct Step {
        double dx, dy;
        int db;
        double remainder;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"three horizontal 0.4", {{0.4, 0, 0, 0.4}, {0.4, 0, 0, 0.8}, {0.4, 0, 1, 0.2}}},
        {"vertical 1 moves down", {{0, 1, -1, 0}}},
        {"vertical up by 2.5", {{0, -2.5, 2, 0.5}}},
        {"vertical wins a tie", {{0.7, 0.7, 0, -0.7}, {0.7, 0.7, -1, -0.4}}},
        {"horizontal wins when larger", {{-1.2, 0.3, -1, -0.2}}},
        {"back and forth", {{0.9, 0, 0, 0.9}, {-0.9, 0, 0, 0}, {-0.9, 0, 0, -0.9}, {-0.2, 0, -1, -0.1}}},
        {"a wild delta is bounded", {{1e300, 0, 200, 0}}},
    };
    for (const Case& c : cases) {
        // Starts at zero for each case and is carried through its steps, so their order matters.
        double accum = 0;
        for (const Step& s : c.steps) {
            EXPECT_EQ(gain_scroll_smooth_step(&accum, s.dx, s.dy), s.db) << c.what;
            // Sums of values like 0.4 are not exact in binary, hence the tolerance.
            EXPECT_NEAR(accum, s.remainder, 1e-9) << c.what;
            EXPECT_GT(accum, -1.0);
            EXPECT_LT(accum, 1.0);
        }
    }
    // A NaN delta must leave the remainder alone. Once added it would turn the sum into NaN, and
    // every later step with it.
    double accum = 0.3;
    EXPECT_EQ(gain_scroll_smooth_step(&accum, NAN, 0), 0);
    EXPECT_EQ(accum, 0.3);
}

}  // namespace
