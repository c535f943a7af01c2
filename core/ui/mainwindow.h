// The main window TFormMain: menus, toolbar, banner, page selector, the
// seven pages, the right-hand command column, the job bars, the status label
// and the owner-drawn status bar. It runs the start-up before it is first
// shown, reacts to its activation, hosts the targets of the worker threads'
// events and the option, language, file-menu and report-tab commands.
// Other subsystems reach its controls by their names (Control, MenuItem) and
// bind their commands to menu items (OnMenu).
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/activation.h"
#include "core/controls.h"
#include "core/events.h"
#include "core/job_events.h"
#include "core/options.h"
#include "core/services.h"
#include "core/shell.h"
#include "core/startup.h"
#include "core/ui/command_errors.h"
#include "core/ui/gtkui.h"
#include "core/ui/widgets.h"

namespace velno::ui {

class TFormMain : public Gtk::Window, public StartupHost, public ActivationHost {
 public:
  TFormMain(Services& services, GtkUi& ui, WorkerRegistry& workers, EventLoop& loop);
  ~TFormMain() override;

  // The creation handler: the whole start-up. Returns when the program goes on.
  void FormCreate(const std::string& program_folder);

  // ---- targets of the worker threads' events (GUI thread) ----
  void AddReportLine(const LogLine& text);
  void SetStatusText(const std::string& text);
  void SetPanelText(int panel, const std::string& text) override;
  void SetProgressMain(int32_t value);
  void SetProgressMainMax(int32_t value);
  void SetProgressFile(int32_t value);
  void SetProgressFileMax(int32_t value);
  void StartTimer();
  void StopTimer(bool success);
  void AddUsedSpace(int64_t bytes);

  // ---- the one job road ----
  // The window's JobEvents: every worker job of every subsystem reports
  // through it; its targets are the ones above.
  JobEvents& Jobs();
  // The window is going: job events are dropped from now on (a job waiting
  // in one goes on at once). Called before jobs are waited for at the end.
  void CloseJobs();

  // ---- plain procedures that write to the window ----
  void EnableMenuUSB(bool enabled);
  void SetStatusCaption(const std::string& text);
  void SetStatusBarPanel(int panel, const std::string& text);
  void AddToReport(const LogLine& text);
  void ResetStatus();
  void DisableControls();
  void EnableControls();
  void ImageREPClick();
  void ImageDLClick();
  void LoadHint() override;
  // The Language menu filled again from the languages/ folder.
  void UpdateLanguage();
  void SetFontSize(int size);

  // ---- for the other subsystems ----
  Gtk::Widget* Control(const std::string& name);
  Gtk::MenuItem* MenuItem(const std::string& name);
  bool IsChecked(const std::string& item) const;
  void SetChecked(const std::string& item, bool checked);
  // The worker threads and the GUI loop of the window's jobs.
  WorkerRegistry& Workers() { return workers_; }
  EventLoop& Loop() { return loop_; }
  // Binds a command to a menu item (replacing the one it has).
  void OnMenu(const std::string& item, std::function<void()> handler);
  // The Download page's place (between Extra and Report, panel background):
  // the downloads build the page into box, name its widgets (Control finds
  // them, the font, hint and enable plans reach them) and give them texts of
  // the window design (set now and again after a language change).
  struct PagePlace {
    Gtk::Container& box;
    std::function<void(const std::string& name, Gtk::Widget& widget)> name;
    std::function<void(const std::string& component, const std::string& design,
                       std::function<void(const std::string&)> set)>
        caption;
  };
  PagePlace DownloadPage();
  std::vector<std::string> ReportLines() const;
  const std::string& WindowTitle() const { return window_title_; }
  const std::string& TempFolder() const { return temp_folder_; }
  const std::string& VirtualHDPath() const { return virtual_hd_path_; }
  std::string DriveBoxText() const;
  int64_t DriveUsed() const { return drive_used_; }
  int64_t DriveTotal() const { return drive_total_; }
  void SetDriveSpace(int64_t used, int64_t total);
  void ShowNeededSpace();
  void SetSelectionCount(Page page, int count);

  // The window's activation (also after a modal box closes).
  void FormActivate();
  // The main loop has ended (the window closed or Exit): no activation
  // starts work from now on, and the activation's own jobs have ended when
  // it returns. Called before the subsystems' bindings go.
  void LoopEnded();
  // True once the Exit command was confirmed: the hand-over files go again
  // after the workers have ended (a late worker may write one meanwhile).
  bool ExitRequested() const { return exit_requested_; }

  // ---- StartupHost / ActivationHost ----
  bool ShowAgreement() override;
  void ApplySettings(const SettingsState& state) override;
  void DisableWindowsTab() override;
  void HideUnavailableMenuItems() override;
  void SetDownloadControlsIdle(bool queue_empty) override;
  void ShowFirstPage() override;
  void SetUefiManager(UefiManager manager) override;
  void AdjustMainLayout() override;
  void SetWindowTitle(const std::string& caption) override;
  void SetMenuCaption(const std::string& item, const std::string& caption) override;

  // A row of the menu table (main_menus.cpp).
  enum class MenuEntry;
  struct MenuRow;

  // The smallest window (and higher when its controls need more).
  static constexpr int kMinWidth = 640, kMinHeight = 600;

 protected:
  bool on_delete_event(GdkEventAny* event) override;
  void on_size_request(Gtk::Requisition* requisition) override;
  bool on_focus_in_event(GdkEventFocus* event) override;
  void on_map() override;

 private:
  // The menus: one table (main_menus.cpp) and the loop that builds it.
  void BuildMenus();
  static const std::vector<MenuRow>& MenuTable();
  void BuildLayout();
  Gtk::Widget& BuildTopArea();
  Gtk::Widget& BuildPageColumn();
  Gtk::Widget& BuildRightColumn();
  Gtk::Widget& BuildCataloguePage(const std::string& prefix, const std::string& list, bool with_add,
                                  const std::string& add_name, const std::string& select_name);
  Gtk::Widget& BuildReportPage();
  Gtk::Widget& BuildBottomArea();
  ShapeButton& MakeCommandButton(const std::string& image, const std::string& shape, int w, int h, Glyph glyph,
                                 const std::string& caption = {});
  void Register(const std::string& name, Gtk::Widget& widget);
  // A text of the window design, translated now and again after a language change.
  void DesignCaption(const std::string& component, const std::string& design,
                     std::function<void(const std::string&)> set);
  void Retranslate();
  void ApplyPlan(const std::vector<ControlChange>& plan);
  void SetEnabled(const std::string& name, bool enabled);
  void SetShapeBrushStyle(const std::string& shape, BrushStyle style);
  void ClickPage(Page page);
  void ApplyCheckMarks(const SettingsState& state, bool exact);
  bool Timer1Timer();
  void MenuActivated(const std::string& name);
  // The activation once the toolkit is idle (map, focus, a closed box).
  void ActivateSoon();

  // Commands of this window.
  void closeAllClick();
  void MenuLanguageClick(const std::string& code);
  void MenuHelpInfoClick();
  void MenuFileChooseISOClick();
  void MenuFileDeleteOLDImClick();
  void MenuFileDeleteLogClick();
  void MenuFileDeleteTempClick();
  void MenuFileResetClick();
  void ImageSearchAllClick();
  void ClearReport();
  void readSetClick();
  void creaLogClick();
  void MenuUSBEFIClick();
  void UefiItemClick(UefiManager manager);
  void FontCommand(int size);
  void OpenSite();

  // Errors of commands that the toolkit runs are shown, not fatal.
  CommandErrorNet error_net_;
  class JobRoad;
  std::unique_ptr<JobRoad> jobs_;
  Services& services_;
  GtkUi& ui_;
  WorkerRegistry& workers_;
  EventLoop& loop_;
  Activation activation_;
  PageSelector selector_;

  std::map<std::string, Gtk::Widget*> controls_;
  std::map<std::string, ShapeButton*> shapes_;
  std::map<std::string, Gtk::MenuItem*> menu_;
  std::map<std::string, bool> checked_;
  std::map<std::string, std::function<void()>> handlers_;
  struct Design {
    std::string id;
    std::string text;
    std::function<void(const std::string&)> set;
  };
  std::vector<Design> designs_;
  std::vector<Gtk::ComboBoxText*> state_combos_;  // the catalogue pages' state filters
  bool suppress_menu_ = false;
  bool closing_ = false;
  bool exit_requested_ = false;
  sigc::connection modal_closed_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_activation_{};

  std::string window_title_;
  std::string temp_folder_;
  std::string virtual_hd_path_;  // the virtual disk of the QEMU test
  int64_t drive_used_ = 0, drive_total_ = 0;
  std::chrono::steady_clock::time_point start_time_{};
  sigc::connection timer_;
  bool report_has_line_ = false;
  Glib::RefPtr<Gtk::TextMark> report_last_line_;  // the start of the report's last line
  bool report_follow_ = true;                      // the last line is kept in view
  std::string status_hint_;

  // Columns of the catalogue's list views.
  struct ListColumns : Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<bool> check;
    Gtk::TreeModelColumn<Glib::ustring> text[8];
    ListColumns() {
      add(check);
      for (auto& t : text) add(t);
    }
  };
  std::vector<std::unique_ptr<ListColumns>> list_columns_;

  // Widgets that the code reaches directly.
  Gtk::VBox root_;
  Gtk::MenuBar MainMenu;
  Gtk::Menu* MenuLingua = nullptr;
  Gtk::Notebook PageControl;
  Gtk::TextView ReportEdit;
  Gtk::EventBox StatusBox;
  Gtk::Label Status;
  OwnerStatusBar StatusBar1;
  ColorProgress ProgressBarF1C, ProgressBarF2C, SpazioUSBProgress;
  Gtk::Label SpazioISO;
  Gtk::ComboBoxText USBCombo;
  Gtk::Entry TextSearchAll;
  std::map<Page, ShapeButton*> page_buttons_;
  std::map<Page, Badge*> badges_;
  std::map<Page, Gtk::Label*> select_labels_;
};

// The main window once created (for the other subsystems' windows and events).
TFormMain* FormMain();

}  // namespace velno::ui
