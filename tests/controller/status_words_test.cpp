// The status texts the window shows name the Linux facilities the program uses, whatever Windows
// name the same status carries in the diagnostic log, which keeps its text as it is.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/app_state.h"
#include "support/log_capture.h"

namespace {

std::string shown_after_set(const char* text) {
    auto app = std::make_unique<AppState>();
    app_set_status(app.get(), text);
    char s[kStatusTextCapacity];
    app_get_status(app.get(), s, sizeof s);
    return s;
}

TEST(StatusWords, TheWindowReadsLinuxWordsAndTheLogKeepsItsLine) {
    struct Case {
        const char* set;
        const char* shown;
    } cases[] = {
        {"FIX23: CreateFileMapping failed", "FIX23: shared memory block in /dev/shm could not be created"},
        {"F17: WASAPI capture manager start failed: F17 WASAPI capture manager initial start failed",
         "F17: PulseAudio/PipeWire capture start failed: F17 PulseAudio/PipeWire capture initial start failed"},
        {"F17: WASAPI capture manager start failed: F17 WASAPI manager allocation failed",
         "F17: PulseAudio/PipeWire capture start failed: F17 PulseAudio/PipeWire capture allocation failed"},
        {"F17: WASAPI capture manager start failed: F17 WASAPI manager thread start failed",
         "F17: PulseAudio/PipeWire capture start failed: F17 PulseAudio/PipeWire capture thread start failed"},
        {"FIX23: audio file open failed: ffmpeg.exe launch failed, error=2",
         "FIX23: audio file open failed: ffmpeg launch failed, error=2"},
        {"FIX23: audio file open failed: CreatePipe failed: 24", "FIX23: audio file open failed: pipe failed: 24"},
        // Texts without a Windows name are shown as they are.
        {"FIX23: audio file open failed: ffmpeg gave no audio: file:/x.wav: No such file or directory",
         "FIX23: audio file open failed: ffmpeg gave no audio: file:/x.wav: No such file or directory"},
        {"FIX23: STREAMING_READY stereo pair gate released", "FIX23: STREAMING_READY stereo pair gate released"},
        {"POWER_RESUME failed: automatic rebuild exhausted; press PLAY after checking network/HomePods",
         "POWER_RESUME failed: automatic rebuild exhausted; press PLAY after checking network/HomePods"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(shown_after_set(c.set), c.shown) << c.set;
        EXPECT_EQ(log.count_whole(c.set), 1u) << c.set;
    }
}

// A status at the store's limit stays whole characters when a replacement makes it longer.
TEST(StatusWords, ALongTextIsCutAtACharacterBoundary) {
    std::string text = "FIX23: audio file open failed: CreateFileMapping failed ";
    while (text.size() < kStatusTextCapacity - 3) text += "\u00e9";
    std::string shown = shown_after_set(text.c_str());
    EXPECT_LE(shown.size(), kStatusTextCapacity - 1);
    EXPECT_EQ(shown.rfind("FIX23: audio file open failed: shared memory block in /dev/shm could not be created ", 0), 0u);
    EXPECT_NE(static_cast<unsigned char>(shown.back()), 0xc3u) << "a character cut in half";
}

}  // namespace
