// The level meters painted on an image surface, read back pixel by pixel.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdint>

#include "shell/meter_paint.h"

namespace {

struct Rgb8 {
    int r, g, b;
};

class Canvas {
public:
    Canvas(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr_(cairo_create(surface_)) {}
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // Paints the meters as if the area were width x height (the surface may be larger).
    void paint(int width, int height, const MeterValues& v) {
        meter_paint(cr_, width, height, &v);
        cairo_surface_flush(surface_);
    }
    Rgb8 at(int x, int y) const {
        const uint8_t* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
        return {static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff), static_cast<int>(px & 0xff)};
    }
    // Any bright (text) pixel in the box.
    bool bright_in(int x0, int y0, int x1, int y1) const {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (at(x, y).r > 120) return true;
        return false;
    }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

::testing::AssertionResult is(Rgb8 got, double r, double g, double b) {
    auto near = [](int v, double f) { return std::abs(v - static_cast<int>(std::lround(f * 255))) <= 2; };
    if (near(got.r, r) && near(got.g, g) && near(got.b, b)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << got.r << "," << got.g << "," << got.b << ") is not ("
                                         << std::lround(r * 255) << "," << std::lround(g * 255) << ","
                                         << std::lround(b * 255) << ")";
}

constexpr double kBg[3] = {0.07, 0.09, 0.11};
constexpr double kBarBg[3] = {0.06, 0.08, 0.10};
constexpr double kBlue[3] = {0.12, 0.38, 0.95};
constexpr double kRed[3] = {0.90, 0.10, 0.08};
constexpr double kPeak[3] = {1.0, 0.95, 0.78};
#define IS(px, c) is(px, c[0], c[1], c[2])

// Rows inside each bar below its label's text, and the length of the scale.
constexpr int kLeftRow = 42, kRightRow = 80;

TEST(MeterPaint, SilenceShowsEmptyBarsAndThePeakAtTheLeftEnd) {
    Canvas c(800, 120);
    c.paint(800, 120, MeterValues{{0, 0.000001}, {0, 0}});
    int length = 800 - 66;
    EXPECT_TRUE(IS(c.at(3, 3), kBg));
    EXPECT_TRUE(IS(c.at(52 + length - 4, kLeftRow), kBarBg));
    EXPECT_TRUE(IS(c.at(52 + length / 2, kRightRow), kBarBg));
    EXPECT_TRUE(IS(c.at(52, kLeftRow), kPeak));   // marker from 51 to 53
    EXPECT_TRUE(IS(c.at(52, kRightRow), kPeak));
    EXPECT_TRUE(IS(c.at(54, kLeftRow), kBarBg));
}

TEST(MeterPaint, BarsAndMarkersFollowTheLevels) {
    struct Case {
        double rms, peak;     // fractions of full scale
        double rms_fill;      // share of the scale the bar fills
        double peak_at;       // share where the marker sits
    } cases[] = {
        {1.0, 1.0, 1.0, 1.0},
        {0.001, 0.1, 0.5, 5.0 / 6.0},  // -60 dBFS bar, -20 dBFS peak
        {0.01, 2.0, 4.0 / 6.0, 1.0},   // above full scale: clamped at 0 dBFS
    };
    for (const Case& k : cases) {
        Canvas c(800, 120);
        c.paint(800, 120, MeterValues{{k.rms, k.rms}, {k.peak, k.peak}});
        int length = 800 - 66;
        int end = 52 + static_cast<int>(length * k.rms_fill);
        int peak = 52 + static_cast<int>(length * k.peak_at);
        EXPECT_TRUE(IS(c.at(end - 4, kLeftRow), kBlue)) << k.rms;
        EXPECT_TRUE(IS(c.at(end - 4, kRightRow), kRed)) << k.rms;
        if (k.rms_fill < 1.0) {
            EXPECT_TRUE(IS(c.at(end + 4, kLeftRow), kBarBg)) << k.rms;
            EXPECT_TRUE(IS(c.at(end + 4, kRightRow), kBarBg)) << k.rms;
        }
        EXPECT_TRUE(IS(c.at(peak, kLeftRow), kPeak)) << k.peak;
        EXPECT_TRUE(IS(c.at(peak, kRightRow), kPeak)) << k.peak;
    }
}

TEST(MeterPaint, SmallAreasKeepTheMinimumScaleAndLabelBaseline) {
    // An area 200 x 60 still gets a 294-pixel scale and labels on baseline 103.
    Canvas c(400, 120);
    c.paint(200, 60, MeterValues{{1.0, 1.0}, {1.0, 1.0}});
    EXPECT_TRUE(IS(c.at(52 + 294 - 4, kLeftRow), kBlue));
    EXPECT_TRUE(IS(c.at(52 + 294 + 4, kLeftRow), kBg));
    EXPECT_TRUE(c.bright_in(40, 94, 80, 103));    // "-120" ends on the baseline
    EXPECT_FALSE(c.bright_in(40, 104, 80, 119));

    Canvas tall(800, 160);
    tall.paint(800, 160, MeterValues{});
    EXPECT_TRUE(tall.bright_in(40, 146, 80, 155));  // baseline 155 = height - 5
    EXPECT_FALSE(tall.bright_in(40, 94, 80, 103));
}

TEST(MeterPaint, Dbfs) {
    struct Case {
        double value, db;
    } cases[] = {{0, -120}, {-1, -120}, {0.000001, -120}, {1e-7, -120}, {1e-12, -120}, {1.0, 0}, {0.1, -20}, {0.001, -60}, {2.0, 6.0206}};
    for (const Case& c : cases) EXPECT_NEAR(meter_dbfs(c.value), c.db, 1e-3) << c.value;
    EXPECT_GT(meter_dbfs(0.0000011), -120.0);
}

// The labels load fonts: cairo's and the font library's caches are emptied at the end, so
// that the leak check sees only what the painting itself might leave.
class FontCaches : public ::testing::Environment {
public:
    void TearDown() override {
        cairo_debug_reset_static_data();
        FcFini();
    }
};
const ::testing::Environment* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

}  // namespace
