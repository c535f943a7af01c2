// What every boot-menu writer needs to know about where it runs. The writers
// run in three contexts:
//   drive creation  - the creation job builds a USB drive (worker thread);
//   image creation  - the creation job builds an ISO image tree (worker thread);
//   drive update    - the main window rebuilds the menus of a drive that the
//                     program built earlier, from the drive's inventory
//                     (Update menu, and after a removal; GUI thread).
// MenuContext settles, per context, the roots, the main file, the back-entry
// line, the timeout keys of the settings file and the menu rule read from the
// items. MenuSink is the writers' one road to the user: status-bar panel 1,
// the report tab and the daily log. MenuSources holds the item lists the
// writers read.
#pragma once

#include <functional>
#include <string>

#include "core/log.h"
#include "core/job_events.h"
#include "core/software.h"

namespace velno {

class IniFile;

enum class MenuContextKind { DriveCreation, ImageCreation, DriveUpdate };

// File name of the Windows catalogue as the items and the inventory carry it.
inline constexpr const char* kMenuWindowsCatalogue = "ZAM_WIN.xml";

// Where the writers report. Panel and Report run on the caller's thread: the
// drive-update sink writes to the window directly, the creation sink forwards
// through the job's panel event.
class MenuSink {
 public:
  virtual ~MenuSink() = default;
  // Status-bar panel 1.
  virtual void Panel(const std::string& text) = 0;
  // One line of the report tab.
  virtual void Report(const LogLine& line) = 0;
  // One line of the daily log; a log that cannot be written never stops a writer.
  virtual void Log(const std::string& line);
  // Why a menu file could not be written (also shown in panel 1 and, in the
  // drive update, the report): logged; the creation job keeps the first one
  // as the reason it fails.
  virtual void Failure(const std::string& line) { Log(line); }
};

// A sink made of two functions (either may be empty: nothing is shown). The
// drive update binds the window's panel and report; the creation job binds
// its panel and report events (a writer's failure reaches the job's report
// through the job's end, a user's menu file left out through Report).
class CallbackMenuSink : public MenuSink {
 public:
  using Fn = std::function<void(const std::string&)>;
  using ReportFn = std::function<void(const LogLine&)>;
  CallbackMenuSink(Fn panel, ReportFn report) : panel_(std::move(panel)), report_(std::move(report)) {}
  void Panel(const std::string& text) override;
  void Report(const LogLine& line) override;

 private:
  Fn panel_;
  ReportFn report_;
};

// The drive update's sink: on the GUI thread, straight to the window's panel 1
// and report tab.
class WindowMenuSink : public MenuSink {
 public:
  explicit WindowMenuSink(JobEvents& window) : window_(window) {}
  void Panel(const std::string& text) override { window_.SetPanelText(text, 1); }
  void Report(const LogLine& line) override { window_.AddReportLine(line); }

 private:
  JobEvents& window_;
};

// The creation job's sink: on its worker thread, through the job's panel
// (and report) events.
class WorkerMenuSink : public MenuSink {
 public:
  explicit WorkerMenuSink(WorkerEvents& events) : events_(events) {}
  void Panel(const std::string& text) override { events_.Panel(text, 1); }
  void Report(const LogLine& line) override { events_.Report(line); }

 private:
  WorkerEvents& events_;
};

// A sink that shows nothing and logs as usual.
class LogOnlyMenuSink : public MenuSink {
 public:
  void Panel(const std::string&) override {}
  void Report(const LogLine&) override {}
};

// Forwards to another sink and keeps the first failure, so that a writer can
// show it again in panel 1 once later progress texts have passed over it.
class FailureKeepingSink : public MenuSink {
 public:
  explicit FailureKeepingSink(MenuSink& inner) : inner_(inner) {}
  void Panel(const std::string& text) override { inner_.Panel(text); }
  void Report(const LogLine& line) override { inner_.Report(line); }
  void Log(const std::string& line) override { inner_.Log(line); }
  void Failure(const std::string& line) override {
    if (first_.empty()) first_ = line;
    inner_.Failure(line);
  }
  const std::string& FirstFailure() const { return first_; }

 private:
  MenuSink& inner_;
  std::string first_;
};

struct MenuContext {
  MenuContextKind kind = MenuContextKind::DriveUpdate;
  std::string drive_root;      // mount point + "/"; empty in image creation
  std::string target_root;     // where the menu files go, ends with "/"
  std::string main_file;       // target_root + "syslinux.cfg" or "isolinux.cfg"
  std::string menu_folder;     // folder of the Tools and category files, ends with "/"
  std::string back_line;       // "APPEND /syslinux.cfg" or "APPEND /isolinux.cfg"
  std::string timeout_section; // "USB" or "ISO" in CFG/VELNO.ini
  std::string timeout_use_key; // "TimeoutUseUSB" or "TimeoutUseISO" (boolean, default true)
  std::string timeout_key;     // "TimeoutUSB" or "TimeoutISO" (integer, default 400)
  std::string menu_rule;       // "PathMenuUSB" or "PathMenuISO"
  MenuSink* sink = nullptr;    // never null in a context made by the factories
  // The settings file and CFG/extra.ini as a creation job took them when it
  // started; null: the writers read the files themselves.
  const IniFile* settings = nullptr;
  const IniFile* extra = nullptr;
  // The site address the menu headers name; empty: the site setting.
  std::string site;

  bool IsDrive() const { return kind != MenuContextKind::ImageCreation; }
  bool IsUpdate() const { return kind == MenuContextKind::DriveUpdate; }
  bool IsCreation() const { return kind != MenuContextKind::DriveUpdate; }
  bool IsImage() const { return kind == MenuContextKind::ImageCreation; }

  // mount_point and temp_folder without a trailing "/". The menu files go to
  // the drive itself with direct extraction, else to the temporary tree; the
  // menu folder is the target's VELNO/.
  static MenuContext DriveCreation(const std::string& mount_point, bool direct_extraction,
                                   const std::string& temp_folder, MenuSink& sink);
  static MenuContext ImageCreation(const std::string& temp_folder, MenuSink& sink);
  static MenuContext DriveUpdate(const std::string& mount_point, MenuSink& sink);
};

// The item lists the writers read: the catalogue lists of the window's model
// (drive contexts match the inventory against them), the derived list and, in
// the creation contexts, the job's install list. Null means an empty list.
struct MenuSources {
  const SoftwareList* install = nullptr;  // creation job's items (image creation)
  const SoftwareList* av = nullptr;
  const SoftwareList* ut = nullptr;
  const SoftwareList* lnx = nullptr;
  const SoftwareList* win = nullptr;
  const SoftwareList* ex = nullptr;
  const SoftwareList* der = nullptr;

  // The catalogue list of a catalogue file name (ZAM_AVR.xml, ZAM_UTI.xml,
  // ZAM_LNX.xml, the Windows catalogue, ZAM_EXT.xml); null for any other.
  const SoftwareList* ListOfCatalogue(const std::string& catalogue_file) const;
  // First item with the ID in that list; nullptr when none.
  static SoftwarePtr FindById(const SoftwareList* list, const std::string& id);
};

}  // namespace velno
