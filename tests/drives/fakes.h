// Recording stand-ins for the window side of the drive tools.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "drives/drive_view.h"
#include "drives/events.h"
#include "test_support.h"

namespace velno::test {

class RecordingEvents : public JobEvents {
 public:
  void Synchronize(const std::function<void()>& fn) override {
    std::lock_guard lock(mu_);
    fn();
  }
  void AddReportLine(const std::string& text) override { report.push_back(text); }
  void SetStatusText(const std::string& text) override { status.push_back(text); }
  void SetPanelText(const std::string& text, int panel) override {
    if (panel >= 0 && panel < 5) panels[panel] = text;
    panel_log.push_back(std::to_string(panel) + ":" + text);
  }
  void SetProgressMain(int32_t position) override { progress.push_back(position); }
  void SetProgressMainMax(int32_t maximum) override { progress_max = maximum; }
  void SetProgressFile(int32_t) override {}
  void SetProgressFileMax(int32_t) override {}
  void StartTimer() override {}
  void StopTimer(bool) override {}
  void AddUsedSpace(int64_t) override {}

  std::string Report() const {
    std::string all;
    for (const auto& l : report) all += l + "\n";
    return all;
  }

  std::vector<std::string> report, status, panel_log;
  std::string panels[5];
  std::vector<int32_t> progress;
  int32_t progress_max = 0;

 private:
  std::recursive_mutex mu_;
};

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
