/*
 * Draws a two-channel level meter on whatever cairo context it is given, keeping nothing between
 * calls. meter_paint fills the background and draws the ticks, then converts each channel's levels
 * to dB and has meter_bar_draw paint them over the ticks. Ticks and bars use the same origin and
 * length, so a level lands on its own tick.
 */
#include "shell/meter_paint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kFloorDb = -120.0;
constexpr double kScaleX = 52.0;
// The ticks run from 17 to 87 and the bars cover 22 to 44 and 60 to 82, so tick ends stay visible
// around both.
constexpr double kScaleTop = 17.0, kScaleBottom = 87.0;
constexpr double kBarHeight = 22.0, kLeftBarY = 22.0, kRightBarY = 60.0;

struct Rgb {
    double r, g, b;
};
constexpr Rgb kBackground{0.07, 0.09, 0.11};
constexpr Rgb kMajorTick{0.40, 0.46, 0.52};
constexpr Rgb kMinorTick{0.23, 0.28, 0.34};
constexpr Rgb kScaleText{0.78, 0.82, 0.86};
constexpr Rgb kBarBackground{0.06, 0.08, 0.10};
constexpr Rgb kLeftBar{0.12, 0.38, 0.95};
constexpr Rgb kRightBar{0.90, 0.10, 0.08};
constexpr Rgb kPeak{1.0, 0.95, 0.78};
constexpr Rgb kLabel{0.95, 0.96, 0.98};

void colour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// The share of the scale that a dBFS value fills.
double fill_fraction(double db) { return (std::clamp(db, kFloorDb, 0.0) - kFloorDb) / -kFloorDb; }

}  // namespace

// Zero, negative values and NaN fail the comparison and give the floor, so log10 never sees them.
// 0.5 gives about -6.
double meter_dbfs(double value) { return value > 0.000001 ? 20.0 * std::log10(value) : kFloorDb; }

void meter_bar_draw(cairo_t* cr, double x, double y, double w, double h, double rms_db, double peak_db, bool left) {
    colour(cr, kBarBackground);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);

    colour(cr, left ? kLeftBar : kRightBar);
    // -30 dB fills 0.75 of the width.
    cairo_rectangle(cr, x, y, w * fill_fraction(rms_db), h);
    cairo_fill(cr);

    colour(cr, kPeak);
    // Shifted by 1 so that the 2-pixel marker is centred on the level.
    cairo_rectangle(cr, x + w * fill_fraction(peak_db) - 1.0, y, 2.0, h);
    cairo_fill(cr);

    char label[96];
    // Prints the values as passed in; only the drawn lengths are clamped to the scale.
    std::snprintf(label, sizeof label, "%c RMS %.1f dBFS   PK %.1f dBFS", left ? 'L' : 'R', rms_db, peak_db);
    cairo_set_font_size(cr, 10.0);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, label, &ext);
    colour(cr, kLabel);
    // cairo places text by its baseline, hence the added text height: with y 22, h 22 and a height
    // of 8, the baseline is 37.
    cairo_move_to(cr, x + 6.0, y + (h - ext.height) / 2.0 + ext.height);
    cairo_show_text(cr, label);
}

void meter_paint(cairo_t* cr, int width, int height, const MeterValues* v) {
    // 52 pixels on the left and 14 on the right stay free: a width of 1300 gives 1234. Areas
    // narrower than 360 are laid out as if 360 wide.
    double length = std::max(width, 360) - 66.0;
    double baseline = std::max(height, 108) - 5.0;

    colour(cr, kBackground);
    cairo_paint(cr);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    for (int db = -120; db <= 0; db += 5) {
        // -60 falls in the middle, at 52 + length / 2.
        double x = kScaleX + length * (db + 120) / 120.0;
        bool major = db % 10 == 0;
        cairo_set_line_width(cr, major ? 1.0 : 0.5);
        colour(cr, major ? kMajorTick : kMinorTick);
        cairo_move_to(cr, x, kScaleTop);
        cairo_line_to(cr, x, kScaleBottom);
        cairo_stroke(cr);
        if (db % 20 == 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%d", db);
            colour(cr, kScaleText);
            cairo_set_font_size(cr, 9.0);
            cairo_move_to(cr, x - 10.0, baseline);
            cairo_show_text(cr, text);
        }
    }

    meter_bar_draw(cr, kScaleX, kLeftBarY, length, kBarHeight, meter_dbfs(v->rms[0]), meter_dbfs(v->peak[0]), true);
    meter_bar_draw(cr, kScaleX, kRightBarY, length, kBarHeight, meter_dbfs(v->rms[1]), meter_dbfs(v->peak[1]), false);
}
