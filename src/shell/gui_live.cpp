// The live parts of the window: the 200 ms status timer, the gain sliders and the 33 ms meter
// redraw.
#include <cmath>
#include <cstdio>

#include "controller/pair_control.h"
#include "controller/pair_summary.h"
#include "controller/producer_steps.h"
#include "shell/gui.h"
#include "shell/gui_model.h"
#include "shell/meter_paint.h"

namespace {

constexpr int kGainPageDb = 10;

// The role travels inside the callback's pointer argument. Only 0 and 1 pass, because it then
// indexes two-element arrays; on refusal *role is left unchanged.
bool valid_role(gpointer data, int* role) {
    int r = GPOINTER_TO_INT(data);
    if (r != 0 && r != 1) return false;
    *role = r;
    return true;
}

// Moves a slider to a whole-dB value; its "value-changed" then runs gain_changed.
void gain_step(int role, int step_db) {
    GtkWidget* scale = gui_state()->gain_scale[role];
    // A step of 0 is normal: smooth scrolling may not yet have added up to a whole step.
    if (!scale || step_db == 0) return;
    double now = gtk_range_get_value(GTK_RANGE(scale));
    // From -33, Page Down asks for -43; the clamp keeps a step near either end within the gain
    // limits.
    gtk_range_set_value(GTK_RANGE(scale), gain_db_clamp_round(now + step_db));
}

}  // namespace

// Returns TRUE on each path, as FALSE would remove the timer and freeze the status text.
gboolean text_5hz(gpointer) {
    if (!gui_on_gtk_thread("text_5hz")) return TRUE;
    GuiState* g = gui_state();
    AppState* app = app_state();
    log_master_health(app);
    log_pt85_samples(app);
    log_snk_tx_audit(app);

    const char* format[2] = {"L %.0f dB", "R %.0f dB"};
    for (int role = 0; role < 2; ++role) {
        if (!g->gain_scale[role] || !g->gain_label[role]) continue;
        char text[32];
        // The number comes from the slider itself, so a value of -33 on role 0 shows as "L -33 dB"
        // even with no session.
        std::snprintf(text, sizeof text, format[role], gtk_range_get_value(GTK_RANGE(g->gain_scale[role])));
        gtk_label_set_text(GTK_LABEL(g->gain_label[role]), text);
    }
    char status[kStatusTextCapacity];
    app_get_status(app, status, sizeof status);
    if (g->status_label) gtk_label_set_text(GTK_LABEL(g->status_label), status);
    // Picks up running and power changes that no click announced, at the next tick at the latest.
    ui_update_buttons();
    return TRUE;
}

void gain_scale_setup(GtkWidget* scale) {
    gtk_widget_set_size_request(scale, 960, -1);
    gtk_widget_set_hexpand(scale, TRUE);
    // The scale draws no number of its own because text_5hz writes it to the label.
    gtk_scale_set_draw_value(GTK_SCALE(scale), FALSE);
    gtk_range_set_increments(GTK_RANGE(scale), 1.0, kGainPageDb);
    gtk_range_set_round_digits(GTK_RANGE(scale), 0);
    // Gives 111 marks: 12 labelled tens above, from -110 to 0, and 99 plain ones below. The
    // remainder test also works below zero, where -33 % 10 is -3 and -30 % 10 is 0.
    for (int db = -110; db <= 0; ++db) {
        if (db % 10 == 0) {
            char markup[32];
            std::snprintf(markup, sizeof markup, "<small>%d</small>", db);
            gtk_scale_add_mark(GTK_SCALE(scale), db, GTK_POS_TOP, markup);
        } else {
            gtk_scale_add_mark(GTK_SCALE(scale), db, GTK_POS_BOTTOM, nullptr);
        }
    }
    // Without these masks the widget may not receive the wheel and touchpad events that
    // gain_scroll handles.
    gtk_widget_add_events(scale, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
}

void gain_changed(GtkRange* range, gpointer data) {
    if (!gui_on_gtk_thread("gain_changed")) return;
    GuiState* g = gui_state();
    int role = 0;
    if (!valid_role(data, &role) || g->gain_guard[role]) return;
    double v = gtk_range_get_value(range);
    double x = gain_db_clamp_round(v);
    // A value that rounds from -33.4 to -33 differs by 0.4 and is written back to the slider; one
    // that is already whole skips this. Both reach pair_set_gain once, with the rounded value.
    if (std::fabs(v - x) > 0.0001) {
        g->gain_guard[role] = 1;  // the write-back's own echo is ignored above
        gtk_range_set_value(range, x);
        g->gain_guard[role] = 0;
    }
    pair_set_gain(app_state(), role, x);
}

// Returns TRUE even when nothing moves, which keeps GTK's own scroll handling from moving the
// slider as well.
gboolean gain_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    if (!gui_on_gtk_thread("gain_scroll")) return TRUE;
    int role = 0;
    if (!valid_role(data, &role) || !event) return TRUE;
    int step = 0;
    switch (event->direction) {
        case GDK_SCROLL_UP:
        case GDK_SCROLL_RIGHT: step = 1; break;
        case GDK_SCROLL_DOWN:
        case GDK_SCROLL_LEFT: step = -1; break;
        case GDK_SCROLL_SMOOTH:
        {
            gdouble dx = 0, dy = 0;
            if (!gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy)) return TRUE;
            // Touchpads send small fractions, so the remainder is kept between events, one per
            // role so that the two sliders do not mix.
            step = gain_scroll_smooth_step(&gui_state()->scroll_accum[role], dx, dy);
            break;
        }
    }
    gain_step(role, step);
    return TRUE;
}

// Page Up/Down move a slider by its page of 10 dB: GTK's own page step lands on the next of the
// marks, which sit at every dB here.
gboolean gain_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (!gui_on_gtk_thread("gain_key")) return FALSE;
    int role = 0;
    if (!valid_role(data, &role) || !event) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_Page_Up:
        case GDK_KEY_KP_Page_Up: gain_step(role, kGainPageDb); return TRUE;
        case GDK_KEY_Page_Down:
        case GDK_KEY_KP_Page_Down: gain_step(role, -kGainPageDb); return TRUE;
        // Other keys, such as the arrows, go on to GTK's own handling.
        default: return FALSE;
    }
}

gboolean meter_30hz(gpointer) {
    if (!gui_on_gtk_thread("meter_30hz")) return TRUE;
    GtkWidget* area = gui_state()->meter_area;
    // Only marks the area for redraw; GTK calls meter_draw later and merges requests that pile up.
    if (area) gtk_widget_queue_draw(area);
    return TRUE;
}

gboolean meter_draw(GtkWidget* area, cairo_t* cr, gpointer) {
    if (!gui_on_gtk_thread("meter_draw")) return FALSE;
    // The producer's last values stay behind when a stream ends or fails; they are shown only
    // while a stream runs.
    MeterLevels levels{};
    if (app_flag(&app_state()->streaming_ready)) levels = meter_levels_get();  // a copy under the meter lock
    MeterValues v{{levels.rms[0], levels.rms[1]}, {levels.peak[0], levels.peak[1]}};
    meter_paint(cr, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area), &v);
    return FALSE;
}
