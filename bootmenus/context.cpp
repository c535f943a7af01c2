/*
 * Builds the per-context MenuContext values and holds the shared helpers of the sinks and item
 * sources. Each factory starts from Base, which chooses the syslinux or isolinux names and the USB
 * or ISO settings keys by kind. The factory then sets the roots and file paths, each ending in
 * "/". MenuSources maps a catalogue file name to its list and looks up an item by ID in a list.
 */
#include "bootmenus/context.h"

#include "bootmenus/splits.h"
#include "core/log.h"

namespace velno {

// Texts from catalogues reach log lines too: they stay one line.
void MenuSink::Log(const std::string& line) { TryWriteLog("%s", {OneLine(line)}); }

void CallbackMenuSink::Panel(const std::string& text) {
  if (panel_) panel_(text);
}

void CallbackMenuSink::Report(const LogLine& line) {
  if (report_) report_(line);
}

namespace {

// Every kind but ImageCreation gets the syslinux and USB values, so DriveCreation and DriveUpdate
// share them.
MenuContext Base(MenuContextKind kind, MenuSink& sink) {
  MenuContext c;
  c.kind = kind;
  c.sink = &sink;
  const bool image = kind == MenuContextKind::ImageCreation;
  c.back_line = image ? "APPEND /isolinux.cfg" : "APPEND /syslinux.cfg";
  c.timeout_section = image ? "ISO" : "USB";
  c.timeout_use_key = image ? "TimeoutUseISO" : "TimeoutUseUSB";
  c.timeout_key = image ? "TimeoutISO" : "TimeoutUSB";
  c.menu_rule = image ? "PathMenuISO" : "PathMenuUSB";
  return c;
}

}  // namespace

MenuContext MenuContext::DriveCreation(const std::string& mount_point, bool direct_extraction,
                                       const std::string& temp_folder, MenuSink& sink) {
  MenuContext c = Base(MenuContextKind::DriveCreation, sink);
  c.drive_root = mount_point + "/";
  // With direct extraction the target is the drive itself; otherwise a temp_folder "/tmp/x" gives
  // target_root "/tmp/x/" and main_file "/tmp/x/syslinux.cfg".
  c.target_root = direct_extraction ? c.drive_root : temp_folder + "/";
  c.main_file = c.target_root + "syslinux.cfg";
  c.menu_folder = c.target_root + "VELNO/";
  return c;
}

MenuContext MenuContext::ImageCreation(const std::string& temp_folder, MenuSink& sink) {
  MenuContext c = Base(MenuContextKind::ImageCreation, sink);
  // drive_root stays empty, matching IsDrive returning false for this kind.
  c.target_root = temp_folder + "/";
  c.main_file = c.target_root + "isolinux.cfg";
  c.menu_folder = c.target_root + "VELNO/";
  return c;
}

MenuContext MenuContext::DriveUpdate(const std::string& mount_point, MenuSink& sink) {
  MenuContext c = Base(MenuContextKind::DriveUpdate, sink);
  c.drive_root = mount_point + "/";
  c.target_root = c.drive_root;
  c.main_file = c.target_root + "syslinux.cfg";
  // Same path as target_root + "VELNO/", since target_root is drive_root here.
  c.menu_folder = c.drive_root + "VELNO/";
  return c;
}

// Names must match exactly, case included.
const SoftwareList* MenuSources::ListOfCatalogue(const std::string& catalogue_file) const {
  if (catalogue_file == "ZAM_AVR.xml") return av;
  if (catalogue_file == "ZAM_UTI.xml") return ut;
  if (catalogue_file == "ZAM_LNX.xml") return lnx;
  if (catalogue_file == kMenuWindowsCatalogue) return win;
  if (catalogue_file == "ZAM_EXT.xml") return ex;
  return nullptr;
}

// Null entries in the list are skipped, and when IDs repeat the first match is returned.
SoftwarePtr MenuSources::FindById(const SoftwareList* list, const std::string& id) {
  if (!list) return nullptr;
  for (const auto& item : *list)
    if (item && item->GetID() == id) return item;
  return nullptr;
}

}  // namespace velno
