// The downloads on the main window: the Download page (queue with its icon
// column and popup, five slot rows, START/PAUSE, CLEAR, the stop buttons, the
// slot count and the shapes of the tool-bar and page buttons), the Downloader
// menu, the link-check dialog, and the window's download service.
//
// DownloadWindowBinding is made right after the main window (before its
// start-up, which loads the queue) and lives until just before it goes. It
// installs the window's download service (Services::downloads) and the
// catalogue tabs' download and link-test commands, and puts the previous ones
// back when it goes. It builds the Download page into the window's place for
// it (download_page.h) and reaches the page's controls and the window's menu
// items by their names.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "core/events.h"
#include "core/services.h"

namespace velno {
class DownloadQueue;
class QueueDownloadService;
}  // namespace velno

namespace velno::ui {

class TFormMain;

class DownloadWindowBinding {
 public:
  DownloadWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers, EventLoop& loop);
  ~DownloadWindowBinding();
  DownloadWindowBinding(const DownloadWindowBinding&) = delete;
  DownloadWindowBinding& operator=(const DownloadWindowBinding&) = delete;

  DownloadQueue& Queue() { return *queue_; }

 private:
  class View;
  friend class View;

  void BindPage();
  void BindMenu();
  void ShowPopup(GdkEventButton* event);
  int RowAt(int x, int y);
  // Runs a dialog modally with the main window disabled meanwhile.
  void RunModal(const std::function<void()>& show);
  // Tests the connection on a worker and runs then(online) on the GUI thread.
  void AfterConnectivity(std::function<void(bool)> then);
  void VerifyAllLinks();
  void ChooseFolder();
  void SaveList();
  void LoadList();
  void ProxyParameters();

  TFormMain& window_;
  Services& services_;
  WorkerRegistry& workers_;
  EventLoop& loop_;
  DownloadService* previous_service_ = nullptr;
  std::unique_ptr<View> view_;
  std::unique_ptr<DownloadQueue> queue_;
  std::unique_ptr<QueueDownloadService> service_;
  std::vector<sigc::connection> connections_;
  Gtk::Menu popup_;
  Gtk::MenuItem* popup_up_ = nullptr;
  Gtk::MenuItem* popup_down_ = nullptr;
  int popup_row_ = -1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velno::ui
