/*
 * Connects the catalogue update and the news banner to the main window. The constructor builds a
 * NewsBanner, a CatalogueUpdate and UpdateCommands, and all three talk back through this object.
 * It installs them into the shared Services and ties Help menu entries and the banner panel's
 * click to them. As UpdateCommandHost it forwards report lines, panel texts and catalogue reloads
 * to the window and the catalogue service. As BannerView it lays out the labels BanLabel1 to
 * BanLabel6. The destructor stops the banner, runs GUI events until the update and change-log jobs
 * end, and only then restores the previous services.
 */
#include "downloads/ui/update_binding.h"

#include <algorithm>

#include "core/globals.h"
#include "core/log.h"
#include "core/ui/mainwindow.h"
#include "core/ui/widgets.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

Gdk::Color FromRgb(uint32_t rgb) {
  Gdk::Color c;
  c.set_rgb(static_cast<gushort>(((rgb >> 16) & 0xFF) * 257), static_cast<gushort>(((rgb >> 8) & 0xFF) * 257),
            static_cast<gushort>((rgb & 0xFF) * 257));
  return c;
}

}  // namespace

UpdateWindowBinding::UpdateWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers,
                                         EventLoop& loop)
    : window_(window),
      services_(services),
      workers_(workers),
      loop_(loop),
      previous_banner_(services.banner),
      previous_update_(services.update) {
  banner_ = std::make_unique<NewsBanner>(*this, &workers_, &loop_);
  update_ = std::make_unique<CatalogueUpdate>(services_.catalogue, *this);
  // Panel texts that the fetch fires go straight to the window's status panels.
  update_->OnPanel.Bind([this](std::string text, int panel) { SetPanelText(text, panel); });
  commands_ = std::make_unique<UpdateCommands>(*this, services_, workers_, loop_);
  // The previous services were captured in the initializer list before these assignments, which
  // lets the destructor put them back; the new ones are installed only once all three members
  // exist.
  services_.banner = banner_.get();
  services_.update = update_.get();

  window_.OnMenu("MenuHelpUpdate", [this] { commands_->CheckForUpdate(); });
  window_.OnMenu("ForceUpdate", [this] { commands_->ForceUpdate(); });
  window_.OnMenu("MenuHelpImportUpdate", [this] { commands_->ImportFile(); });
  window_.OnMenu("MenuHelpFAQ", [] { CurrentUi().OpenUrl(FaqPageUrl()); });
  window_.OnMenu("MenuHelpHowTo", [] { CurrentUi().OpenUrl(HowToPageUrl()); });
  window_.OnMenu("MenuHelpMail", [] { CurrentUi().OpenUrl(ContactPageUrl()); });

  // The click is bound only when the window's Banner control is an EventBox, and button presses
  // must be enabled on it before the signal fires; otherwise the banner labels take no clicks.
  if (auto* panel = dynamic_cast<Gtk::EventBox*>(window_.Control("Banner"))) {
    panel->add_events(Gdk::BUTTON_PRESS_MASK);
    click_ = panel->signal_button_press_event().connect(sigc::mem_fun(*this, &UpdateWindowBinding::BannerClick));
  }
}

UpdateWindowBinding::~UpdateWindowBinding() {
  // Disconnected first, so a click handled while events are pumped below cannot reach a binding
  // that is being torn down.
  click_.disconnect();
  // No question comes up any more while the program ends.
  banner_->Stop();
  // Update and change-log jobs may still wait for the window: let them end
  // while their events are still taken, before the services go.
  while (workers_.Running(UpdateCommands::kJob) > 0 || workers_.Running(NewsBanner::kChangeLogJob) > 0) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    // Pending GUI events run between 20 ms sleeps, so jobs that wait on a GUI-loop sync can finish
    // instead of blocking this loop for ever.
    Glib::usleep(20000);
  }
  // A service is restored only if its entry still points at ours, so an installation made later by
  // someone else is not undone.
  if (services_.banner == banner_.get()) services_.banner = previous_banner_;
  if (services_.update == update_.get()) services_.update = previous_update_;
}

Gtk::Label* UpdateWindowBinding::Label(int index) {
  return dynamic_cast<Gtk::Label*>(window_.Control("BanLabel" + std::to_string(index)));
}

// Only a single left-button press counts. The press point is tested against each visible, enabled
// label from 1 to 6, and the first hit wins. A hit consumes the event even when the caption yields
// no link.
bool UpdateWindowBinding::BannerClick(GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS || event->button != 1) return false;
  for (int i = 1; i <= 6; ++i) {
    Gtk::Label* l = Label(i);
    if (!l || !l->is_visible() || !l->is_sensitive()) continue;
    const Gtk::Allocation a = l->get_allocation();
    if (event->x >= a.get_x() && event->x < a.get_x() + a.get_width() && event->y >= a.get_y() &&
        event->y < a.get_y() + a.get_height()) {
      const std::string link = BannerLinkFromCaption(l->get_text());
      if (!link.empty()) CurrentUi().OpenUrl(link);
      return true;
    }
  }
  return false;
}

// ---- UpdateCommandHost ----

void UpdateWindowBinding::AddReportLine(const LogLine& line) { window_.AddReportLine(line); }

void UpdateWindowBinding::ClearReport() {
  // Clears by simulating a click on the window's clear button, so whatever that button's handler
  // does happens here too. Without the button, nothing happens.
  if (auto* clear = dynamic_cast<Gtk::Button*>(window_.Control("btnClearReport"))) clear->clicked();
}

void UpdateWindowBinding::ShowReportPage() { window_.ImageREPClick(); }

void UpdateWindowBinding::SetPanelText(const std::string& text, int panel) { window_.SetPanelText(panel, text); }

void UpdateWindowBinding::SetStatusCaption(const std::string& text) { window_.SetStatusCaption(text); }

void UpdateWindowBinding::UpdateLanguage() {
  // A package may bring a translation: the Language menu lists it at once.
  window_.UpdateLanguage();
  window_.LoadHint();
}

// Reloads the catalogue lists in this fixed order; the Windows list is cleared, not loaded.
// Nothing happens without a catalogue service.
void UpdateWindowBinding::ReloadCatalogues() {
  CatalogueService* c = services_.catalogue;
  if (!c) return;
  c->LoadDerived();
  c->LoadAntivirus();
  c->LoadUtility();
  c->LoadLinux();
  c->ClearWindows();
  c->LoadExtra();
  c->LoadUseful();
}

void UpdateWindowBinding::ApplyTabFilters() {
  // A filter function set by the owner takes precedence over the catalogue service's own reapply.
  if (ApplyFilters) {
    ApplyFilters();
  } else if (services_.catalogue) {
    services_.catalogue->ReapplyCategoryFilters();
  }
}

// Every banner applied through an import shares the one import_offer_, unlike the per-run offers
// that the Help commands make.
void UpdateWindowBinding::ApplyBanner(const std::string& path) { banner_->Apply(path, import_offer_); }

void UpdateWindowBinding::ResetStatus() { window_.ResetStatus(); }

// ---- BannerView ----

void UpdateWindowBinding::SetPanelColour(uint32_t rgb) {
  if (Gtk::Widget* panel = window_.Control("Banner")) panel->modify_bg(Gtk::STATE_NORMAL, FromRgb(rgb));
}

void UpdateWindowBinding::SetPanelVisible(bool visible) {
  if (Gtk::Widget* panel = window_.Control("Banner")) {
    // The panel keeps its place in the layout; hidden means empty.
    if (Gtk::Widget* child = dynamic_cast<Gtk::EventBox*>(panel) ? dynamic_cast<Gtk::EventBox*>(panel)->get_child()
                                                                : nullptr)
      child->set_visible(visible);
  }
}

void UpdateWindowBinding::HideLabels() {
  for (int i = 1; i <= 6; ++i)
    if (Gtk::Label* l = Label(i)) l->hide();
}

// Sensitivity follows visibility, and BannerClick skips insensitive labels, so a hidden label
// never takes a click.
void UpdateWindowBinding::SetLabel(int index, const BannerLabel& label) {
  Gtk::Label* l = Label(index);
  if (!l) return;
  l->set_visible(label.visible);
  l->set_sensitive(label.visible);
  // Within the panel whatever the label says: the toolkit aborts the program
  // on a size or place beyond its window limits.
  const int width = std::min(label.width, kBannerPanelWidth), height = std::min(label.height, kBannerPanelHeight);
  // A zero or negative width or height leaves the current size request as it was.
  if (width > 0 && height > 0) l->set_size_request(width, height);
  // The label is moved only when it sits in a Gtk::Fixed. Left and top are clamped to the panel
  // size, so -5 becomes 0.
  if (auto* place = dynamic_cast<Gtk::Fixed*>(l->get_parent()))
    place->move(*l, std::clamp(label.left, 0, kBannerPanelWidth), std::clamp(label.top, 0, kBannerPanelHeight));
  Pango::FontDescription font = l->get_style()->get_font();
  // The name default, or an empty name, keeps the style's family. A size of zero or less keeps the
  // style's size; otherwise points are converted to Pango units.
  if (label.font_name != "default" && !label.font_name.empty()) font.set_family(label.font_name);
  if (label.font_size > 0) font.set_size(label.font_size * Pango::SCALE);
  // font_style holds a single name, so bold, italic and underline never combine.
  if (label.font_style == "fsBold") font.set_weight(Pango::WEIGHT_BOLD);
  if (label.font_style == "fsItalic") font.set_style(Pango::STYLE_ITALIC);
  l->modify_font(font);
  // Underline is set through an attribute list, because a font description carries no underline.
  if (label.font_style == "fsUnderline") {
    Pango::AttrList attrs;
    Pango::Attribute u = Pango::Attribute::create_attr_underline(Pango::UNDERLINE_SINGLE);
    attrs.insert(u);
    l->set_attributes(attrs);
  }
  // A colour that does not parse leaves the current foreground.
  if (auto c = ParseBannerColour(label.font_colour)) l->modify_fg(Gtk::STATE_NORMAL, FromRgb(*c));
  // Starting from the label's current alignment keeps it for unknown or empty names. The
  // horizontal and vertical values are chosen independently.
  float x = l->property_xalign(), y = l->property_yalign();
  if (label.alignment == "taLeftJustify") x = 0;
  if (label.alignment == "taCenter") x = 0.5;
  if (label.alignment == "taRightJustify") x = 1;
  if (label.layout == "tlTop") y = 0;
  if (label.layout == "tlCenter") y = 0.5;
  if (label.layout == "tlBottom") y = 1;
  l->set_alignment(x, y);
  l->set_text(label.caption);
  l->set_tooltip_text(label.hint);
}

}  // namespace velno::ui
