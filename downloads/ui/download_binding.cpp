/*
 * Connects the download queue to the main window's Download page and its Downloader menu. The
 * constructor creates a View, then a DownloadQueue that reports to it, then a QueueDownloadService
 * that it installs as the window's download service. It then builds the page and wires the page's
 * signals and the menu handlers. Queue changes reach the widgets through View::Changed, which
 * reads the queue's page state and writes only the values that differ. Teardown runs in a fixed
 * order: it marks alive_ false so posted callbacks drop out, unbinds the menu and signals, closes
 * the queue, waits up to 30 s for the named workers to finish, and then restores the previous
 * service.
 */
#include "downloads/ui/download_binding.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "catalogue/catalogue.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/startup.h"
#include "core/tools_archive.h"
#include "core/ui/gtkloop.h"
#include "core/ui/mainwindow.h"
#include "core/ui/modal.h"
#include "core/ui/widgets.h"
#include "core/ui_port.h"
#include "downloads/download_service.h"
#include "downloads/linkcheck.h"
#include "downloads/queue.h"
#include "downloads/ui/download_page.h"
#include "downloads/ui/linkcheck_dialog.h"

namespace velno::ui {

namespace {

// The colour ShapeBrush::Lime paints a shape with.
constexpr uint32_t kLime = 0x00FF00;

// The date as "YYYY-MM-DD".
std::string Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm rather than a shared static one, so other callers cannot
  // overwrite the result.
  localtime_r(&t, &tm);
  char buf[16];
  // The ten characters of the date plus the terminator fit in the 16-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The catalogue tab of an item's catalogue file.
std::optional<CatalogueTab> TabOf(const Software& item) {
  // Any catalogue file not listed here gives nullopt, and ItemImageChanged then updates no row.
  const std::string& f = item.GetCatalogueFile();
  if (f == "ZAM_AVR.xml") return CatalogueTab::Antivirus;
  if (f == "ZAM_UTI.xml") return CatalogueTab::Utility;
  if (f == "ZAM_LNX.xml") return CatalogueTab::Linux;
  if (f == "ZAM_WIN.xml") return CatalogueTab::Windows;
  if (f == "ZAM_EXT.xml") return CatalogueTab::Extra;
  // Both software-engineering files show on the same tab.
  if (f == "ZAM_SOF.xml" || f == "ZAM_SOF_my.xml") return CatalogueTab::SoftEng;
  return std::nullopt;
}

}  // namespace

// The page's controls, found by their names on the window.
class DownloadWindowBinding::View final : public DownloadView {
 public:
  // The view holds no state of its own about the queue; it reaches the window, the queue and the
  // services through the binding.
  explicit View(DownloadWindowBinding& b) : b_(b) {}

  void Changed() override {
    TFormMain& w = b_.window_;
    // The queue's constructor already holds this view while queue_ is still null, so a call made
    // before queue_ is set returns here without touching any widget.
    if (!b_.queue_) return;
    const DownloadQueue& q = *b_.queue_;
    const DownloadPageState& s = q.State();
    // The button keeps a message key, not the caption text. Suppose the state's caption was taken
    // in English and the language then changes: it matches neither new word, so start_message_
    // keeps its last key and the button shows that key in the new language.
    if (auto* start = dynamic_cast<Gtk::Button*>(w.Control("startDL"))) {
      // The caption is START or PAUSE in the interface language: one taken in
      // another language (before a switch) shows the same word in this one.
      if (s.start_caption == Msg("rsstart") || s.start_caption == Msg("rspause"))
        start_message_ = s.start_caption == Msg("rsstart") ? "rsstart" : "rspause";
      const std::string& caption = Msg(start_message_);
      // The label is set only when it differs, so repeated calls do not re-set an unchanged
      // caption.
      if (start->get_label() != caption) start->set_label(caption);
      start->set_sensitive(s.start_enabled);
    }
    if (auto* clear = w.Control("clearDL")) clear->set_sensitive(s.clear_enabled);
    if (auto* run = w.Control("runDL")) run->set_sensitive(s.run_enabled);
    // Button StopDL1 takes stop_enabled[0], and so on up to StopDL5 with index 4.
    for (int i = 0; i < 5; ++i)
      if (auto* stop = w.Control("StopDL" + std::to_string(i + 1))) stop->set_sensitive(s.stop_enabled[static_cast<size_t>(i)]);
    SetShape("ShaperunDL", s.run_shape);
    SetShape("ShapeDL", s.dl_shape);
    for (int i = 0; i < 5; ++i) {
      const SlotRowState& r = s.slots[static_cast<size_t>(i)];
      const std::string n = std::to_string(i + 1);
      SetLabel("NameFile" + n, r.name);
      SetLabel("SizeFile" + n, r.size);
      SetLabel("SpeedDownload" + n, r.speed);
      SetLabel("Time" + n, r.time);
      if (auto* bar = dynamic_cast<ColorProgress*>(w.Control("DLProgress" + n))) {
        // r.progress is read against a maximum of 100, so a value of 50 fills half the bar.
        bar->SetMaximum(100);
        bar->SetPosition(r.progress);
      }
    }
    // Rows are synced last, after every slot widget has been updated.
    SyncRows();
  }
  int NumDL() const override {
    if (auto* spin = dynamic_cast<Gtk::SpinButton*>(b_.window_.Control("NumDL"))) return spin->get_value_as_int();
    // This is the page's own default, used when the spin control cannot be found.
    return 3;
  }
  void ShowDownloadPage() override { b_.window_.ImageDLClick(); }
  void AddReportLine(const LogLine& text) override { b_.window_.AddReportLine(text); }
  void SetPanelText(const std::string& text, int panel) override { b_.window_.SetPanelText(panel, text); }
  void SetStatusText(const std::string& text) override { b_.window_.SetStatusText(text); }
  void ResetStatus() override { b_.window_.ResetStatus(); }
  // The row image is updated only when the catalogue service is a CatalogueView and the item's
  // file maps to a tab.
  void ItemImageChanged(const SoftwarePtr& item) override {
    auto* view = dynamic_cast<CatalogueView*>(b_.services_.catalogue);
    auto tab = TabOf(*item);
    if (view && tab) view->RowImageChanged(*tab, item);
  }
  bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) override {
    // A negative timeout is passed as 0.
    return TurnLoopUntil(pred, std::max(timeout_ms, 0));
  }

  // This can be null when no ListDownload control exists, and every caller checks for that.
  Gtk::TreeView* List() { return dynamic_cast<Gtk::TreeView*>(b_.window_.Control("ListDownload")); }

  // Builds the page into the window's place for it.
  void BuildPage() {
    // A second build returns the first store. The stock delete icon is rendered once and then
    // placed in every row's icon column.
    store_ = BuildDownloadPage(b_.window_);
    if (Gtk::TreeView* list = List()) icon_ = list->render_icon(Gtk::Stock::DELETE, Gtk::ICON_SIZE_MENU);
  }

 private:
  // The current brush is the starting point, so Clear and Solid keep the shape's colour. SetBrush
  // is called only when the result differs.
  void SetShape(const std::string& name, ShapeBrush brush) {
    auto* shape = dynamic_cast<ShapeButton*>(b_.window_.Control(name));
    if (!shape) return;
    Brush br = shape->GetBrush();
    switch (brush) {
      case ShapeBrush::Clear: br.style = BrushStyle::Clear; break;
      case ShapeBrush::Solid: br.style = BrushStyle::Solid; break;
      case ShapeBrush::Lime:
        br.style = BrushStyle::Solid;
        br.colour = kLime;
        break;
      case ShapeBrush::ReportColour:
        br.style = BrushStyle::Solid;
        br.colour = kColourSelected;
        break;
    }
    if (!(br == shape->GetBrush())) shape->SetBrush(br);
  }
  void SetLabel(const std::string& name, const std::string& text) {
    if (auto* l = dynamic_cast<Gtk::Label*>(b_.window_.Control(name)))
      if (l->get_text() != text) l->set_text(text);
  }
  // Only each row's item identity and size text are compared with what was last shown. The store
  // is cleared and refilled only when that list differs, for example when an item is added or one
  // size text changes.
  void SyncRows() {
    if (!store_) return;
    const auto& rows = b_.queue_->Rows();
    std::vector<std::pair<const Software*, std::string>> now;
    for (const QueueRow& r : rows) now.emplace_back(r.item.get(), r.size_text);
    if (now == shown_) return;
    shown_ = now;
    QueueColumns& c = DownloadQueueColumns();
    store_->clear();
    for (const QueueRow& r : rows) {
      Gtk::TreeModel::Row row = *store_->append();
      row[c.name] = r.item->GetName();
      row[c.size] = r.size_text;
      row[c.version] = r.item->GetVersion();
      row[c.link] = r.item->GetLinkDownload();
      row[c.icon] = icon_;
    }
  }

  DownloadWindowBinding& b_;
  const char* start_message_ = "rsstart";  // the message the START button shows
  Glib::RefPtr<Gtk::ListStore> store_;
  Glib::RefPtr<Gdk::Pixbuf> icon_;
  // The pointers serve only as identities to compare against; they are never dereferenced.
  std::vector<std::pair<const Software*, std::string>> shown_;
};

// The order matters: the queue takes *view_, and the service takes the queue. The old service is
// saved before it is replaced so the destructor can put it back. The page must exist before
// BindPage looks up its controls by name.
DownloadWindowBinding::DownloadWindowBinding(TFormMain& window, Services& services, WorkerRegistry& workers,
                                             EventLoop& loop)
    : window_(window), services_(services), workers_(workers), loop_(loop) {
  view_ = std::make_unique<View>(*this);
  queue_ = std::make_unique<DownloadQueue>(*services_.catalogue, services_.connectivity, *view_, loop_, workers_);
  service_ = std::make_unique<QueueDownloadService>(*queue_, *view_, loop_, workers_);
  previous_service_ = services_.downloads;
  services_.downloads = service_.get();
  view_->BuildPage();
  BindPage();
  BindMenu();
}

DownloadWindowBinding::~DownloadWindowBinding() {
  *alive_ = false;
  // Each menu item gets an empty handler, so no item can call into this binding once it is gone.
  for (const char* item : {"MenuDownFolder", "MenuDownMsgBox", "MenuDownVerifyLink", "MenuDownRepo", "MenuDownProxyEn",
                           "MenuDown20", "MenuDown50", "MenuDown100", "MenuDownSaveList", "MenuDownLoadList"})
    window_.OnMenu(item, {});
  for (sigc::connection& c : connections_) c.disconnect();
  // Downloads end their wget; checks end theirs. The loop turns meanwhile so
  // that nobody waits for the window in vain.
  queue_->CloseAll();
  ::unlink(LinkCheckMarker().c_str());
  // The wait lasts until none of the four named workers is running or until 30000 ms have passed,
  // whichever comes first; the destructor carries on in both cases.
  view_->WaitUntil(
      [this] {
        return workers_.Running("TVerificaLink") == 0 && workers_.Running("TWget") == 0 &&
               workers_.Running("DownloadPing") == 0 && workers_.Running("DownloadLinkPing") == 0;
      },
      30000);
  // The previous service is restored only if ours is still installed, so a service installed by
  // other code since then is left in place.
  if (services_.downloads == service_.get()) services_.downloads = previous_service_;
}

void DownloadWindowBinding::BindPage() {
  TFormMain& w = window_;
  DownloadQueue& q = *queue_;
  if (auto* start = dynamic_cast<Gtk::Button*>(w.Control("startDL")))
    connections_.push_back(start->signal_clicked().connect([&q] { q.StartPauseClick(); }));
  // After a language change the page shows its captions in the new language.
  w.DownloadPage().caption("startDL", "START", [this, alive = std::weak_ptr<bool>(alive_)](const std::string&) {
    if (auto a = alive.lock(); a && *a) view_->Changed();
  });
  if (auto* clear = dynamic_cast<Gtk::Button*>(w.Control("clearDL"))) {
    clear->set_label("CLEAR");
    clear->set_tooltip_text("Stop download and clear list");
    connections_.push_back(clear->signal_clicked().connect([&q] { q.ClearClick(); }));
  }
  if (auto* run = dynamic_cast<ShapeButton*>(w.Control("runDL")))
    connections_.push_back(run->signal_clicked().connect([&q, run] {
      // Clicks are acted on only while Changed has left the shape sensitive, which it does from
      // run_enabled.
      if (run->is_sensitive()) q.StartPauseClick();
    }));
  for (int i = 0; i < 5; ++i)
    if (auto* stop = dynamic_cast<Gtk::Button*>(w.Control("StopDL" + std::to_string(i + 1))))
      connections_.push_back(stop->signal_clicked().connect([&q, i] { q.StopSlotClick(i); }));
  if (auto* spin = dynamic_cast<Gtk::SpinButton*>(w.Control("NumDL"))) {
    spin->set_range(1, 5);
    spin->set_tooltip_text("Number of simultaneous download");
    // The count chosen last time.
    spin->set_value(std::clamp(ReadSettingInteger("Download", "numDL", 3), 1, 5));
    connections_.push_back(
        spin->signal_value_changed().connect([&q, spin] { q.NumDLChange(spin->get_value_as_int()); }));
  }
  if (Gtk::TreeView* list = view_->List()) {
    // Without these event masks the tree view would not deliver the press handler below.
    list->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::POINTER_MOTION_MASK);
    // Connected before the default handler (the false argument), so returning true stops the tree
    // view from handling the same double-click or right-click itself.
    connections_.push_back(list->signal_button_press_event().connect(
        [this](GdkEventButton* e) {
          if (e->type == GDK_2BUTTON_PRESS && e->button == 1) {
            int row = RowAt(static_cast<int>(e->x), static_cast<int>(e->y));
            // A double-click off every row is still consumed, but it deletes nothing.
            if (row >= 0) queue_->DoubleClickDelete(static_cast<size_t>(row));
            return true;
          }
          if (e->type == GDK_BUTTON_PRESS && e->button == 3) {
            ShowPopup(e);
            return true;
          }
          return false;
        },
        false));
    connections_.push_back(list->signal_query_tooltip().connect(
        [this, list](int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tip) {
          if (keyboard) return false;
          int bx = 0, by = 0;
          // query-tooltip gives coordinates relative to the widget, which include the header,
          // while RowAt expects bin-window coordinates.
          list->convert_widget_to_bin_window_coords(x, y, bx, by);
          const int row = RowAt(bx, by);
          if (row < 0) return false;
          const std::string hint = queue_->RowHint(static_cast<size_t>(row));
          // An empty hint shows no tooltip.
          if (hint.empty()) return false;
          tip->set_text(hint);
          return true;
        }));
  }
  // The queue's popup: "Brings up", "Brings down", "Delete".
  auto add = [this](const char* caption, std::function<void()> fn) {
    // The popup owns the managed items, and the popup lives as long as the binding.
    auto* item = Gtk::manage(new Gtk::MenuItem(caption));
    item->signal_activate().connect(fn);
    popup_.append(*item);
    return item;
  };
  popup_up_ = add("Brings up", [this] {
    // ShowPopup sets popup_row_ before the menu appears; these handlers only read it.
    if (popup_row_ >= 0) queue_->MoveRowUp(static_cast<size_t>(popup_row_));
  });
  popup_down_ = add("Brings down", [this] {
    if (popup_row_ >= 0) queue_->MoveRowDown(static_cast<size_t>(popup_row_));
  });
  add("Delete", [this] {
    if (popup_row_ >= 0) queue_->PopupDelete(static_cast<size_t>(popup_row_));
  });
  popup_.show_all();
  // Fills every control from the queue's state as soon as the page is wired.
  view_->Changed();
}

// Returns the top-level row under a bin-window point, or -1 when there is none. It also returns -1
// when the store has more rows than the queue: with 3 queue rows, path [3] gives -1.
int DownloadWindowBinding::RowAt(int x, int y) {
  Gtk::TreeView* list = view_->List();
  if (!list) return -1;
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* col = nullptr;
  int cx = 0, cy = 0;
  if (!list->get_path_at_pos(x, y, path, col, cx, cy) || path.empty()) return -1;
  const int row = path[0];
  return row < static_cast<int>(queue_->Rows().size()) ? row : -1;
}

void DownloadWindowBinding::ShowPopup(GdkEventButton* event) {
  popup_row_ = RowAt(static_cast<int>(event->x), static_cast<int>(event->y));
  if (popup_row_ < 0) return;  // no row under the pointer: no popup
  // With a single row, index 0 is both first and last, so both move items are disabled.
  const int last = static_cast<int>(queue_->Rows().size()) - 1;
  popup_up_->set_sensitive(popup_row_ != 0);
  popup_down_->set_sensitive(popup_row_ != last);
  popup_.popup(event->button, event->time);
}

void DownloadWindowBinding::RunModal(const std::function<void()>& show) { ui::RunModal(window_, show); }

void DownloadWindowBinding::AfterConnectivity(std::function<void(bool)> then) {
  ConnectivityTest* test = services_.connectivity;
  if (!test) {
    // Without a connectivity test the caller goes on at once, as if online, and nothing is shown
    // in the panel.
    then(true);
    return;
  }
  window_.SetPanelText(1, Msg("rscheckinginternetconnetcion") + "...");
  std::weak_ptr<bool> alive = alive_;
  EventLoop* loop = &loop_;
  // The test runs on a worker, and the result is posted back to the loop. Capturing a weak alive_
  // rather than this means a result arriving after destruction is dropped.
  workers_.Start("DownloadLinkPing", [test, loop, alive, then] {
    const bool online = test->Test(0, false, true);
    loop->Post([alive, then, online] {
      auto a = alive.lock();
      if (a && *a) then(online);
    });
  });
}

// --- the Downloader menu --------------------------------------------------------------

void DownloadWindowBinding::BindMenu() {
  TFormMain& w = window_;
  w.OnMenu("MenuDownFolder", [this] { ChooseFolder(); });
  w.OnMenu("MenuDownMsgBox", [this] {
    // The setting defaults to off, so the first click turns it on.
    const bool on = !ReadSettingBool("Download", "msgBox", false);
    WriteSettingBool("Download", "msgBox", on);
    window_.SetChecked("MenuDownMsgBox", on);
  });
  w.OnMenu("MenuDownRepo", [this] {
    // A missing key counts as on, so the first click writes false.
    const bool on = !(SettingExists("Download", "repo") ? ReadSettingBool("Download", "repo", true) : true);
    WriteSettingBool("Download", "repo", on);
    window_.SetChecked("MenuDownRepo", on);
  });
  for (int wait : {20, 50, 100}) {
    w.OnMenu("MenuDown" + std::to_string(wait), [this, wait] {
      // Clicking the wait already saved, while its item is checked, keeps it checked and writes
      // nothing.
      if (ReadSettingInteger("Download", "wait_new", 20) == wait && window_.IsChecked("MenuDown" + std::to_string(wait))) {
        window_.SetChecked("MenuDown" + std::to_string(wait), true);
        return;
      }
      WriteSettingInteger("Download", "wait_new", wait);
      // Only the chosen item stays checked, so the three items act as a radio group.
      for (int other : {20, 50, 100}) window_.SetChecked("MenuDown" + std::to_string(other), other == wait);
    });
  }
  w.OnMenu("MenuDownProxyEn", [this] {
    // While the proxy is on, a click just turns it off.
    if (ReadSettingBool("Download", "proxy", false)) {
      WriteSettingBool("Download", "proxy", false);
      window_.SetChecked("MenuDownProxyEn", false);
      return;
    }
    // The user is read again after the parameters item has run. The proxy is turned on only if a
    // user is then set; otherwise the item is left unchecked.
    if (ReadSettingString("Download", "proxy_user").empty()) ProxyParameters();
    const bool on = !ReadSettingString("Download", "proxy_user").empty();
    if (on) WriteSettingBool("Download", "proxy", true);
    window_.SetChecked("MenuDownProxyEn", on);
  });
  w.OnMenu("MenuDownVerifyLink", [this] { VerifyAllLinks(); });
  w.OnMenu("MenuDownSaveList", [this] { SaveList(); });
  w.OnMenu("MenuDownLoadList", [this] { LoadList(); });
}

void DownloadWindowBinding::ProxyParameters() {
  // The text-input dialog's proxy mode is bound to the parameters item.
  if (Gtk::MenuItem* item = window_.MenuItem("MenuDownProxyParam")) item->activate();
}

void DownloadWindowBinding::ChooseFolder() {
  const std::string title = GuardedMsg("rschoosefolder", "%s", "Choose ISO Folder", {"ISO"});
  auto folder = CurrentUi().FolderDialog(title, IsoFolder);
  // Nothing happens on cancel or when the same folder is chosen.
  if (!folder || *folder == IsoFolder) return;
  // The in-memory folder changes whatever the check says; only the saved setting depends on
  // CheckPathUsable.
  IsoFolder = *folder;
  if (CheckPathUsable(*folder, "ISO Folder choosed")) WriteSetting(setting::IsoDirectory, *folder);
}

void DownloadWindowBinding::SaveList() {
  // An empty queue offers no save dialog.
  if (queue_->Rows().empty()) return;
  const std::string folder = ReadSettingString("File", "ListFolder", ProgramFolder);
  auto file = CurrentUi().SaveFileDialog(Msg("rssavedownload"), folder, "download_list_" + Today() + ".xml",
                                         {{"eXtensible Markup Language", "*.xml"}});
  if (!file) return;
  // Keeps everything before the last '/', so "/home/u/lists/a.xml" stores "/home/u/lists" as the
  // next starting folder.
  WriteSetting("File", "ListFolder", file->substr(0, file->rfind('/')));
  try {
    queue_->SaveListToFile(*file);
  } catch (const std::exception& e) {
    // A failed save is both logged and shown to the user; the queue is left as it was.
    TryWriteLog("Download list not saved: %s", {e.what()});
    ShowMessage(GuardedMsg("rsdownloadlistnotsaved", "%s", "The download list could not be saved: %s", {e.what()}));
  }
}

void DownloadWindowBinding::LoadList() {
  const std::string folder = ReadSettingString("File", "ListFolder", ProgramFolder);
  // The name a list saved today was given: selected when it is there.
  auto file = CurrentUi().OpenFileDialog(Msg("rsloadselected"), folder, "download_list_" + Today() + ".xml",
                                         {{"eXtensible Markup Language", "*.xml"}});
  if (!file) return;
  WriteSetting("File", "ListFolder", file->substr(0, file->rfind('/')));
  // Loading starts in the folder of the last save or load.
  queue_->LoadListFromFile(*file);
}

void DownloadWindowBinding::VerifyAllLinks() {
  // It runs wget, and may unpack it from VELNO_1, as root: a root job.
  if (!RootJobMayStart("The link check")) return;
  // The AV shape is cleared, the report page is shown, and the DL shape is marked, before the
  // check begins.
  if (auto* av = dynamic_cast<ShapeButton*>(window_.Control("ShapeAV"))) {
    Brush b = av->GetBrush();
    b.style = BrushStyle::Clear;
    av->SetBrush(b);
  }
  window_.ImageREPClick();
  if (auto* dl = dynamic_cast<ShapeButton*>(window_.Control("ShapeDL"))) {
    Brush b = dl->GetBrush();
    b.colour = kColourSelected;
    dl->SetBrush(b);
  }
  window_.ResetStatus();
  window_.SetPanelText(1, Msg("rsverifylink"));
  // The report is cleared so that it holds only this check's lines.
  if (auto* report = dynamic_cast<Gtk::TextView*>(window_.Control("ReportEdit"))) report->get_buffer()->set_text("");
  window_.SetStatusText("");
  AfterConnectivity([this](bool online) {
    if (!online) {
      ShowMessage(Msg("rsnointernet"));
      return;
    }
    // As for one link: the system's wget with [Download] repo on, else the
    // program's own, taken out of VELNO_1 when it is not there yet. No wget
    // at all is named here, not left to a run that writes only headers.
    const bool repo = SettingExists("Download", "repo") && ReadSettingBool("Download", "repo", false);
    if (!EnsureWget(repo)) return;
    using L = CatalogueService::List;
    CatalogueService& c = *services_.catalogue;
    // The check's own copies: its worker reads them while the window may edit or reload its lists.
    auto copies = [&c](L list) {
      SoftwareList out;
      // Null entries stay null, so each copied list keeps its positions.
      for (const SoftwarePtr& item : c.Items(list)) out.push_back(item ? CloneSoftware(*item) : nullptr);
      return out;
    };
    LinkCheckLists lists{copies(L::AV), copies(L::UT), copies(L::LNX), copies(L::SOF), copies(L::EX)};
    LinkReportWindow to_window;
    TFormMain* w = &window_;
    to_window.report = [w](const LogLine& t) { w->AddReportLine(t); };
    to_window.panel = [w](const std::string& t, int p) { w->SetPanelText(p, t); };
    // RunModal runs the dialog inside this lambda, so lists and to_window, captured by reference,
    // outlive it.
    RunModal([&] {
      TFormVerificaLink dialog(window_, lists, to_window, workers_, loop_);
      dialog.Execute();
    });
  });
}

}  // namespace velno::ui
