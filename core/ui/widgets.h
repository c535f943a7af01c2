// The main window's own small widgets, for what GTK 2 does not have:
//  - ShapeButton: an image button drawn over its highlight shape (a square
//    that is clear, solid in a colour, or crossed out), with hover signals;
//  - ColorProgress: a progress bar with its own back, fore and text colours;
//  - OwnerStatusBar: a status bar of panels drawn by the program: each panel
//    is at least as wide as its text, and the message panel takes the room
//    that is left;
//  - Badge: the red rounded counter at the corner of a page button.
// Pictures are vector glyphs drawn with cairo, in a light or dark colour to
// match what lies behind them.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/shell.h"

namespace velno::ui {

Gdk::Color ToGdk(uint32_t bgr);
// Background of a widget with its own window (event boxes, the window itself).
void PaintBackground(Gtk::Widget& w, uint32_t bgr);
// White (or any) text colour of a label-like widget.
void PaintText(Gtk::Widget& w, uint32_t bgr);

enum class Glyph {
  None, Folder, Download, Disc, Refresh, TestIso, TestUsb, Shield, Wrench, Penguin, Windows, Extra,
  DownloadTab, Report, SearchUsb, Usb, Iso, Globe, Power, Search, Settings, SearchBurner,
};
// Draws the glyph centred in the square (x, y, size) in the colour.
void DrawGlyph(const Cairo::RefPtr<Cairo::Context>& cr, Glyph glyph, double x, double y, double size, Rgb colour);

class ShapeButton : public Gtk::DrawingArea {
 public:
  // caption: small text under the glyph (page buttons); may be empty.
  ShapeButton(int width, int height, Glyph glyph, std::string caption = {});
  void SetBrush(const Brush& brush);
  const Brush& GetBrush() const { return brush_; }
  Brush& MutableBrush() { return brush_; }
  void SetCaption(const std::string& caption);
  // The window colour behind a clear shape.
  void SetBackdrop(uint32_t bgr);

  sigc::signal<void>& signal_clicked() { return clicked_; }
  sigc::signal<void>& signal_hover_enter() { return enter_; }
  sigc::signal<void>& signal_hover_leave() { return leave_; }

 protected:
  bool on_expose_event(GdkEventExpose* event) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  Glyph glyph_;
  std::string caption_;
  Brush brush_;
  uint32_t backdrop_ = kColourWindow;
  bool pressed_ = false;
  sigc::signal<void> clicked_, enter_, leave_;
};

class ColorProgress : public Gtk::DrawingArea {
 public:
  ColorProgress();
  void SetPosition(int64_t position);
  void SetMaximum(int64_t maximum);
  int64_t Position() const { return position_; }
  int64_t Maximum() const { return maximum_; }
  void SetColours(uint32_t back, uint32_t fore, uint32_t text);
  void SetShowText(bool show);
  // A light sheen over the filled part (the fore picture of the job bar).
  void SetForeSheen(bool sheen);

 protected:
  bool on_expose_event(GdkEventExpose* event) override;

 private:
  int64_t position_ = 0, maximum_ = 100;
  uint32_t back_ = kColourPanel, fore_ = kColourBarFore, text_ = kColourWhite;
  bool show_text_ = true, sheen_ = false;
};

class OwnerStatusBar : public Gtk::DrawingArea {
 public:
  // widths: the panels' widths as designed; the panel `flexible` gives way
  // (or grows) so that the others keep theirs and stay inside the bar.
  explicit OwnerStatusBar(std::vector<int> widths, int flexible = 1);
  void SetPanelText(int panel, const std::string& text);
  std::string PanelText(int panel) const;
  int PanelCount() const { return static_cast<int>(texts_.size()); }
  void SetFontSize(int points);
  // The panels' widths in the bar's present allocation.
  std::vector<int> PanelWidths();
  // The pixel width of a panel's text in the bar's font.
  int PanelTextWidth(int panel);

 protected:
  bool on_expose_event(GdkEventExpose* event) override;
  void on_size_request(Gtk::Requisition* requisition) override;

 private:
  Glib::RefPtr<Pango::Layout> PanelLayout(int panel);
  std::vector<int> widths_;
  int flexible_;
  std::vector<std::string> texts_;
  int font_size_ = 10;
};

class Badge : public Gtk::DrawingArea {
 public:
  Badge();
  void SetCount(int count);

 protected:
  bool on_expose_event(GdkEventExpose* event) override;

 private:
  int count_ = 0;
};

}  // namespace velno::ui
