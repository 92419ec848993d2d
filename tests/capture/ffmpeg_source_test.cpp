// The audio-file source against a stand-in ffmpeg on PATH (what it is given, what it writes)
// and against the real ffmpeg (a generated WAV decoded bit for bit).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/ffmpeg_source.h"
#include "platform/clock.h"
#include "support/log_capture.h"

namespace {

// mkdtemp fills in the X characters of the array itself, so t holds the real folder name
// afterwards. An empty string means the folder could not be made.
std::string make_temp_dir() {
    char t[] = "/tmp/qv-ffmpeg-XXXXXX";
    return mkdtemp(t) ? t : "";
}

// A file that cannot be opened reads as an empty string, so FakeFfmpeg::runs() gives 0 while no
// report exists yet.
std::string read_file(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// PATH for the duration of a test.
class PathScope {
public:
    // The old value is copied at once, because setenv may invalidate the pointer getenv returned.
    // had_ keeps an unset PATH apart from one that was set but empty, so the destructor can
    // restore either.
    explicit PathScope(const std::string& path) {
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("PATH", path.c_str(), 1);
    }
    ~PathScope() {
        if (had_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    bool had_ = false;
    std::string old_;
};

struct FakeFfmpeg {
    std::string dir = make_temp_dir();
    std::string bin = dir + "/bin";
    std::string report = dir + "/report";
    std::string plan = dir + "/plan";
    std::string state = dir + "/state";
    FakeFfmpeg() {
        mkdir(bin.c_str(), 0700);
        EXPECT_EQ(symlink(QUORVEL_FAKE_FFMPEG, (bin + "/ffmpeg").c_str()), 0);
        setenv("QV_FAKE_FFMPEG_REPORT", report.c_str(), 1);
        setenv("QV_FAKE_FFMPEG_PLAN", plan.c_str(), 1);
        setenv("QV_FAKE_FFMPEG_STATE", state.c_str(), 1);
    }
    ~FakeFfmpeg() {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // whole plan is on disk before the caller goes on. Calling it again in mid-test changes what
    // later passes of a looping source do.
    void set_plan(const std::string& text) { std::ofstream(plan) << text; }
    // Starts of the stand-in: each writes its report before any output.
    int runs() {
        std::istringstream lines(read_file(report));
        int r = 0;
        // rfind with position 0 is a prefix test, so the "fds" and "arg" lines of a report add
        // nothing to the count.
        for (std::string l; std::getline(lines, l);) r += l.rfind("run ", 0) == 0;
        return r;
    }
};

// Reads until `frames` frames came or the source ended; every read is non-blocking, so the
// loop polls (bounded, against a hang).
std::vector<uint8_t> read_until(FfmpegSource* src, size_t frames, size_t cap = 2048, size_t* max_call = nullptr) {
    std::vector<uint8_t> out;
    // A frame is 4 bytes, two channels of 16 bits, so cap counts frames and the buffer holds cap *
    // 4 bytes.
    std::vector<uint8_t> buf(cap * 4);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The result may hold more than `frames`, since one call can return up to cap frames, and less
    // when the source ends or 20 s pass. Callers therefore check the size themselves.
    while (out.size() < frames * 4 && !src->eof && std::chrono::steady_clock::now() < end) {
        size_t n = ffmpeg_read_frames(src, buf.data(), cap);
        if (max_call && n > *max_call) *max_call = n;
        if (n == 0) {
            // Zero frames with eof still unset means nothing is ready yet, not that the source is
            // over.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n * 4));
    }
    return out;
}

// The cast wraps the expected value at 256: with first = 0, byte 255 must be 255 and byte 256 must
// be 0 again. An empty vector passes, so the tests check the length separately.
bool counting_from(const std::vector<uint8_t>& v, uint8_t first) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != static_cast<uint8_t>(first + i)) return false;
    return true;
}

TEST(FfmpegFake, GetsItsArgvAndOnlyTheStandardDescriptors) {
    FakeFfmpeg fake;
    PathScope path("relative/dir:" + fake.bin);
    fake.set_plan("exit 0\n");
    // A descriptor the process left inheritable must not reach the child.
    int leaked = open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are expected in the child anyway, so the probe proves something only with
    // a number above them. It is opened without O_CLOEXEC and would survive an exec if nothing
    // closed it.
    ASSERT_GE(leaked, 3);
    // Spaces, quotes and backslashes must reach the child as one unchanged argument; any
    // shell-like quoting or splitting on the way would show up in the report.
    const std::string weird = fake.dir + "/-odd name \"quoted\" back\\slash\\";
    auto src = std::make_unique<FfmpegSource>();
    ffmpeg_source_init(src.get(), weird.c_str(), false);
    char err[256];
    ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err)) << err;
    read_until(src.get(), 1);
    EXPECT_EQ(src->eof, 1);
    ffmpeg_close(src.get());
    close(leaked);
    // The whole report is compared as one string, so the order of the arguments counts, and a
    // second start or an extra descriptor fails the test as well.
    std::string expected = "run 1\nfds 0 1 2\n";
    for (const char* a : {"-v", "error", "-nostdin", "-protocol_whitelist", "file", "-i"}) expected += std::string("arg ") + a + "\n";
    expected += "arg file:" + weird + "\n";
    for (const char* a : {"-vn", "-sn", "-dn", "-f", "s16le", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "pipe:1"})
        expected += std::string("arg ") + a + "\n";
    EXPECT_EQ(read_file(fake.report), expected);
}

TEST(FfmpegFake, ReadingTable) {
    struct Case {
        const char* name;
        std::string plan;
        bool loop;
        size_t want_frames;
        size_t cap;
        size_t expect_frames;  // frames read in all
        bool expect_eof;
        int min_runs;
    };
    // Frame counts are the planned bytes divided by 4, rounded down: 4002 bytes give 1000 frames
    // and drop 2 bytes, and 1000 + 1001 + 999 + 4000 = 7000 bytes give 1750. The rows that don't
    // loop ask for more frames than the plan holds, so reading stops at the end of the source. The
    // looping row needs four passes of 100 frames to reach 350.
    const Case cases[] = {
        {"whole file, odd tail dropped", "bytes 4002\nexit 0\n", false, 100000, 2048, 1000, true, 1},
        {"small writes up to the exit lose nothing",
         "bytes 1000\nsleep 1\nbytes 1001\nsleep 1\nbytes 999\nbytes 4000\nexit 0\n", false, 100000, 2048, 1750, true, 1},
        {"bytes written just before the exit", "sleep 30\nbytes 40000\nexit 3\n", false, 100000, 2048, 10000, true, 1},
        {"closed output, then more time alive", "bytes 800\nclose\nsleep 200\nexit 0\n", false, 100000, 2048, 200, true,
         1},
        // The process is gone while its output is still open and more comes: the end is the end
        // of the pipe, not the exit.
        {"output outlives the process", "bytes 400\ndetach\nsleep 150\nbytes 4000\nexit 0\n", false, 100000, 2048,
         1100, true, 1},
        {"capacity bounds each call", "bytes 40000\nexit 0\n", false, 100000, 2048, 10000, true, 1},
        {"looping restarts and continues", "bytes 400\nexit 0\n", true, 350, 2048, 350, false, 4},
        {"an error exit without output ends", "exit 1\n", false, 1, 2048, 0, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case starts the report and the state file from nothing, so run
        // counts don't carry over.
        FakeFfmpeg fake;
        PathScope path(fake.bin);
        fake.set_plan(c.plan);
        auto src = std::make_unique<FfmpegSource>();
        ffmpeg_source_init(src.get(), "/some/file.flac", c.loop);
        char err[256];
        ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err)) << err;
        size_t biggest = 0;
        std::vector<uint8_t> got = read_until(src.get(), c.want_frames, c.cap, &biggest);
        // A looping source has no last frame and one call may run past the target, so only a lower
        // bound holds there. Without looping the count must be exact.
        if (c.loop)
            EXPECT_GE(got.size() / 4, c.expect_frames);
        else
            EXPECT_EQ(got.size() / 4, c.expect_frames);
        // Each row passes a cap of 2048 frames, so this checks that no single call returned more
        // than its buffer was said to hold.
        EXPECT_LE(biggest, 2048u);
        // In the looping row a pass is 400 bytes, so the second pass must begin with 400 mod 256 =
        // 144. A pass that began at 0 again would fail here.
        EXPECT_TRUE(counting_from(got, 0));  // nothing lost, nothing twice, across restarts too
        EXPECT_EQ(src->eof, c.expect_eof ? 1 : 0);
        EXPECT_GE(fake.runs(), c.min_runs);
        if (c.expect_eof) {
            // Once the end is reported, further reads must keep giving 0 frames and the pipe must
            // already be closed, before ffmpeg_close is called.
            uint8_t buf[16];
            EXPECT_EQ(ffmpeg_read_frames(src.get(), buf, 4), 0u);
            EXPECT_EQ(src->child.out_fd, -1);
        }
        ffmpeg_close(src.get());
    }
}

TEST(FfmpegFake, PartialFramesWaitInCarry) {
    FakeFfmpeg fake;
    PathScope path(fake.bin);
    // Six bytes are one frame and a half. The pause of 300 ms leaves time to look at the source
    // while the half frame is waiting.
    fake.set_plan("raw 010203040506\nsleep 300\nraw 0708\nexit 0\n");
    auto src = std::make_unique<FfmpegSource>();
    ffmpeg_source_init(src.get(), "/x.wav", false);
    char err[256];
    ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err));
    std::vector<uint8_t> first = read_until(src.get(), 1);
    ASSERT_EQ(first, (std::vector<uint8_t>{1, 2, 3, 4}));
    // Bytes 5 and 6 stay behind in the carry; a read hands out whole frames and must not count
    // them as one.
    EXPECT_EQ(src->carry.len, 2u);
    EXPECT_EQ(src->eof, 0);
    // The late bytes 7 and 8 have to join the two kept ones. Dropping the carry between calls
    // would shift all later samples by half a frame.
    std::vector<uint8_t> second = read_until(src.get(), 1);
    EXPECT_EQ(second, (std::vector<uint8_t>{5, 6, 7, 8}));
    ffmpeg_close(src.get());
}

// A looping file that yields nothing is started again without end, but each pass waits:
// 500 ms, then twice as long each time, and the source says so once. A pass with frames
// starts the next one at once again.
TEST(FfmpegFake, ShortFileLoopsWithoutEndBackingOff) {
    LogCapture log;
    FakeFfmpeg fake;
    PathScope path(fake.bin);
    // Two bytes are less than one frame, so each pass ends without audio although ffmpeg did write
    // something.
    fake.set_plan("raw 0102\nexit 0\n");
    auto src = std::make_unique<FfmpegSource>();
    ffmpeg_source_init(src.get(), "/x.wav", true);
    char err[256];
    ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err));
    uint8_t buf[64];
    std::vector<uint32_t> waits;  // each new wait, in order
    uint64_t due = 0, wait_from = 0;
    int runs_before_wait = 0;
    // Drives the source the way its user would, by repeated non-blocking reads, and watches the
    // retry fields between calls. Each new retry_at_ns is recorded as one wait, and the next rise
    // in the run count is checked against it.
    auto poll_until = [&](const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) {
            uint64_t before = platform_counter_now();
            EXPECT_EQ(ffmpeg_read_frames(src.get(), buf, 16), 0u);
            // Comparing with the last seen due time records a wait once, although the same value
            // is seen on many polls while it lasts.
            if (src->retry_at_ns != 0 && src->retry_at_ns != due) {
                // The wait began during this call, so no later than `before`.
                due = src->retry_at_ns;
                wait_from = before;
                runs_before_wait = fake.runs();
                waits.push_back(src->retry_ms);
            }
            // The run count was noted when the wait was seen, so a higher count means the next
            // pass has started. The time is measured from before the call that began the wait, so
            // it cannot come out shorter than the real one. A wait of 500 ms is compared as
            // 500000000 ns.
            if (wait_from && fake.runs() > runs_before_wait) {
                EXPECT_GE(platform_counter_now() - wait_from, uint64_t{waits.back()} * 1000000u)
                    << "a pass started before its wait was over";
                // Zero marks this wait as checked, so later polls of the same pass don't measure
                // it again.
                wait_from = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    // Four starts have three waits between them, so at least 500 + 1000 + 2000 ms pass here.
    poll_until([&] { return fake.runs() >= 4; });
    EXPECT_EQ(waits, (std::vector<uint32_t>{500, 1000, 2000})) << "runs " << fake.runs();
    EXPECT_EQ(src->eof, 0);
    // Three waits have gone by, yet the message must stand in the log once, with the first wait in
    // its text.
    EXPECT_EQ(log.count("FIX23: audio file pass gave no audio (ffmpeg: no message); trying again after 500 ms, "
                        "doubling up to 5000 ms"),
              1u);
    // Passes with frames: no wait before the next.
    fake.set_plan("bytes 8\nexit 0\n");
    // Four frames take two of the new 8-byte passes. The wait after the last empty pass may still
    // be running; it would be 4000 ms, well inside the 20 s that read_until allows.
    std::vector<uint8_t> got = read_until(src.get(), 4);
    EXPECT_EQ(got.size(), 16u);
    // A pass with frames must clear both retry fields, or the next empty pass would carry on from
    // the old, longer wait.
    EXPECT_EQ(src->retry_ms, 0u);
    EXPECT_EQ(src->retry_at_ns, 0u);
    ffmpeg_close(src.get());
}

// An ffmpeg that runs and writes nothing leaves one line once it has been quiet for 5 s.
TEST(FfmpegFake, AQuietRunningFfmpegLeavesALine) {
    LogCapture log;
    FakeFfmpeg fake;
    PathScope path(fake.bin);
    fake.set_plan("sleep 30000\nexit 0\n");
    auto src = std::make_unique<FfmpegSource>();
    ffmpeg_source_init(src.get(), "/x.wav", false);
    char err[256];
    ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err));
    const std::string line = "FIX23: ffmpeg still runs but gave no audio for 5000 ms: no message";
    uint8_t buf[64];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains(line) && std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(ffmpeg_read_frames(src.get(), buf, 16), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Twenty more reads after the line has appeared show that it isn't repeated while the silence
    // goes on.
    for (int i = 0; i < 20; ++i) ffmpeg_read_frames(src.get(), buf, 16);
    EXPECT_EQ(log.count(line), 1u);
    // Silence alone must not end the source. The close that follows therefore meets a child that
    // is still running.
    EXPECT_EQ(src->eof, 0);
    ffmpeg_close(src.get());
}

TEST(FfmpegStart, FailureTexts) {
    FakeFfmpeg fake;
    std::string empty_dir = fake.dir + "/empty";
    mkdir(empty_dir.c_str(), 0700);
    // The process id in the name keeps test processes running at the same time from sharing the
    // relative folder name.
    std::string rel = "qv-rel-" + std::to_string(getpid());
    struct Case {
        const char* name;
        std::string path_env;
        std::string file;
        const char* error;
    };
    const Case cases[] = {
        {"no ffmpeg on PATH", empty_dir, "/x.wav", "ffmpeg.exe launch failed, error=2"},
        {"only a relative PATH entry holds it", rel, "/x.wav", "ffmpeg.exe launch failed, error=2"},
        {"empty PATH entry is not the current folder", ":", "/x.wav", "ffmpeg.exe launch failed, error=2"},
        {"empty path", fake.bin, "", "Audio path cannot convert to Unicode"},
        {"path not UTF-8", fake.bin, "/x\xff.wav", "Audio path cannot convert to Unicode"},
    };
    // A relative folder holding an ffmpeg, which the search must never use.
    char cwd[4096];
    // The working folder belongs to the whole process, so it is saved here and put back at the end
    // of the test.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(fake.dir.c_str()), 0);
    mkdir(rel.c_str(), 0700);
    // Both links would start if they were found: this one through the relative PATH entry, the
    // next through an empty entry taken as the current folder. A search that used either would
    // make ffmpeg_start succeed and fail the case.
    ASSERT_EQ(symlink(QUORVEL_FAKE_FFMPEG, (rel + "/ffmpeg").c_str()), 0);
    ASSERT_EQ(symlink(QUORVEL_FAKE_FFMPEG, "ffmpeg"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathScope path(c.path_env);
        auto src = std::make_unique<FfmpegSource>();
        ffmpeg_source_init(src.get(), c.file.c_str(), false);
        char err[256] = "";
        EXPECT_FALSE(ffmpeg_start(src.get(), err, sizeof err));
        EXPECT_STREQ(err, c.error);
        // A failed start must leave no descriptor and no process id behind, and reading or closing
        // the source afterwards must still work.
        EXPECT_EQ(src->child.out_fd, -1);
        EXPECT_EQ(src->child.pid, -1);
        uint8_t buf[16];
        EXPECT_EQ(ffmpeg_read_frames(src.get(), buf, 4), 0u);
        ffmpeg_close(src.get());
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(FfmpegFake, LoopRestartFailureIsKept) {
    FakeFfmpeg fake;
    PathScope path(fake.bin);
    // Eight bytes are two frames, exactly one pass, so the next frame can only come from a
    // restart.
    fake.set_plan("bytes 8\nexit 0\n");
    auto src = std::make_unique<FfmpegSource>();
    ffmpeg_source_init(src.get(), "/x.wav", true);
    char err[256];
    ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err));
    // read_until returns as soon as both frames are in. The test counts on the next pass not
    // having started by then, because the link is removed right after.
    ASSERT_EQ(read_until(src.get(), 2).size(), 8u);
    ASSERT_EQ(unlink((fake.bin + "/ffmpeg").c_str()), 0);  // the next pass cannot start
    // Nothing is expected from this read; it only drives the source until the restart fails and
    // eof is set.
    read_until(src.get(), 1);
    EXPECT_EQ(src->eof, 1);
    // The failed restart must leave the same text in the source that a failed first start gives
    // its caller.
    EXPECT_STREQ(src->error, "ffmpeg.exe launch failed, error=2");
    ffmpeg_close(src.get());
}

// ---- Real ffmpeg -------------------------------------------------------------------------

void put16(std::vector<uint8_t>& v, uint16_t x) {
    // Low byte first, as WAV wants it on any host: 0x1234 becomes 34 12. put32 writes its low half
    // first for the same reason.
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x));
    put16(v, static_cast<uint16_t>(x >> 16));
}

// Writes a 16-bit stereo WAV of random bytes and returns the samples alone, for comparison with
// the decoded output. The generator gives the same bytes for the same seed, so a failure can be
// repeated.
std::vector<uint8_t> write_wav(const std::string& path, size_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> pcm(frames * 4);
    for (auto& b : pcm) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> w = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the fmt chunk and
    // 8 for the data header make 36, plus the samples.
    put32(w, static_cast<uint32_t>(36 + pcm.size()));
    for (char c : std::string("WAVEfmt ")) w.push_back(static_cast<uint8_t>(c));
    // The fmt fields describe plain PCM with 2 channels, 44100 Hz, 176400 bytes per second, 4
    // bytes per frame and 16 bits. They match the format ffmpeg is asked to output, so no
    // resampling or mixing may change a bit.
    put32(w, 16);
    put16(w, 1);
    put16(w, 2);
    put32(w, 44100);
    put32(w, 44100 * 4);
    put16(w, 4);
    put16(w, 16);
    for (char c : std::string("data")) w.push_back(static_cast<uint8_t>(c));
    put32(w, static_cast<uint32_t>(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(w.data()), static_cast<long>(w.size()));
    return pcm;
}

TEST(FfmpegReal, DecodesAWavBitForBit) {
    std::string dir = make_temp_dir();
    struct Case {
        const char* name;
        std::string file;
        bool loop;
    };
    const Case cases[] = {
        {"a name with spaces", dir + "/a file with spaces.wav", false},
        {"a name that looks like an option and a protocol", dir + "/-i http:x.wav", false},
        {"looping gives the file again", dir + "/loop.wav", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 44223 frames are a little over a second and no multiple of the 2048-frame read size, so
        // the last read is a short one.
        std::vector<uint8_t> pcm = write_wav(c.file, 44100 + 123, 7);
        auto src = std::make_unique<FfmpegSource>();
        ffmpeg_source_init(src.get(), c.file.c_str(), c.loop);
        char err[256];
        ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err)) << err;
        size_t want = pcm.size() / 4 * (c.loop ? 2 : 1);
        // Without looping one frame more than the file holds is requested, so the loop runs on to
        // the end of the source and any surplus frame would be seen.
        std::vector<uint8_t> got = read_until(src.get(), want + (c.loop ? 0 : 1));
        if (c.loop) {
            ASSERT_GE(got.size(), want * 4);
            // The last read may reach into a third pass, so the result is cut to two passes before
            // the comparison.
            got.resize(want * 4);
            std::vector<uint8_t> twice = pcm;
            twice.insert(twice.end(), pcm.begin(), pcm.end());
            EXPECT_TRUE(got == twice);
            EXPECT_EQ(src->eof, 0);
        } else {
            EXPECT_EQ(got.size(), pcm.size());
            EXPECT_TRUE(got == pcm);
            EXPECT_EQ(src->eof, 1);
        }
        ffmpeg_close(src.get());
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A file ffmpeg cannot read is an error of the source, with ffmpeg's own reason; looping, the
// passes back off and the reason is said once.
TEST(FfmpegReal, AFileFfmpegCannotReadFailsWithItsReason) {
    std::string dir = make_temp_dir();
    std::ofstream(dir + "/empty.wav").flush();
    std::ofstream(dir + "/text.wav") << "not audio at all\n";
    struct Case {
        std::string file;
        std::string reason;
    } cases[] = {
        {"/nonexistent/quorvel/none.wav", "file:/nonexistent/quorvel/none.wav: No such file or directory"},
        {dir + "/empty.wav", "file:" + dir + "/empty.wav: Invalid data found when processing input"},
        {dir + "/text.wav", "file:" + dir + "/text.wav: Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto src = std::make_unique<FfmpegSource>();
        ffmpeg_source_init(src.get(), c.file.c_str(), false);
        char err[256];
        // The start succeeds even for a missing file, because launching ffmpeg works. The failure
        // shows only when its output ends without a frame.
        ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err)) << err;
        EXPECT_TRUE(read_until(src.get(), 1).empty());
        EXPECT_EQ(src->eof, 1);
        // eof alone also marks a normal end; failed is what tells this case apart from a file that
        // was played to its end.
        EXPECT_EQ(src->failed, 1);
        EXPECT_EQ(std::string(src->error), "ffmpeg gave no audio: " + c.reason);
        ffmpeg_close(src.get());

        // The capture begins after the pass without looping, so the count below covers the looping
        // source alone.
        LogCapture log;
        ffmpeg_source_init(src.get(), c.file.c_str(), true);
        ASSERT_TRUE(ffmpeg_start(src.get(), err, sizeof err)) << err;
        uint8_t buf[16];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // retry_ms reaches 1000 after a second empty pass, so the log has had two chances to
        // repeat the reason.
        while (src->retry_ms < 1000 && std::chrono::steady_clock::now() < end) {
            EXPECT_EQ(ffmpeg_read_frames(src.get(), buf, 4), 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(src->eof, 0);
        EXPECT_EQ(src->failed, 0);
        EXPECT_EQ(log.count("FIX23: audio file pass gave no audio (ffmpeg: " + c.reason + ")"), 1u) << log.text();
        ffmpeg_close(src.get());
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
