// The catalogue update and the news banner on the main window: the Help
// commands "Check for update", "Force ZAM Updates", "Import update file",
// the FAQ, how-to and contact pages, the banner panel's six labels and their
// click.
//
// UpdateWindowBinding is made right after the main window and lives until
// just before it goes. It installs the real banner and update services into
// the window's Services (the activation uses them) and puts the previous ones
// back when it goes.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "core/events.h"
#include "core/services.h"
#include "downloads/banner.h"
#include "downloads/update.h"

namespace velno::ui {

class TFormMain;

class UpdateWindowBinding final : public UpdateCommandHost, public BannerView {
 public:
  UpdateWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers, EventLoop& loop);
  ~UpdateWindowBinding() override;
  UpdateWindowBinding(const UpdateWindowBinding&) = delete;
  UpdateWindowBinding& operator=(const UpdateWindowBinding&) = delete;

  // The six tabs' filters applied again; unset: the catalogue service's own.
  std::function<void()> ApplyFilters;

  // ---- UpdateCommandHost ----
  void AddReportLine(const LogLine& line) override;
  void ClearReport() override;
  void ShowReportPage() override;
  void SetPanelText(const std::string& text, int panel) override;
  void SetStatusCaption(const std::string& text) override;
  void UpdateLanguage() override;
  void ReloadCatalogues() override;
  void ApplyTabFilters() override;
  void ApplyBanner(const std::string& path) override;
  void ResetStatus() override;

  // ---- BannerView ----
  void SetPanelColour(uint32_t rgb) override;
  void SetPanelVisible(bool visible) override;
  void HideLabels() override;
  void SetLabel(int index, const BannerLabel& label) override;

  CatalogueUpdate& Update() { return *update_; }
  NewsBanner& Banner() { return *banner_; }
  UpdateCommands& Commands() { return *commands_; }

 private:
  bool BannerClick(GdkEventButton* event);
  Gtk::Label* Label(int index);

  TFormMain& window_;
  Services& services_;
  WorkerRegistry& workers_;
  EventLoop& loop_;
  BannerService* previous_banner_;
  UpdateService* previous_update_;
  std::unique_ptr<NewsBanner> banner_;
  std::unique_ptr<CatalogueUpdate> update_;
  std::unique_ptr<UpdateCommands> commands_;
  UpdateOffer import_offer_;  // the offer of banners that packages bring
  sigc::connection click_;
};

}  // namespace velno::ui
