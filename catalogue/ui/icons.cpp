/*
 * Draws each row icon with cairo into an 18 by 16 ARGB surface, converts it to a pixbuf and caches
 * it per icon, so each picture is drawn once. RowIconPixbuf is the entry: None gives an empty
 * pointer, Empty a fully transparent picture, and the others a plate, disc or globe with a symbol
 * on it.
 */
#include "catalogue/ui/icons.h"

#include <cairomm/cairomm.h>

#include <cmath>
#include <map>

namespace velno::ui {

namespace {

constexpr int kWidth = 18, kHeight = 16;

// Four quarter arcs of radius r, clockwise from the top-right corner; close_path adds the top
// edge, and begin_new_sub_path keeps the outline from being joined to an earlier current point.
void RoundedSquare(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void Plate(const Cairo::RefPtr<Cairo::Context>& cr, double r, double g, double b) {
  // The 15 by 15 plate sits at half-pixel offsets so its one-pixel outline falls on pixel centres;
  // fill_preserve keeps the path for that 25 percent black stroke.
  RoundedSquare(cr, 1.5, 0.5, 15, 15, 3);
  cr->set_source_rgb(r, g, b);
  cr->fill_preserve();
  cr->set_source_rgba(0, 0, 0, 0.25);
  cr->set_line_width(1);
  cr->stroke();
}

// Fills with the caller's current colour: a shaft 3 wide from y 3 to 8, then a head from x 4.5 to
// 13.5 narrowing to its tip at (9, 13).
void ArrowDown(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->move_to(7.5, 3);
  cr->line_to(10.5, 3);
  cr->line_to(10.5, 8);
  cr->line_to(13.5, 8);
  cr->line_to(9, 13);
  cr->line_to(4.5, 8);
  cr->line_to(7.5, 8);
  cr->close_path();
  cr->fill();
}

void Draw(const Cairo::RefPtr<Cairo::Context>& cr, RowIcon icon) {
  const double blue[3] = {0.16, 0.40, 0.78};
  const double red[3] = {0.82, 0.13, 0.13};
  switch (icon) {
    case RowIcon::None:
    case RowIcon::Empty:
      break;
    case RowIcon::NoImage:  // white bar on a red disc
      // The disc centred at (9, 8) with radius 7 spans x 2 to 16 and y 1 to 15, inside the 18 by
      // 16 surface.
      cr->arc(9, 8, 7, 0, 2 * M_PI);
      cr->set_source_rgb(red[0], red[1], red[2]);
      cr->fill();
      cr->set_source_rgb(1, 1, 1);
      cr->rectangle(4.5, 6.5, 9, 3);
      cr->fill();
      break;
    case RowIcon::Download:  // white arrow on blue
      Plate(cr, blue[0], blue[1], blue[2]);
      cr->set_source_rgb(1, 1, 1);
      ArrowDown(cr);
      break;
    case RowIcon::NoDownload:  // red arrow on blue
      Plate(cr, blue[0], blue[1], blue[2]);
      cr->set_source_rgb(0.95, 0.25, 0.25);
      ArrowDown(cr);
      break;
    case RowIcon::OnDrive:  // white waste bin on red
      Plate(cr, red[0], red[1], red[2]);
      cr->set_source_rgb(1, 1, 1);
      cr->rectangle(5, 4, 8, 1.5);  // lid
      cr->fill();
      cr->rectangle(7.5, 2.5, 3, 1.5);
      cr->fill();
      cr->move_to(5.8, 6.2);
      cr->line_to(12.2, 6.2);
      cr->line_to(11.4, 13.2);
      cr->line_to(6.6, 13.2);
      cr->close_path();
      cr->fill();
      cr->set_source_rgb(red[0], red[1], red[2]);
      cr->set_line_width(0.8);
      // Three ribs, stroked together in the plate's red so they read as gaps in the white body.
      for (double x : {7.9, 9.0, 10.1}) {
        cr->move_to(x, 7.3);
        cr->line_to(x, 12.3);
      }
      cr->stroke();
      break;
    case RowIcon::Globe: {  // blue and white globe
      cr->arc(9, 8, 6.8, 0, 2 * M_PI);
      cr->set_source_rgb(blue[0], blue[1], blue[2]);
      cr->fill_preserve();
      cr->set_source_rgb(1, 1, 1);
      cr->set_line_width(1);
      cr->stroke();
      // The scale applies only while the ellipse path is built; restoring before the stroke keeps
      // its line width at one unit instead of being scaled.
      cr->save();
      cr->translate(9, 8);
      cr->scale(3, 6.8);
      cr->arc(0, 0, 1, 0, 2 * M_PI);
      cr->restore();
      cr->stroke();
      cr->move_to(2.2, 8);
      cr->line_to(15.8, 8);
      cr->move_to(3.5, 4.5);
      cr->line_to(14.5, 4.5);
      cr->move_to(3.5, 11.5);
      cr->line_to(14.5, 11.5);
      cr->stroke();
      break;
    }
    case RowIcon::ImageAssigned:  // white check mark on blue
      Plate(cr, blue[0], blue[1], blue[2]);
      cr->set_source_rgb(1, 1, 1);
      cr->set_line_width(2.2);
      cr->set_line_cap(Cairo::LINE_CAP_ROUND);
      cr->set_line_join(Cairo::LINE_JOIN_ROUND);
      cr->move_to(5, 8.2);
      cr->line_to(8, 11.2);
      cr->line_to(13, 4.8);
      cr->stroke();
      break;
  }
}

// A cairo image (premultiplied, native-endian ARGB) as a pixbuf (RGBA).
Glib::RefPtr<Gdk::Pixbuf> ToPixbuf(const Cairo::RefPtr<Cairo::ImageSurface>& surface) {
  // Flushed so all drawing is in memory before the pixels are read.
  surface->flush();
  auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, kWidth, kHeight);
  const unsigned char* src = surface->get_data();
  const int src_stride = surface->get_stride();
  guint8* dst = pixbuf->get_pixels();
  const int dst_stride = pixbuf->get_rowstride();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t p = *reinterpret_cast<const uint32_t*>(src + y * src_stride + x * 4);
      const unsigned a = p >> 24;
      unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // Undoes the premultiplication: with alpha 128 and a stored red of 64, red becomes 64 * 255
      // / 128 = 127. Alpha 0 is skipped to avoid dividing by zero, alpha 255 because nothing would
      // change.
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
      }
      guint8* d = dst + y * dst_stride + x * 4;
      d[0] = static_cast<guint8>(r);
      d[1] = static_cast<guint8>(g);
      d[2] = static_cast<guint8>(b);
      d[3] = static_cast<guint8>(a);
    }
  }
  return pixbuf;
}

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> RowIconPixbuf(RowIcon icon) {
  if (icon == RowIcon::None) return {};
  static std::map<RowIcon, Glib::RefPtr<Gdk::Pixbuf>> cache;
  auto it = cache.find(icon);
  // On a cache hit the same pixbuf object is returned for every later call with this icon.
  if (it != cache.end()) return it->second;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kWidth, kHeight);
  auto cr = Cairo::Context::create(surface);
  cr->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  Draw(cr, icon);
  auto pixbuf = ToPixbuf(surface);
  cache[icon] = pixbuf;
  return pixbuf;
}

}  // namespace velno::ui
