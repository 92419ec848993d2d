/*
 * Checks text helpers that work on UTF-8 bytes: trimming, conversion to UTF-16, cutting to a
 * length, repair, bounded copies and ASCII-only case folding. The tests pair inputs with exact
 * results, broken and truncated sequences among them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text.h"

TEST(Text, TrimInPlace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" \t\r\nmiddle part\r\n\t ", "middle part"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"a b", "a b"},
        {"\n\nlead", "lead"}, {"trail \x0b\x0c", "trail"},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        trim_in_place(buf);
        EXPECT_STREQ(buf, c.out) << "input [" << c.in << "]";
    }
    trim_in_place(nullptr);
}

TEST(Text, Utf8ToWide) {
    EXPECT_EQ(utf8_to_wide(nullptr), nullptr);
    EXPECT_EQ(utf8_to_wide(""), nullptr);
    EXPECT_EQ(utf8_to_wide("a\xff"), nullptr);
    EXPECT_EQ(utf8_to_wide("\xc0\x80"), nullptr);      // overlong NUL
    EXPECT_EQ(utf8_to_wide("\xed\xa0\x80"), nullptr);  // a surrogate
    // The result is zero-terminated and owned by the caller, who frees it.
    char16_t* one = utf8_to_wide("Z");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one[0], u'Z');
    EXPECT_EQ(one[1], 0);
    std::free(one);
    char16_t* mixed = utf8_to_wide("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5");  // é € 🎵
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(mixed[0], 0x00E9);
    EXPECT_EQ(mixed[1], 0x20AC);
    // Above U+FFFF a character becomes two units: U+1F3B5 less 0x10000 is 0xF3B5, whose upper ten
    // bits give 0xD83C and lower ten 0xDFB5.
    EXPECT_EQ(mixed[2], 0xD83C);
    EXPECT_EQ(mixed[3], 0xDFB5);
    EXPECT_EQ(mixed[4], 0);
    std::free(mixed);
}

TEST(Text, Utf8CutNeverSplitsACharacter) {
    const std::string s = "ab\xc3\xa9\xe2\x82\xac";  // a b é €, 7 bytes
    // é fills bytes 2 and 3 and € bytes 4 to 6, so limits of 5 and 6 fall back to 4, and 3 falls
    // back to 2.
    struct Case {
        size_t max;
        size_t expect;
    } cases[] = {{7, 7}, {6, 4}, {5, 4}, {4, 4}, {3, 2}, {2, 2}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(utf8_cut_length(s.data(), s.size(), c.max), c.expect) << c.max;
}

TEST(Text, Utf8CutStepsBackAtMostOneCharacter) {
    // The cut moves back only for a character that starts before it and ends after it. In the last
    // case é is complete at 3, so the stray byte there is kept and the cut remains 4.
    struct Case {
        std::string text;
        size_t max;
        size_t expect;
    } cases[] = {
        {std::string(100, '\x80'), 50, 50},                // continuation bytes of no character
        {"head " + std::string(100, '\xbf'), 50, 50},
        {"ab\xf0\x9f\x8e\xb5", 5, 2},                       // 4-byte character, 3 bytes before the cut
        {"\xf0\x9f\x8e\xb5\xbf", 4, 4},                     // cut right after a whole character
        {"a\xc3\xa9\x80\x80", 4, 4},                        // stray bytes after a whole character
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_cut_length(c.text.data(), c.text.size(), c.max), c.expect) << c.text.substr(0, 8);
}

TEST(Text, MakeValidReplacesOnlyBrokenBytes) {
    char text[] = "ok\xc3\xa9 \xff\xc3 end\xe2\x82";
    utf8_make_valid_in_place(text, std::strlen(text));
    // One '?' per broken byte keeps the length, so the repair fits in place; the unfinished € at
    // the end gives two.
    EXPECT_STREQ(text, "ok\xc3\xa9 ?? end??");
}

TEST(Text, FieldCopyAndAsciiCase) {
    char field[4];
    text_copy_field(field, sizeof field, "abcdef");
    EXPECT_STREQ(field, "abc");
    text_copy_field(field, sizeof field, nullptr);
    EXPECT_STREQ(field, "");
    EXPECT_TRUE(text_equal_ascii_nocase("DeviceID", "deviceid"));
    EXPECT_FALSE(text_equal_ascii_nocase("deviceid", "deviceidx"));
    // The last bytes, 0x89 and 0xA9, differ by 0x20 just as ASCII cases do, so folding that bit
    // everywhere would wrongly match.
    EXPECT_FALSE(text_equal_ascii_nocase("\xc3\x89", "\xc3\xa9"));  // only ASCII folds
    char s[] = "HomePod-\xc3\x89";
    text_lower_ascii(s);
    EXPECT_STREQ(s, "homepod-\xc3\x89");
    EXPECT_LT(str_compare("Content-Length", "content-length"), 0);  // byte order, case matters
}
