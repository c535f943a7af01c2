/*
 * Wires the main window to a CreationController: View answers the controller from named window
 * controls, Marks reaches the catalogue tabs through the GTK catalogue service, and Creation
 * forwards service calls to the controller and starts removals with callbacks bound to the window.
 * The constructor builds these adapters, then the controller, then publishes the service and binds
 * the Create commands; the destructor first cuts the commands, then stops and awaits the job, then
 * restores the previous service.
 */
#include "creation/ui/window_binding.h"

#include "catalogue/ui/catalogue_service.h"
#include "catalogue/ui/tabs.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/ui/gtkloop.h"
#include "core/ui/mainwindow.h"
#include "core/ui/modal.h"
#include "core/ui/widgets.h"
#include "core/ui_port.h"
#include "creation/uninstall.h"

namespace velno::ui {

namespace {

// A command of the window: an error it raises is shown, not lost in the toolkit.
std::function<void()> Guarded(std::function<void()> fn) {
  // fn is moved into the wrapper; a std::exception is logged and shown in an error box instead of
  // leaving through the toolkit's signal dispatch.
  return [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      TryWriteLog("Creation command failed: %s", {e.what()});
      CurrentUi().MessageBox(Msg("rsattentionplease"), e.what(), MsgKind::Error, MsgButtons::Ok);
    }
  };
}

GtkCatalogueService* CatalogueOf(Services& services) {
  // Null when no catalogue service is set or when it is not the GTK one; dynamic_cast passes a
  // null pointer through.
  return dynamic_cast<GtkCatalogueService*>(services.catalogue);
}

}  // namespace

// ---------------------------------------------------------------- the view

class CreationWindowBinding::View final : public CreationView {
 public:
  // Each member finds its control by name and casts it; a control that is missing or of another
  // type makes the call do nothing or return an empty default.
  View(TFormMain& w, Services& s) : w_(w), s_(s) {}

  std::string DriveBoxText() const override { return w_.DriveBoxText(); }
  std::string DeviceText() const override {
    auto* e = dynamic_cast<Gtk::Entry*>(w_.Control("DeviceUSB_Edit"));
    return e ? std::string(e->get_text()) : std::string();
  }
  std::string TempFolder() const override { return w_.TempFolder(); }
  std::string WindowTitle() const override { return w_.WindowTitle(); }
  void SetCaption(const std::string& caption) override { w_.set_title(caption); }
  void ClearDrivePanel() override {
    // The drive box back to its one item "USB": its change clears the drive panel.
    if (auto* box = dynamic_cast<Gtk::ComboBoxText*>(w_.Control("USBCombo"))) {
      box->clear_items();
      box->append_text("USB");
      box->set_active(0);
    }
    for (const char* f : {"DeviceUSB_Edit", "SerialUSB_Edit", "SerialPNP_Edit", "LabelUSB_Edit",
                          "SpazioTotaleUsb_Edit", "SpazioLiberoUsb_Edit"})
      if (auto* e = dynamic_cast<Gtk::Entry*>(w_.Control(f))) e->set_text("");
    if (auto* bar = dynamic_cast<ColorProgress*>(w_.Control("SpazioUSBProgress"))) {
      // The space bar goes back to empty, 0 of 100, with no tooltip.
      bar->SetMaximum(100);
      bar->SetPosition(0);
      bar->set_tooltip_text("");
    }
    if (auto* l = dynamic_cast<Gtk::Label*>(w_.Control("LabelGroupUSB"))) l->set_text("USB");
    if (Gtk::Widget* test = w_.Control("ImageTestUSB")) test->set_sensitive(false);
    if (auto* shape = dynamic_cast<ShapeButton*>(w_.Control("ShapeTestUSB"))) {
      Brush b = shape->GetBrush();
      b.style = BrushStyle::Clear;
      shape->SetBrush(b);
    }
  }
  void SetSearchUSBColour(uint32_t bgr) override {
    if (auto* shape = dynamic_cast<ShapeButton*>(w_.Control("ShapeSearchUSB"))) {
      Brush b = shape->GetBrush();
      b.colour = bgr;
      shape->SetBrush(b);
    }
  }
  void ResetStatus() override { w_.ResetStatus(); }
  void ShowReportPage() override { w_.ImageREPClick(); }
  void ClearReport() override {
    // Emitting clicked runs the clear button's own handler, the same way as a user's click.
    if (auto* clear = dynamic_cast<Gtk::Button*>(w_.Control("btnClearReport"))) clear->clicked();
  }
  void SetStatusCaption(const std::string& text) override { w_.SetStatusCaption(text); }
  void DisableControls() override { w_.DisableControls(); }
  void EnableControls() override { w_.EnableControls(); }
  void EnableMenuUSB(bool enabled) override { w_.EnableMenuUSB(enabled); }
  bool CompanionOn() const override {
    Gtk::MenuItem* item = w_.MenuItem("MenuUSBDisabKestrun");
    // True only when the item exists, is sensitive and is not checked; a missing or greyed item
    // counts as off.
    return item && item->is_sensitive() && !w_.IsChecked("MenuUSBDisabKestrun");
  }
  bool EfiMenuOn() const override {
    Gtk::MenuItem* item = w_.MenuItem("MenuUSBEFI");
    // Unlike CompanionOn, a checked item means on; a missing or insensitive item still counts as
    // off.
    return item && item->is_sensitive() && w_.IsChecked("MenuUSBEFI");
  }
  bool PersistenceOn() const override { return w_.IsChecked("MenuUSBPersistenceOn"); }
  bool ShutdownAfterUSB() const override { return w_.IsChecked("MenuUSBShutd"); }
  bool ShutdownAfterISO() const override { return w_.IsChecked("MenuISOShutd"); }
  SelectionCounts Counts() const override {
    auto text = [this](const char* name) {
      auto* l = dynamic_cast<Gtk::Label*>(w_.Control(name));
      return l ? std::string(l->get_text()) : std::string("0");
    };
    // The six texts fill SelectionCounts in declaration order, so this order must match that
    // struct's fields; a missing label counts as "0".
    return {text("AVSelect"), text("UTSelect"), text("LNXSelect"),
            text("WINSelect"), text("EXSelect"), text("SOFENGSelect")};
  }
  void ShowShutdownCountdown() override {
    RunModal(w_, [this] {
      if (s_.drives) s_.drives->ShowShutdownCountdown();
    });
  }

 private:
  TFormMain& w_;
  Services& s_;
};

// ---------------------------------------------------------------- the tabs' marks

class CreationWindowBinding::Marks final : public InstalledItemsView {
 public:
  explicit Marks(Services& services) : services_(services) {}
  void AddInstalledFilter(CatalogueTab tab) override {
    if (CatalogueTabs* tabs = Tabs()) tabs->AddInstalledFilter(tab);
  }
  bool IsRowChecked(CatalogueTab tab, const SoftwarePtr& item) const override {
    CatalogueTabs* tabs = Tabs();
    return tabs && tabs->IsChecked(tab, item->GetName()).value_or(false);
  }
  void SetRowChecked(CatalogueTab tab, const SoftwarePtr& item, bool checked) override {
    if (CatalogueTabs* tabs = Tabs()) tabs->SetRowChecked(tab, item, checked);
  }
  void MarksChanged() override {
    if (CatalogueTabs* tabs = Tabs()) tabs->RebuildAll();
  }

 private:
  CatalogueTabs* Tabs() const {
    // The tabs are looked up on every call rather than kept, so a catalogue service set or
    // replaced later is followed.
    GtkCatalogueService* c = CatalogueOf(services_);
    return c ? c->Tabs() : nullptr;
  }
  Services& services_;
};

// ---------------------------------------------------------------- the service

class CreationWindowBinding::Creation final : public CreationService {
 public:
  explicit Creation(CreationWindowBinding& b) : b_(b) {}
  void LoadInstalledItems() override { b_.controller_->LoadInstalledItems(); }
  bool SelfTest(CreationSelfTest test) override { return b_.controller_->SelfTest(test); }
  void CreateUSB() override { b_.controller_->CreateUSB(); }
  void CreateISO() override { b_.controller_->CreateISO(); }
  void StartUninstall(const SoftwarePtr& item) override {
    TFormMain& w = b_.window_;
    Services& s = b_.services_;
    // The drive is read at the moment of the call; with none, the mount point stays empty and
    // StartUninstall shows its no-drive message and searches for drives.
    const USB_info* drive = s.drives ? s.drives->ChosenDrive() : nullptr;
    UninstallStart start;
    start.mount_point = drive ? drive->MountPoint : std::string();
    start.device = drive ? drive->DeviceUSB : std::string();
    start.show_report_tab = [&w] { w.ImageREPClick(); };
    // StartUninstall calls this only once a job is about to start: both progress bars go to zero,
    // then the controls are disabled and the status reset.
    start.disable_controls = [&w] {
      w.Jobs().SetProgressMain(0);
      w.Jobs().SetProgressFile(0);
      w.DisableControls();
      w.ResetStatus();
    };
    start.search_drives = [&s] {
      if (s.drives) s.drives->SearchUSB();
    };
    UninstallHooks hooks;
    MenuTarget target;
    if (drive) target.file_system = drive->FileSystem;
    Gtk::MenuItem* efi = w.MenuItem("MenuUSBEFI");
    // The EFI choice is read now, by the same rule as EfiMenuOn, and copied into every later menu
    // rebuild.
    target.efi_menu = efi && efi->is_sensitive() && w.IsChecked("MenuUSBEFI");
    target.after_removal = true;
    // On the drive's root the removal works on (its own mount of the drive).
    hooks.rebuild_menus = [&s, target](const std::string& drive_root) {
      MenuTarget on = target;
      on.mount_point = drive_root;
      if (s.bootmenus) s.bootmenus->Rebuild(on);
    };
    hooks.refresh_drive = [&s] {
      if (s.drives) s.drives->LoadUSBInfo();
    };
    // The end text of the job, or of a start that failed, reaches the controller's UninstallEnded.
    hooks.ended = [&c = *b_.controller_](const std::string& text) { c.UninstallEnded(text); };
    velno::StartUninstall(item, start, w.Jobs(), hooks, b_.workers_);
  }

 private:
  CreationWindowBinding& b_;
};

// ---------------------------------------------------------------- the binding

CreationWindowBinding::CreationWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers)
    : window_(window), services_(services), workers_(workers) {
  // The adapters come first because the controller is built on View and Marks; Creation forwards
  // to controller_, which is set below before the service is published.
  view_ = std::make_unique<View>(window_, services_);
  marks_ = std::make_unique<Marks>(services_);
  service_ = std::make_unique<Creation>(*this);
  CreationServices s;
  // Each callback checks services_.drives when it runs, not now, so a drive service set later is
  // used and a missing one makes the call return null or do nothing.
  s.chosen_drive = [this]() -> const USB_info* { return services_.drives ? services_.drives->ChosenDrive() : nullptr; };
  s.refresh_chosen_drive = [this] {
    if (services_.drives) services_.drives->RefreshUSBDrive();
  };
  s.load_usb_info = [this] {
    if (services_.drives) services_.drives->LoadUSBInfo();
  };
  s.remove_installed_filter = [this] {
    if (services_.catalogue) services_.catalogue->RemoveInstalledFilter();
  };
  s.installed_view = marks_.get();
  // Without the GTK catalogue the controller gets an empty Catalogue owned here; spare_model_ is
  // declared before controller_, so it is destroyed after it.
  Catalogue* model = nullptr;
  if (GtkCatalogueService* c = CatalogueOf(services_)) model = &c->Model();
  if (!model) {
    spare_model_ = std::make_unique<Catalogue>();
    model = spare_model_.get();
  }
  controller_ = std::make_unique<CreationController>(*view_, window_.Jobs(), *model, workers_, std::move(s));
  // The previous service is kept for the destructor, which puts it back only while this binding's
  // service is still installed.
  previous_service_ = services_.creation;
  services_.creation = service_.get();
  // Bound last: the handlers capture the controller, which must exist by now.
  BindCommands();
}

CreationService& CreationWindowBinding::Service() { return *service_; }

CreationWindowBinding::~CreationWindowBinding() {
  // Empty handlers replace the menu commands and the button connections are cut first, so no new
  // job can start during the teardown.
  window_.OnMenu("MenuUSBCrea", {});
  window_.OnMenu("MenuISOCrea", {});
  for (sigc::connection& c : connections_) c.disconnect();
  controller_->Abort();
  window_.CloseJobs();
  // The job may be waiting for the GUI loop: keep it turning until the job has ended.
  WaitTurningLoop([this] { controller_->WaitForJob(); });
  // The controller goes before the service is handed back, while the view and marks it uses still
  // exist.
  controller_.reset();
  if (services_.creation == service_.get()) services_.creation = previous_service_;
}

void CreationWindowBinding::BindCommands() {
  CreationController& c = *controller_;
  window_.OnMenu("MenuUSBCrea", Guarded([&c] { c.CreateUSB(); }));
  window_.OnMenu("MenuISOCrea", Guarded([&c] { c.CreateISO(); }));
  // usb is copied into the lambda by name because a structured binding cannot be captured directly
  // before C++20.
  for (auto [name, usb] : {std::pair{"creaUSB", true}, std::pair{"creaISO", false}}) {
    // A button that is missing or not a ShapeButton gets no handler; each connection made is kept
    // so the destructor can cut it.
    if (auto* b = dynamic_cast<ShapeButton*>(window_.Control(name))) {
      connections_.push_back(b->signal_clicked().connect(Guarded([&c, usb = usb] {
        if (usb) c.CreateUSB();
        else c.CreateISO();
      })));
    }
  }
}

}  // namespace velno::ui
