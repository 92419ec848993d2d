/*
 * Checks the log's line format, its length limit and its copy to a view, by capturing stderr
 * around log_line. A line is a 22-byte time prefix, the message and a newline; the tests split off
 * the prefix by position, since the time itself varies. The view callback gathers its copies in a
 * global list that the test clears first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"

namespace {

std::vector<std::string> g_view_lines;
// The callback owns the copy it is given, so it has to free it.
void collect(char* copy) {
    g_view_lines.emplace_back(copy);
    std::free(copy);
}

// The message part of the last line written to stderr.
std::string last_stderr_line(const std::string& captured) {
    // The returned line still carries the time prefix; the callers skip its 22 bytes.
    std::string s = captured;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

TEST(Log, LineFrame) {
    testing::internal::CaptureStderr();
    log_line("%s=%d", "value", 42);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.back(), '\n');
    std::string line = last_stderr_line(out);
    // "[YYYY-MM-DD HH:MM:SS] " is 22 characters.
    ASSERT_EQ(line.size(), 22u + 8u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[5], '-');
    EXPECT_EQ(line[11], ' ');
    EXPECT_EQ(line[20], ']');
    EXPECT_EQ(line.substr(21), " value=42");
}

TEST(Log, EmptyMessageIsThePrefixAlone) {
    testing::internal::CaptureStderr();
    log_line("%s", "");
    std::string line = last_stderr_line(testing::internal::GetCapturedStderr());
    EXPECT_EQ(line.size(), 22u);
    EXPECT_EQ(line.back(), ' ');
}

TEST(Log, LongMessagesAreCutAtACharacterBoundary) {
    // A message keeps at most 2047 bytes. After 2045 ASCII bytes a 3-byte character would end at
    // 2048, so the cut falls back to 2045.
    struct Case {
        std::string message;
        size_t expect_bytes;
    } cases[] = {
        {std::string(3000, 'x'), 2047},
        // 2046 ASCII bytes then a 2-byte character: cutting at 2047 would split it.
        {std::string(2046, 'a') + "\xc3\xa9" + "tail", 2046},
        // A 3-byte character straddling the cut.
        {std::string(2045, 'a') + "\xe2\x82\xac" + "tail", 2045},
        {std::string(2047, 'b'), 2047},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        log_line("%s", c.message.c_str());
        std::string line = last_stderr_line(testing::internal::GetCapturedStderr());
        ASSERT_GE(line.size(), 22u);
        EXPECT_EQ(line.size() - 22, c.expect_bytes);
        EXPECT_EQ(line.substr(22), c.message.substr(0, c.expect_bytes));
    }
}

TEST(Log, InvalidBytesAtTheCutAreReplacedNotDropped) {
    // Stray continuation bytes belong to no character, so the cut does not step back over them and
    // each one kept becomes '?': 5 + 2042 = 2047 bytes in the second case.
    struct Case {
        std::string message;
        std::string expect;
    } cases[] = {
        {std::string(3000, '\x80'), std::string(2047, '?')},
        {"head " + std::string(2100, '\xbf'), "head " + std::string(2042, '?')},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        log_line("%s", c.message.c_str());
        std::string line = last_stderr_line(testing::internal::GetCapturedStderr());
        ASSERT_GE(line.size(), 22u);
        EXPECT_EQ(line.substr(22), c.expect);
    }
}

TEST(Log, ViewGetsValidCopiesOnlyWhileEnabled) {
    g_view_lines.clear();
    testing::internal::CaptureStderr();
    log_line("before");
    log_view_set(collect, true);
    log_line("during \xff");
    log_view_set(collect, false);
    log_line("after");
    testing::internal::GetCapturedStderr();
    // Read without waiting, so the callback has to run before log_line returns.
    ASSERT_EQ(g_view_lines.size(), 1u);
    EXPECT_EQ(g_view_lines[0].substr(22), "during ?");
    EXPECT_EQ(g_view_lines[0].find('\n'), std::string::npos);
}
