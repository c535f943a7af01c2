// Recording stand-ins for the window side of the drive tools.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/job_events.h"
#include "core/null_services.h"
#include "core/services.h"
#include "drives/drive_view.h"
#include "recording_job_events.h"
#include "test_support.h"

namespace velno::test {

// The drive tests' job events: the shared recorder, whose events hop to the
// test's thread through a queued loop.
using RecordingEvents = RecordingJobEvents;

class RecordingView : public DriveView {
 public:
  void SetDriveItems(const std::vector<std::string>& i) override {
    items = i;
    selected = i.empty() ? -1 : 0;
  }
  int SelectedDriveIndex() const override { return selected; }
  std::string SelectedDriveText() const override {
    return selected >= 0 && selected < static_cast<int>(items.size()) ? items[selected] : std::string();
  }
  void ShowDriveFields(const DriveFields& f) override { fields = f; }
  void SetUsageBar(int64_t p, int64_t m, const std::string& h) override {
    bar_pos = p;
    bar_max = m;
    bar_hint = h;
  }
  void SetDriveCaption(const std::string& t) override { caption = t; }
  void SetSpaceColour(DriveSpaceColour c) override { colour = c; }
  void SetDriveCommandsEnabled(bool e) override { commands_enabled = e; }
  void ShowReportPage() override { ++report_page; }
  void ClearReport() override { ++report_cleared; }
  void ResetStatus() override { ++resets; }
  void SetStatusCaption(const std::string& t) override { status_caption = t; }
  void SetBurnerEntry(const std::string& e) override { burner_entry = e; }
  void SetVendorModel(const std::string& v, const std::string& m) override {
    vendor = v;
    model = m;
  }
  void SetSpeeds(const std::vector<std::string>& s) override { speeds = s; }
  std::string SelectedSpeed() const override { return speeds.empty() ? std::string() : speeds[0]; }
  void SetBurnerControls(const BurnerControls& c) override { burner = c; }
  void SetMediaInfoEnabled(bool e) override { media_info = e; }
  void ShowHashDialog(const std::string& f, const std::string& m, const std::string& s) override {
    hash_dialog = {f, m, s};
  }
  void ShowShutdownCountdown() override { ++countdowns; }
  DriveOptions Options() const override { return options; }

  std::vector<std::string> items;
  int selected = -1;
  DriveFields fields;
  int64_t bar_pos = -1, bar_max = -1;
  std::string bar_hint, caption = "?", status_caption, burner_entry, vendor, model;
  DriveSpaceColour colour = DriveSpaceColour::Default;
  bool commands_enabled = false, media_info = false;
  int report_page = 0, report_cleared = 0, resets = 0, countdowns = 0;
  std::vector<std::string> speeds, hash_dialog;
  BurnerControls burner;
  DriveOptions options;
};

// The other subsystems as the drive tools call them, counting the calls.
class RecordingServices {
 public:
  RecordingServices() {
    services = NullServices();
    services.catalogue = &catalogue;
    services.creation = &creation;
    services.bootmenus = &bootmenus;
  }
  struct Catalogue : NullCatalogueService {
    void RemoveInstalledFilter() override { ++filter_removed; }
    void ReapplyCategoryFilters() override { ++filters_applied; }
    int filter_removed = 0, filters_applied = 0;
  } catalogue;
  struct Creation : NullCreationService {
    void LoadInstalledItems() override { ++installed_loads; }
    int installed_loads = 0;
  } creation;
  struct BootMenus : NullBootMenuService {
    bool Rebuild(const MenuTarget& t) override {
      targets.push_back(t);
      if (on_rebuild) on_rebuild(t);
      return written;
    }
    std::vector<MenuTarget> targets;
    std::function<void(const MenuTarget&)> on_rebuild;  // looks at the drive while the menus are rebuilt
    bool written = true;  // false: a menu file could not be written
  } bootmenus;
  Services services;
};

// Runs a shell line (test set-up only) and returns its output; fails the test
// when it exits with an error and must_succeed is set.
std::string Sh(const std::string& line, bool must_succeed = true);

// Saves Tools() and restores it at the end of a test.
class ToolsGuard {
 public:
  ToolsGuard();
  ~ToolsGuard();

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace velno::test
