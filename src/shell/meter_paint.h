// The two level meters, drawn on any cairo context: a -120..0 dBFS scale, the RMS of each
// side as a bar and its peak as a marker.
#pragma once
#include <cairo.h>

// Levels as fractions of full scale.
struct MeterValues {
    double rms[2];
    double peak[2];
};

// dBFS of a fraction of full scale; -120 at or below 0.000001.
double meter_dbfs(double value);
// The whole meter area of `width` x `height` pixels.
void meter_paint(cairo_t* cr, int width, int height, const MeterValues* v);
// One bar at (x, y) of w x h: background, RMS bar (blue left, red right), peak marker, label.
void meter_bar_draw(cairo_t* cr, double x, double y, double w, double h, double rms_db, double peak_db, bool left);
