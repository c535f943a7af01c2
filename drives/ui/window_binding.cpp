/*
 * Joins the main window to the drive controller. View carries out DriveView by finding named
 * controls on TFormMain and writing into them, and DrivesService carries out DriveService for the
 * rest of the program by passing calls to the controller. The constructor builds the view, the
 * service and the controller in that order, puts the service into services_.drives while keeping
 * the one it replaces, and then binds menu items and buttons through Guarded, so a failing command
 * is logged and shown. The destructor unwinds this: it unbinds the commands, marks the binding as
 * closing, closes the jobs and keeps the GUI loop turning until they end, and only then destroys
 * the controller and puts the earlier service back.
 */
#include "drives/ui/window_binding.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/shell.h"
#include "core/target_path.h"
#include "core/tools_archive.h"
#include "core/ui/gtkloop.h"
#include "core/ui/mainwindow.h"
#include "core/ui/modal.h"
#include "core/ui/widgets.h"
#include "core/ui_port.h"
#include "drives/burner.h"
#include "drives/drive_scan.h"
#include "drives/ui/dialogs.h"

namespace velno::ui {

namespace fs = std::filesystem;

namespace {

// Logging errors are swallowed so a failing log neither hides the error being reported nor escapes
// an event handler.
void TryLog(const LogLine& line) {
  try {
    WriteLog(line);
  } catch (...) {
  }
}
void TryLog(LogWords words, std::initializer_list<LogValue> values = {}) { TryLog(LogLine(words, values)); }

// A command of the window: an error it raises is shown, not lost in the toolkit.
std::function<void()> Guarded(std::function<void()> fn) {
  // Only std::exception is caught; any other thrown type still leaves the handler.
  return [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      TryLog("Drive command failed: %s", {e.what()});
      // The error is logged first and then shown in a dialog titled from the message table.
      ShowError(Msg("rsattentionplease"), e.what());
    }
  };
}

}  // namespace

// ---------------------------------------------------------------- the drive view

class DriveWindowBinding::View final : public DriveView {
 public:
  // The view is owned by the binding, so the references it holds outlive it.
  explicit View(DriveWindowBinding& b) : b_(b), w_(b.window_) {}

  void SetDriveItems(const std::vector<std::string>& items) override {
    // Controls are looked up by name on each call; a missing control, or one of another type,
    // makes the call do nothing.
    auto* box = Box("USBCombo");
    if (!box) return;
    // The box's own change handler stays quiet: the controller shows the drive itself.
    b_.filling_drive_box_ = true;
    box->clear_items();
    for (const std::string& item : items) box->append_text(item);
    // The first drive is selected whenever there is one.
    if (!items.empty()) box->set_active(0);
    b_.filling_drive_box_ = false;
    // The right-hand column is as wide as its design says; a device name
    // wider than that widens it rather than being cut.
    if (Gtk::Widget* column = box->get_parent()) {
      int width = -1, height = -1;
      column->get_size_request(width, height);
      const int need = box->size_request().width;
      // A width of -1 means the column has no set width and is left alone; with a set width of 200
      // and a box needing 260, the column becomes 260 wide and keeps its height.
      if (width >= 0 && need > width) column->set_size_request(need, height);
    }
  }

  int SelectedDriveIndex() const override {
    auto* box = Box("USBCombo");
    // The result is -1 when the box is missing or nothing is selected.
    return box ? box->get_active_row_number() : -1;
  }

  std::string SelectedDriveText() const override {
    auto* box = Box("USBCombo");
    return box ? std::string(box->get_active_text()) : std::string();
  }

  void ShowDriveFields(const DriveFields& f) override {
    SetEntry("DeviceUSB_Edit", f.device);
    SetEntry("SerialUSB_Edit", f.serial);
    SetEntry("SerialPNP_Edit", f.pnp);
    SetEntry("LabelUSB_Edit", f.label);
    SetEntry("SpazioTotaleUsb_Edit", f.total);
    SetEntry("SpazioLiberoUsb_Edit", f.free);
  }

  void SetUsageBar(int64_t position, int64_t maximum, const std::string& hint) override {
    if (auto* bar = dynamic_cast<ColorProgress*>(w_.Control("SpazioUSBProgress"))) {
      bar->SetMaximum(maximum);
      bar->SetPosition(position);
      bar->set_tooltip_text(hint);
    }
    // The creation job's used-space event moves the bar on from these.
    const DriveController* c = b_.controller_.get();
    // controller_ stays null until make_unique returns in the constructor, so a call made during
    // the controller's own construction shows 0 of 0.
    if (c && c->SelectedDrive())
      w_.SetDriveSpace(c->DriveUsed(), c->DriveTotal());
    else
      w_.SetDriveSpace(0, 0);
  }

  void SetDriveCaption(const std::string& text) override {
    if (auto* l = dynamic_cast<Gtk::Label*>(w_.Control("LabelGroupUSB"))) l->set_text(text);
  }

  void SetSpaceColour(DriveSpaceColour colour) override {
    Gtk::Widget* label = w_.Control("SpazioISO");
    if (!label) return;
    switch (colour) {
      case DriveSpaceColour::Default: PaintText(*label, kColourWhite); break;
      case DriveSpaceColour::Red: PaintText(*label, 0x3C3CFF); break;
      case DriveSpaceColour::Green: PaintText(*label, 0x50D050); break;
    }
  }

  void SetDriveCommandsEnabled(bool enabled) override {
    for (const char* name : {"MenuTestUSB", "ImageTestUSB", "MenuUSBCrea", "MenuUSBFormat", "MenuUSBUpdateMenu"})
      Enable(name, enabled);
    // The test button's shape follows the same state.
    Fill("ShapeTestUSB", enabled);
  }

  DriveOptions Options() const override {
    DriveOptions o;
    o.ntfs = w_.IsChecked("MenuUSBNTFS");
    Gtk::MenuItem* efi = w_.MenuItem("MenuUSBEFI");
    // EFI counts only when the menu item exists, is enabled and is checked; a checked item that is
    // greyed out gives false.
    o.efi_menu = efi && efi->is_sensitive() && w_.IsChecked("MenuUSBEFI");
    return o;
  }

  void ShowReportPage() override { w_.ImageREPClick(); }

  void ClearReport() override {
    // Clearing goes through the button's own click, so it does exactly what the user's click would
    // do.
    if (auto* clear = dynamic_cast<Gtk::Button*>(w_.Control("btnClearReport"))) clear->clicked();
  }

  void ResetStatus() override { w_.ResetStatus(); }
  void SetStatusCaption(const std::string& text) override { w_.SetStatusCaption(text); }

  void SetBurnerEntry(const std::string& entry) override {
    auto* box = Box("ComboBurner");
    if (!box) return;
    box->clear_items();
    if (!entry.empty()) {
      box->append_text(entry);
      box->set_active(0);
    }
    // The burner box is greyed out when no burner entry is known.
    box->set_sensitive(!entry.empty());
  }

  void SetVendorModel(const std::string& vendor, const std::string& model) override {
    if (auto* l = dynamic_cast<Gtk::Label*>(w_.Control("VendorBR"))) l->set_text(Trim(vendor));
    if (auto* l = dynamic_cast<Gtk::Label*>(w_.Control("ModelBR"))) l->set_text(Trim(model));
  }

  void SetSpeeds(const std::vector<std::string>& speeds) override {
    auto* box = Box("ComboVelox");
    if (!box) return;
    box->clear_items();
    for (const std::string& s : speeds) box->append_text(s);
    if (!speeds.empty()) box->set_active(0);
  }

  std::string SelectedSpeed() const override {
    auto* box = Box("ComboVelox");
    return box ? std::string(box->get_active_text()) : std::string();
  }

  void SetBurnerControls(const BurnerControls& c) override {
    Enable("eraseDisk", c.erase);
    Enable("BurnISO", c.burn);
    Enable("CDburn", c.burn);
    Fill("ShapeCDburn", c.burn);
    Enable("ComboVelox", c.speeds);
  }

  void SetMediaInfoEnabled(bool enabled) override { Enable("MediaInfo", enabled); }

  void ShowHashDialog(const std::string& file, const std::string& md5, const std::string& sha1) override {
    b_.ShowHashResult(file, md5, sha1);
  }

  void ShowShutdownCountdown() override { b_.ShowShutdownCountdown(); }

 private:
  // The result is null when the control is missing or is not a ComboBoxText.
  Gtk::ComboBoxText* Box(const char* name) const { return dynamic_cast<Gtk::ComboBoxText*>(w_.Control(name)); }

  void SetEntry(const char* name, const std::string& text) {
    if (auto* e = dynamic_cast<Gtk::Entry*>(w_.Control(name))) e->set_text(text);
  }

  void Enable(const char* name, bool enabled) {
    if (Gtk::Widget* widget = w_.Control(name)) widget->set_sensitive(enabled);
  }

  // A command button's shape: solid while the command can run, clear otherwise.
  void Fill(const char* shape, bool solid) {
    if (auto* s = dynamic_cast<ShapeButton*>(w_.Control(shape))) {
      Brush brush = s->GetBrush();
      // Only the brush style changes; the rest of the brush is kept.
      brush.style = solid ? BrushStyle::Solid : BrushStyle::Clear;
      s->SetBrush(brush);
    }
  }

  DriveWindowBinding& b_;
  TFormMain& w_;
};

// ---------------------------------------------------------------- the window's drive service

class DriveWindowBinding::DrivesService final : public DriveService {
 public:
  explicit DrivesService(DriveWindowBinding& b) : b_(b) {}

  int64_t ChosenDriveFree() const override {
    const USB_info* rec = b_.controller_->SelectedDrive();
    // The result is -1 when no drive is selected; free space is rounded to the nearest whole
    // value, so 1234.6 becomes 1235.
    return rec ? static_cast<int64_t>(std::llround(rec->SpazioLiberoUsb)) : -1;
  }

  // Read below the drive's mount point held and checked to be the drive's
  // mount (DrivePlace::ForRead), never by the user's path.
  bool ChosenDriveCarriesSystem() const override {
    const USB_info* rec = b_.controller_->SelectedDrive();
    // A drive with no mount point is reported as carrying no system, without reading anything.
    if (!rec || rec->MountPoint.empty()) return false;
    std::string why;
    const std::shared_ptr<DrivePlace> drive = DrivePlace::ForRead(*rec, &why);
    if (!drive) {
      TryWriteLog("Drive %s not read: %s", {rec->MountPoint, why});
      return false;
    }
    struct stat st {};
    // Only a regular file VELNO/software.xml beneath the held mount counts; a folder of that name
    // gives false.
    return StatBeneath(drive->Path(), "VELNO/software.xml", &st, true) && S_ISREG(st.st_mode);
  }

  void SearchUSB() override { b_.controller_->SearchDrives(); }
  void RefreshUSBDrive() override { b_.controller_->RefreshUSBDrive(); }
  void LoadUSBInfo() override { b_.controller_->LoadUSBInfo(); }
  void ShowShutdownCountdown() override { b_.ShowShutdownCountdown(); }

  void ReadMediaInfo() override {
    // An empty BurnerDevice means no burner is known, so nothing is read.
    if (!BurnerDevice.empty()) b_.controller_->ReadMediaInfo(BurnerDevice);
  }

  void AskPersistenceSize(const SoftwarePtr& item) override {
    if (item) b_.RunModal([&] {
        TSetPersistence dialog(&b_.window_, *item);
        dialog.ShowModal();
      });
  }

  const USB_info* ChosenDrive() const override { return b_.controller_->SelectedDrive(); }

 private:
  DriveWindowBinding& b_;
};

// ---------------------------------------------------------------- the binding

DriveWindowBinding::DriveWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers)
    : window_(window), services_(services) {
  // The view and the service are made before the controller, which takes a reference to the view.
  view_ = std::make_unique<View>(*this);
  service_ = std::make_unique<DrivesService>(*this);
  controller_ = std::make_unique<DriveController>(*view_, window_.Jobs(), services_, &workers);
  // The replaced service is kept so the destructor can put it back.
  previous_service_ = services_.drives;
  services_.drives = service_.get();
  // Commands are bound last because their handlers reach the controller.
  BindCommands();
}

DriveService& DriveWindowBinding::Service() { return *service_; }

namespace {

// The commands this binding puts on the window's menus.
constexpr const char* kMenuCommands[] = {
    "MenuUSBSearch", "MenuUSBFormat", "MenuUSBFormatPers", "MenuUSBUpdateMenu", "MenuTestISO", "MenuTestUSB",
    "MenuQEMUBuildVHD", "MenuQEMUSetVGA", "MenuBLList", "searchBurn", "MediaInfo", "eraseDisk",
    "BurnISO", "MenuFileOpenISO", "MenuFileISOIntegrity", "MenuFileCheckHash", "MenuFileCompHashText",
    "MenuFileCompHashFile", "MenuFileCheckFunct"};

}  // namespace

DriveWindowBinding::~DriveWindowBinding() {
  // No command reaches the tools any more, and the jobs' events are dropped.
  for (const char* item : kMenuCommands) window_.OnMenu(item, {});
  // The button and drive-box connections made in BindCommands are cut here.
  for (sigc::connection& c : connections_) c.disconnect();
  // closing_ makes a late change of the drive box do nothing.
  closing_ = true;
  window_.CloseJobs();
  // A job may be waiting for the GUI loop right now: keep the loop turning
  // until every job has ended (its waiting events then return at once).
  WaitTurningLoop([this] { controller_->WaitForJobs(); });
  // The controller is destroyed only after every job has ended.
  controller_.reset();
  // The earlier service is restored only if ours is still installed; one installed since then is
  // left in place.
  if (services_.drives == service_.get()) services_.drives = previous_service_;
}

void DriveWindowBinding::BindCommands() {
  TFormMain& w = window_;
  DriveController& c = *controller_;
  // Menu handlers are handed to the window, while button connections are kept in connections_ so
  // the destructor can cut them.
  auto menu = [&w](const char* item, std::function<void()> fn) { w.OnMenu(item, Guarded(std::move(fn))); };
  // A control that is missing or is not a ShapeButton leaves that button unbound.
  auto button = [this, &w](const char* name, std::function<void()> fn) {
    if (auto* b = dynamic_cast<ShapeButton*>(w.Control(name)))
      connections_.push_back(b->signal_clicked().connect(Guarded(std::move(fn))));
  };

  // Drives.
  menu("MenuUSBSearch", [&c] { c.SearchDrives(); });
  button("searchUSB", [&c] { c.SearchDrives(); });
  if (auto* box = dynamic_cast<Gtk::ComboBoxText*>(w.Control("USBCombo")))
    connections_.push_back(box->signal_changed().connect(Guarded([this] {
      // The controller shows the drive only for a change the user made, not one made while the
      // list is filled or the binding is closing.
      if (!filling_drive_box_ && !closing_) controller_->ShowSelectedDrive();
    })));
  menu("MenuUSBFormat", [&c] { c.FormatSelected(); });
  menu("MenuUSBFormatPers", [&c] { c.FormatPersistence(); });
  menu("MenuUSBUpdateMenu", [&c] { c.UpdateMenu(); });
  menu("MenuBLList", [this, &c] {
    RunModal([this] {
      TFormBL dialog(&window_);
      dialog.ShowModal();
    });
    // Drives are searched again once the dialog closes, whether it was saved or cleared.
    c.SearchDrives();
  });

  // QEMU.
  menu("MenuTestUSB", [&c] { c.TestBootDrive(); });
  button("ImageTestUSB", [&c] { c.TestBootDrive(); });
  menu("MenuTestISO", [&c] { c.TestBootImage(); });
  button("ImageTestISO", [&c] { c.TestBootImage(); });
  menu("MenuQEMUBuildVHD", [this] { BuildVirtualDisk(); });
  menu("MenuQEMUSetVGA", [this] {
    RunModal([this] {
      TVGA dialog(&window_);
      dialog.ShowModal();
    });
  });

  // Discs.
  menu("searchBurn", [&c] { c.DetectBurners(); });
  button("ImageSearchBurn", [&c] { c.DetectBurners(); });
  menu("MediaInfo", [&c] {
    // With no burner known, the menu does nothing.
    if (!BurnerDevice.empty()) c.ReadMediaInfo(BurnerDevice);
  });
  menu("eraseDisk", [&c] { c.EraseDisc(); });
  menu("BurnISO", [&c] { c.BurnImage(); });
  button("CDburn", [&c] { c.BurnImage(); });

  // Images.
  menu("MenuFileOpenISO", [this] { OpenImageFolder(); });
  menu("MenuFileISOIntegrity", [&c] { c.CheckImageIntegrity(); });
  menu("MenuFileCheckHash", [&c] { c.ComputeHashes(); });
  menu("MenuFileCompHashText", [&c] { c.CompareHashWithText(); });
  menu("MenuFileCompHashFile", [&c] { c.CompareTwoImages(); });
  menu("MenuFileCheckFunct", [this, &c] {
    // The self-test gets a check that reads the MenuDownRepo tick at the moment it runs.
    c.RunSelfTest([this] { return CheckWget(window_.IsChecked("MenuDownRepo")); });
  });
}

// Every dialog of this binding opens through this one helper, with the main window as owner.
void DriveWindowBinding::RunModal(const std::function<void()>& show) { ui::RunModal(window_, show); }

void DriveWindowBinding::BuildVirtualDisk() {
  RunModal([this] {
    TBuildVHD dialog(&window_, *controller_);
    dialog.ShowModal();
  });
  // A disk that was built is attached to the next test boot.
  if (ReadSettingString("Qemu", "EnableVHD", "0") == "1") {
    if (Gtk::MenuItem* item = window_.MenuItem("MenuQEMUEnVHD")) item->set_sensitive(true);
    window_.SetChecked("MenuQEMUEnVHD", true);
    if (Gtk::MenuItem* item = window_.MenuItem("MenuQEMUUseVHD")) item->set_sensitive(true);
  }
}

void DriveWindowBinding::OpenImageFolder() {
  std::string folder = ReadSetting(setting::IsoDirectory);
  std::error_code ec;
  // An empty setting or one that is not a folder shows a message; the error_code keeps the check
  // from throwing.
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    ShowMessage(GuardedMsg("rsfilespnotfound", "%s", "File %s not found", {folder}));
    return;
  }
  // One argument, never read by a shell; an absolute path cannot pass for an option.
  folder = fs::absolute(folder, ec).string();
  // The thread is detached so the window does not wait for xdg-open; the folder is copied into it.
  std::thread([folder] {
    try {
      ProcessOptions o;
      // The program's output is thrown away.
      o.out = Stream::Discard;
      o.err = Stream::Discard;
      RunProcess("xdg-open", {folder}, o);
    } catch (const std::exception& e) {
      // A failure is only logged; the user sees nothing.
      TryLog("Image folder not opened: %s", {e.what()});
    }
  }).detach();
}

void DriveWindowBinding::ShowShutdownCountdown() {
  RunModal([this] {
    TFormSD dialog(&window_);
    dialog.ShowModal();
  });
}

void DriveWindowBinding::ShowHashResult(const std::string& file, const std::string& md5, const std::string& sha1) {
  // The arguments are captured by reference for the dialog's constructor.
  RunModal([&] {
    TFormHash dialog(&window_, file, md5, sha1);
    dialog.ShowModal();
  });
}

}  // namespace velno::ui
