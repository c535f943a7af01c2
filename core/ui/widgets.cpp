/*
 * Draws the program's own widgets with Cairo and Pango: a shaped command button with a drawn
 * glyph, a coloured progress bar, a status bar with panels and a count badge, plus helpers that
 * turn packed BGR colours into toolkit colours. Every setter stores its value and queues a redraw,
 * and each expose handler paints the whole widget again from that stored state, so the order of
 * setter calls does not matter. Glyphs are drawn as paths in a unit square that DrawGlyph scales
 * to the wanted size. The status bar works out its panel widths from its texts on every size
 * request and expose, and one chosen panel takes whatever room is left.
 */
#include "core/ui/widgets.h"

#include <algorithm>
#include <cmath>

namespace velno::ui {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Converts the packed colour through ColourToRgb and makes it the current Cairo source; alpha
// below 1 is used for the hatching and the status bar's frame.
void SetRgb(const Cairo::RefPtr<Cairo::Context>& cr, uint32_t bgr, double alpha = 1.0) {
  Rgb c = ColourToRgb(bgr);
  cr->set_source_rgba(c.r, c.g, c.b, alpha);
}

double Luminance(uint32_t bgr) {
  Rgb c = ColourToRgb(bgr);
  return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
}

// Four quarter arcs, clockwise from the top-right corner; the new sub-path keeps the outline from
// joining a point drawn earlier.
void RoundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -kPi / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, kPi / 2);
  cr->arc(x + r, y + h - r, r, kPi / 2, kPi);
  cr->arc(x + r, y + r, r, kPi, 3 * kPi / 2);
  cr->close_path();
}

// Opens its own sub-path so that several circles can be filled in one call, as the penguin's two
// eyes are.
void Circle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double r) {
  cr->begin_new_sub_path();
  cr->arc(x, y, r, 0, 2 * kPi);
}

void Line(const Cairo::RefPtr<Cairo::Context>& cr, double x1, double y1, double x2, double y2) {
  cr->move_to(x1, y1);
  cr->line_to(x2, y2);
}

// A ring, a filled hub and a short arc inside the ring, all in the unit square that DrawGlyph has
// already scaled.
void DrawDisc(const Cairo::RefPtr<Cairo::Context>& cr) {
  Circle(cr, 0.5, 0.5, 0.36);
  cr->stroke();
  Circle(cr, 0.5, 0.5, 0.1);
  cr->fill();
  cr->begin_new_sub_path();
  cr->arc(0.5, 0.5, 0.24, -kPi * 0.9, -kPi * 0.6);
  cr->stroke();
}

void DrawMagnifier(const Cairo::RefPtr<Cairo::Context>& cr, double cx, double cy, double r) {
  Circle(cr, cx, cy, r);
  cr->stroke();
  Line(cr, cx + r * 0.72, cy + r * 0.72, cx + r * 1.9, cy + r * 1.9);
  cr->stroke();
}

// x0 shifts the stick sideways and s scales only its widths; the heights stay fixed within the
// unit square.
void DrawUsbStick(const Cairo::RefPtr<Cairo::Context>& cr, double x0, double s) {
  // body and connector of a USB stick, upright
  RoundedRect(cr, x0 + 0.3 * s, 0.38, 0.4 * s, 0.5, 0.06);
  cr->stroke();
  cr->rectangle(x0 + 0.37 * s, 0.14, 0.26 * s, 0.24);
  cr->stroke();
  cr->rectangle(x0 + 0.42 * s, 0.2, 0.05 * s, 0.06);
  cr->rectangle(x0 + 0.53 * s, 0.2, 0.05 * s, 0.06);
  cr->fill();
}

void DrawPlay(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double s) {
  cr->move_to(x, y);
  cr->line_to(x, y + s);
  cr->line_to(x + s * 0.86, y + s / 2);
  cr->close_path();
  cr->fill();
}

}  // namespace

// set_rgb_p takes the components as fractions, the same 0..1 values that Cairo uses.
Gdk::Color ToGdk(uint32_t bgr) {
  Rgb c = ColourToRgb(bgr);
  Gdk::Color g;
  g.set_rgb_p(c.r, c.g, c.b);
  return g;
}

// All four states are set so that hovering, pressing or disabling the widget keeps this colour
// instead of the theme's.
void PaintBackground(Gtk::Widget& w, uint32_t bgr) {
  for (auto state : {Gtk::STATE_NORMAL, Gtk::STATE_ACTIVE, Gtk::STATE_PRELIGHT, Gtk::STATE_INSENSITIVE})
    w.modify_bg(state, ToGdk(bgr));
}

// The insensitive state is left to the theme.
void PaintText(Gtk::Widget& w, uint32_t bgr) {
  w.modify_fg(Gtk::STATE_NORMAL, ToGdk(bgr));
  w.modify_fg(Gtk::STATE_ACTIVE, ToGdk(bgr));
  w.modify_fg(Gtk::STATE_PRELIGHT, ToGdk(bgr));
}

// Moves to (x, y) and scales by size, so every shape below uses coordinates from 0 to 1; the line
// width 0.07 becomes 0.07 × size pixels (2.24 px at size 32). save and restore leave the caller's
// transform, source and line settings unchanged.
void DrawGlyph(const Cairo::RefPtr<Cairo::Context>& cr, Glyph glyph, double x, double y, double size, Rgb colour) {
  if (glyph == Glyph::None) return;
  cr->save();
  cr->translate(x, y);
  cr->scale(size, size);
  cr->set_source_rgba(colour.r, colour.g, colour.b, 1.0);
  cr->set_line_width(0.07);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  // Several glyphs share one drawing: Download with DownloadTab, and Disc with Iso.
  switch (glyph) {
    case Glyph::Folder:
      cr->move_to(0.12, 0.3);
      cr->line_to(0.12, 0.22);
      cr->line_to(0.4, 0.22);
      cr->line_to(0.47, 0.3);
      cr->line_to(0.88, 0.3);
      cr->line_to(0.88, 0.8);
      cr->line_to(0.12, 0.8);
      cr->close_path();
      cr->stroke();
      Line(cr, 0.12, 0.4, 0.88, 0.4);
      cr->stroke();
      break;
    case Glyph::Download:
    case Glyph::DownloadTab:
      Line(cr, 0.5, 0.14, 0.5, 0.62);
      cr->stroke();
      cr->move_to(0.28, 0.42);
      cr->line_to(0.5, 0.65);
      cr->line_to(0.72, 0.42);
      cr->stroke();
      cr->move_to(0.16, 0.68);
      cr->line_to(0.16, 0.84);
      cr->line_to(0.84, 0.84);
      cr->line_to(0.84, 0.68);
      cr->stroke();
      break;
    case Glyph::Disc:
    case Glyph::Iso:
      DrawDisc(cr);
      break;
    case Glyph::Refresh:
      cr->begin_new_sub_path();
      cr->arc(0.5, 0.5, 0.3, kPi * 0.15, kPi * 1.75);
      cr->stroke();
      cr->move_to(0.86, 0.2);
      cr->line_to(0.8, 0.42);
      cr->line_to(0.6, 0.33);
      cr->stroke();
      break;
    case Glyph::TestIso:
      Circle(cr, 0.42, 0.5, 0.32);
      cr->stroke();
      Circle(cr, 0.42, 0.5, 0.08);
      cr->fill();
      DrawPlay(cr, 0.62, 0.52, 0.34);
      break;
    case Glyph::TestUsb:
      DrawUsbStick(cr, -0.12, 1.0);
      DrawPlay(cr, 0.62, 0.52, 0.34);
      break;
    case Glyph::Shield:
      cr->move_to(0.5, 0.1);
      cr->line_to(0.84, 0.24);
      cr->curve_to(0.84, 0.56, 0.72, 0.78, 0.5, 0.9);
      cr->curve_to(0.28, 0.78, 0.16, 0.56, 0.16, 0.24);
      cr->close_path();
      cr->stroke();
      cr->move_to(0.34, 0.5);
      cr->line_to(0.46, 0.62);
      cr->line_to(0.68, 0.36);
      cr->stroke();
      break;
    case Glyph::Wrench:
      // The wrench sets its own line widths; the restore at the end of DrawGlyph undoes them.
      cr->set_line_width(0.13);
      Line(cr, 0.22, 0.78, 0.55, 0.45);
      cr->stroke();
      cr->set_line_width(0.09);
      cr->begin_new_sub_path();
      cr->arc(0.66, 0.34, 0.16, kPi * 0.95, kPi * 2.45);
      cr->stroke();
      break;
    case Glyph::Penguin:
      // Each ellipse is a unit circle built under a scaled transform; the transform is restored
      // before the stroke, so the outline keeps an even width.
      cr->save();
      cr->translate(0.5, 0.55);
      cr->scale(0.3, 0.36);
      cr->begin_new_sub_path();
      cr->arc(0, 0, 1, 0, 2 * kPi);
      cr->restore();
      cr->stroke();
      cr->save();
      cr->translate(0.5, 0.64);
      cr->scale(0.17, 0.22);
      cr->begin_new_sub_path();
      cr->arc(0, 0, 1, 0, 2 * kPi);
      cr->restore();
      cr->fill();
      Circle(cr, 0.43, 0.35, 0.04);
      Circle(cr, 0.57, 0.35, 0.04);
      cr->fill();
      cr->move_to(0.45, 0.43);
      cr->line_to(0.55, 0.43);
      cr->line_to(0.5, 0.49);
      cr->close_path();
      cr->fill();
      break;
    case Glyph::Windows:
      cr->rectangle(0.16, 0.16, 0.31, 0.31);
      cr->rectangle(0.53, 0.16, 0.31, 0.31);
      cr->rectangle(0.16, 0.53, 0.31, 0.31);
      cr->rectangle(0.53, 0.53, 0.31, 0.31);
      cr->fill();
      break;
    case Glyph::Extra:
      // A five-pointed star: ten points 36° apart, starting straight up at −90°, alternating
      // between radius 0.38 (the tips) and 0.16 (the notches); the first point lies at (0.5,
      // 0.15).
      for (int i = 0; i < 10; ++i) {
        double a = -kPi / 2 + i * kPi / 5;
        double r = (i % 2 == 0) ? 0.38 : 0.16;
        double px = 0.5 + r * std::cos(a), py = 0.53 + r * std::sin(a);
        if (i == 0)
          cr->move_to(px, py);
        else
          cr->line_to(px, py);
      }
      cr->close_path();
      cr->stroke();
      break;
    case Glyph::Report:
      RoundedRect(cr, 0.22, 0.12, 0.56, 0.76, 0.05);
      cr->stroke();
      // Four text lines; the last one, at 0.72, ends earlier, at 0.54.
      for (double ly : {0.3, 0.44, 0.58, 0.72}) Line(cr, 0.33, ly, ly > 0.7 ? 0.54 : 0.67, ly);
      cr->stroke();
      break;
    case Glyph::SearchUsb:
      DrawUsbStick(cr, -0.14, 1.0);
      DrawMagnifier(cr, 0.66, 0.6, 0.14);
      break;
    case Glyph::Usb:
      DrawUsbStick(cr, 0.0, 1.0);
      break;
    case Glyph::Globe:
      Circle(cr, 0.5, 0.5, 0.36);
      cr->stroke();
      cr->save();
      cr->translate(0.5, 0.5);
      cr->scale(0.16, 0.36);
      cr->begin_new_sub_path();
      cr->arc(0, 0, 1, 0, 2 * kPi);
      cr->restore();
      cr->stroke();
      Line(cr, 0.14, 0.5, 0.86, 0.5);
      Line(cr, 0.22, 0.32, 0.78, 0.32);
      Line(cr, 0.22, 0.68, 0.78, 0.68);
      cr->stroke();
      break;
    case Glyph::Power:
      cr->set_line_width(0.09);
      cr->begin_new_sub_path();
      cr->arc(0.5, 0.54, 0.3, -kPi * 0.28, kPi * 1.28);
      cr->stroke();
      Line(cr, 0.5, 0.14, 0.5, 0.5);
      cr->stroke();
      break;
    case Glyph::Search:
      DrawMagnifier(cr, 0.42, 0.42, 0.22);
      break;
    case Glyph::Settings:
      Circle(cr, 0.5, 0.5, 0.22);
      cr->stroke();
      Circle(cr, 0.5, 0.5, 0.08);
      cr->fill();
      cr->set_line_width(0.1);
      // Eight spokes 45° apart, from radius 0.26 to 0.36, just outside the 0.22 ring.
      for (int i = 0; i < 8; ++i) {
        double a = i * kPi / 4;
        Line(cr, 0.5 + 0.26 * std::cos(a), 0.5 + 0.26 * std::sin(a), 0.5 + 0.36 * std::cos(a),
             0.5 + 0.36 * std::sin(a));
      }
      cr->stroke();
      break;
    case Glyph::SearchBurner:
      Circle(cr, 0.42, 0.42, 0.3);
      cr->stroke();
      Circle(cr, 0.42, 0.42, 0.07);
      cr->fill();
      DrawMagnifier(cr, 0.68, 0.68, 0.12);
      break;
    case Glyph::None:
      break;
  }
  cr->restore();
}

// ---- ShapeButton ----

ShapeButton::ShapeButton(int width, int height, Glyph glyph, std::string caption)
    : glyph_(glyph), caption_(std::move(caption)) {
  // The press, release and crossing handlers below receive nothing without these event masks.
  set_size_request(width, height);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
}

void ShapeButton::SetBrush(const Brush& brush) {
  brush_ = brush;
  queue_draw();
}

void ShapeButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  queue_draw();
}

void ShapeButton::SetBackdrop(uint32_t bgr) {
  backdrop_ = bgr;
  queue_draw();
}

// Paints the backdrop, then the brush: a solid rounded fill, or a hatching at 0.8 alpha over the
// backdrop. The ink comes from the colour that ends up behind the glyph. Without a caption the
// glyph is centred at 0.8 of the shorter side. With a caption the glyph sits at the top and the
// caption at the bottom: on 64×48 the glyph size is min(51.2, 28.8) = 28.8, at x = 17.6, y = 2.
bool ShapeButton::on_expose_event(GdkEventExpose*) {
  auto win = get_window();
  if (!win) return false;
  auto cr = win->create_cairo_context();
  Gtk::Allocation a = get_allocation();
  const double w = a.get_width(), h = a.get_height();
  SetRgb(cr, backdrop_);
  cr->paint();
  uint32_t behind = backdrop_;
  if (brush_.style == BrushStyle::Solid) {
    SetRgb(cr, brush_.colour);
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 3);
    cr->fill();
    behind = brush_.colour;
  } else if (brush_.style == BrushStyle::DiagCross) {
    cr->save();
    cr->rectangle(0, 0, w, h);
    cr->clip();
    SetRgb(cr, brush_.colour, 0.8);
    cr->set_line_width(1);
    // Lines start from −h up to w + h in steps of 7 px, so that both diagonals cover the corners;
    // the clip keeps them inside the widget.
    for (double d = -h; d < w + h; d += 7) {
      Line(cr, d, 0, d + h, h);
      Line(cr, d + h, 0, d, h);
    }
    cr->stroke();
    cr->restore();
  }
  Rgb ink = Luminance(behind) > 0.55 ? ColourToRgb(kColourWindow) : ColourToRgb(kColourWhite);
  const bool sensitive = is_sensitive();
  double glyph_size = caption_.empty() ? std::min(w, h) * 0.8 : std::min(w * 0.8, h * 0.6);
  double gx = (w - glyph_size) / 2, gy = caption_.empty() ? (h - glyph_size) / 2 : 2;
  // When insensitive, the glyph and the caption are drawn into a group and then painted together
  // at 35% alpha, so the places where strokes overlap do not get darker.
  if (!sensitive) cr->push_group();
  DrawGlyph(cr, glyph_, gx, gy, glyph_size, ink);
  if (!caption_.empty()) {
    auto layout = create_pango_layout(caption_);
    Pango::FontDescription font("Sans Bold 7");
    layout->set_font_description(font);
    int tw = 0, th = 0;
    layout->get_pixel_size(tw, th);
    cr->set_source_rgb(ink.r, ink.g, ink.b);
    // Without a glyph the caption is the picture, in the middle.
    cr->move_to((w - tw) / 2, glyph_ == Glyph::None ? (h - th) / 2 : h - th - 2);
    layout->show_in_cairo_context(cr);
  }
  if (!sensitive) {
    cr->pop_group_to_source();
    cr->paint_with_alpha(0.35);
  }
  return true;
}

// Only the left button arms a click; returning true stops the event from reaching the parent.
bool ShapeButton::on_button_press_event(GdkEventButton* event) {
  if (event->button == 1) pressed_ = true;
  return true;
}

// Emits clicked_ only for a left press that began here and a release inside the allocation;
// leaving the widget clears pressed_, so dragging out and back in cancels the click.
bool ShapeButton::on_button_release_event(GdkEventButton* event) {
  if (event->button == 1 && pressed_) {
    pressed_ = false;
    Gtk::Allocation a = get_allocation();
    if (event->x >= 0 && event->y >= 0 && event->x < a.get_width() && event->y < a.get_height()) clicked_.emit();
  }
  return true;
}

// Shows the hand cursor while the pointer is over the button and passes the crossing on through
// enter_.
bool ShapeButton::on_enter_notify_event(GdkEventCrossing*) {
  if (auto win = get_window()) win->set_cursor(Gdk::Cursor(Gdk::HAND2));
  enter_.emit();
  return true;
}

bool ShapeButton::on_leave_notify_event(GdkEventCrossing*) {
  pressed_ = false;
  if (auto win = get_window()) win->set_cursor();
  leave_.emit();
  return true;
}

// ---- ColorProgress ----

ColorProgress::ColorProgress() { set_size_request(-1, 20); }

void ColorProgress::SetPosition(int64_t position) {
  position_ = position;
  queue_draw();
}

void ColorProgress::SetMaximum(int64_t maximum) {
  maximum_ = maximum;
  queue_draw();
}

void ColorProgress::SetColours(uint32_t back, uint32_t fore, uint32_t text) {
  back_ = back;
  fore_ = fore;
  text_ = text;
  queue_draw();
}

void ColorProgress::SetShowText(bool show) {
  show_text_ = show;
  queue_draw();
}

void ColorProgress::SetForeSheen(bool sheen) {
  sheen_ = sheen;
  queue_draw();
}

// Fills the back colour, then the part fore × fraction, with an optional white sheen that fades
// from 35% alpha at the top to none at the bottom. Position 30 with maximum 120 gives 0.25: a
// quarter filled and the text "25%".
bool ColorProgress::on_expose_event(GdkEventExpose*) {
  auto win = get_window();
  if (!win) return false;
  auto cr = win->create_cairo_context();
  Gtk::Allocation a = get_allocation();
  const double w = a.get_width(), h = a.get_height();
  SetRgb(cr, back_);
  cr->paint();
  // A maximum of 0 or less shows an empty bar (no division).
  double fraction = 0;
  // The clamp shows a position beyond the maximum as a full bar and a negative one as empty.
  if (maximum_ > 0) fraction = std::clamp(static_cast<double>(position_) / static_cast<double>(maximum_), 0.0, 1.0);
  if (fraction > 0) {
    SetRgb(cr, fore_);
    cr->rectangle(0, 0, w * fraction, h);
    cr->fill();
    if (sheen_) {
      auto grad = Cairo::LinearGradient::create(0, 0, 0, h);
      grad->add_color_stop_rgba(0, 1, 1, 1, 0.35);
      grad->add_color_stop_rgba(0.5, 1, 1, 1, 0.08);
      grad->add_color_stop_rgba(1, 1, 1, 1, 0.0);
      cr->set_source(grad);
      cr->rectangle(0, 0, w * fraction, h);
      cr->fill();
    }
  }
  SetRgb(cr, 0x000000, 0.35);
  cr->set_line_width(1);
  cr->rectangle(0.5, 0.5, w - 1, h - 1);
  cr->stroke();
  if (show_text_) {
    // The percentage is rounded to the nearest whole number, so 99.5% shows as 100%.
    auto layout = create_pango_layout(std::to_string(static_cast<int>(std::lround(fraction * 100))) + "%");
    Pango::FontDescription font("Sans 8");
    layout->set_font_description(font);
    int tw = 0, th = 0;
    layout->get_pixel_size(tw, th);
    SetRgb(cr, text_);
    cr->move_to((w - tw) / 2, (h - th) / 2);
    layout->show_in_cairo_context(cr);
  }
  return true;
}

// ---- OwnerStatusBar ----

OwnerStatusBar::OwnerStatusBar(std::vector<int> widths, int flexible)
    : widths_(std::move(widths)), flexible_(flexible), texts_(widths_.size()) {}

// Out-of-range panels are ignored. A resize is queued only when a fixed panel's width really
// changes; the flexible panel's width comes from the allocation, so its text never asks for room.
void OwnerStatusBar::SetPanelText(int panel, const std::string& text) {
  if (panel < 0 || panel >= PanelCount()) return;
  const std::vector<int> before = PanelWidths();
  texts_[panel] = text;
  // A panel that grows or shrinks again asks the window for its room.
  if (panel != flexible_ && PanelWidths()[panel] != before[panel]) queue_resize();
  queue_draw();
}

std::string OwnerStatusBar::PanelText(int panel) const {
  if (panel < 0 || panel >= PanelCount()) return {};
  return texts_[panel];
}

void OwnerStatusBar::SetFontSize(int points) {
  // Zero or a negative size falls back to 10 points.
  font_size_ = points > 0 ? points : 10;
  queue_resize();
  queue_draw();
}

// A new layout for each call, in Sans at font_size_ points.
Glib::RefPtr<Pango::Layout> OwnerStatusBar::PanelLayout(int panel) {
  auto layout = create_pango_layout(texts_[panel]);
  Pango::FontDescription font("Sans");
  font.set_size(font_size_ * Pango::SCALE);
  layout->set_font_description(font);
  return layout;
}

int OwnerStatusBar::PanelTextWidth(int panel) {
  if (panel < 0 || panel >= PanelCount() || texts_[panel].empty()) return 0;
  int tw = 0, th = 0;
  PanelLayout(panel)->get_pixel_size(tw, th);
  return tw;
}

// The room a panel's text needs: 3 pixels before it, 3 after it and the edge.
constexpr int kPanelMargin = 8;

// Each fixed panel gets the larger of its design width and its text width plus 8, or just its
// design width when its text is empty. The flexible panel gets the rest of the allocation, never
// less than 0. Design widths {100, flexible, 80}, a 120 px text in panel 0 and a 500 px allocation
// give {128, 292, 80}.
std::vector<int> OwnerStatusBar::PanelWidths() {
  std::vector<int> w(widths_.size());
  int fixed = 0;
  for (int i = 0; i < PanelCount(); ++i) {
    if (i == flexible_) continue;
    const int text = PanelTextWidth(i);
    w[i] = std::max(widths_[i], text > 0 ? text + kPanelMargin : 0);
    fixed += w[i];
  }
  if (flexible_ >= 0 && flexible_ < PanelCount()) w[flexible_] = std::max(0, get_allocation().get_width() - fixed);
  return w;
}

// Asks for the sum of the fixed panels only, so the window can let the flexible one shrink to
// nothing.
void OwnerStatusBar::on_size_request(Gtk::Requisition* requisition) {
  // Wide enough for every panel but the one that gives way, and for a line
  // of text.
  int width = 0;
  for (int i = 0; i < PanelCount(); ++i)
    if (i != flexible_) width += std::max(widths_[i], PanelTextWidth(i) + kPanelMargin);
  Pango::FontDescription font("Sans");
  font.set_size(font_size_ * Pango::SCALE);
  // "Ay" measures a line with both ascender and descender; the height adds 6 px of padding and is
  // at least 22.
  auto probe = create_pango_layout("Ay");
  probe->set_font_description(font);
  int tw = 0, height = 0;
  probe->get_pixel_size(tw, height);
  requisition->width = width;
  requisition->height = std::max(22, height + 6);
}

// Panels are laid out from left to right using the same widths that PanelWidths gives the size
// request.
bool OwnerStatusBar::on_expose_event(GdkEventExpose*) {
  auto win = get_window();
  if (!win) return false;
  auto cr = win->create_cairo_context();
  Gtk::Allocation a = get_allocation();
  const double h = a.get_height();
  cr->set_source_rgb(0.93, 0.92, 0.9);
  cr->paint();
  const std::vector<int> widths = PanelWidths();
  double x = 0;
  for (int i = 0; i < PanelCount(); ++i) {
    double pw = widths[i];
    // The text of the panel, clipped to its rectangle, from its left and top edges.
    cr->save();
    // The clip stops 2 px short of the panel's right side, so the text cannot overwrite the edge
    // line drawn at pw − 1.5.
    cr->rectangle(x, 0, std::max(0.0, pw - 2), h);
    cr->clip();
    auto layout = PanelLayout(i);
    int tw = 0, th = 0;
    layout->get_pixel_size(tw, th);
    cr->set_source_rgb(0.1, 0.1, 0.1);
    cr->move_to(x + 3, std::max(1.0, (h - th) / 2));
    layout->show_in_cairo_context(cr);
    cr->restore();
    // Panel edge.
    cr->set_source_rgb(0.62, 0.6, 0.58);
    cr->set_line_width(1);
    Line(cr, x + pw - 1.5, 3, x + pw - 1.5, h - 3);
    cr->stroke();
    x += pw;
  }
  return true;
}

// ---- Badge ----

Badge::Badge() { set_size_request(15, 16); }

// A count of zero hides the badge; any other value, negative ones included, shows it.
void Badge::SetCount(int count) {
  count_ = count;
  if (count == 0)
    hide();
  else
    show();
  queue_draw();
}

// A red rounded rectangle filling the allocation, with the count centred in white bold text.
bool Badge::on_expose_event(GdkEventExpose*) {
  auto win = get_window();
  if (!win) return false;
  auto cr = win->create_cairo_context();
  Gtk::Allocation a = get_allocation();
  const double w = a.get_width(), h = a.get_height();
  cr->set_source_rgb(0.85, 0.1, 0.1);
  RoundedRect(cr, 0, 0, w, h, 4);
  cr->fill();
  auto layout = create_pango_layout(std::to_string(count_));
  Pango::FontDescription font("Sans Bold 7");
  layout->set_font_description(font);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  cr->set_source_rgb(1, 1, 1);
  cr->move_to((w - tw) / 2, (h - th) / 2);
  layout->show_in_cairo_context(cr);
  return true;
}

}  // namespace velno::ui
