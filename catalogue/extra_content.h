// The user's Extra content, recorded in CFG/extra.ini, and the Extra menu's
// commands and element entries.
//
// CFG/extra.ini (INI; names matched without regard to case):
//   [Extra]
//   menu_isolinux=<path of the user's isolinux menu file>
//   menu_grub4dos=<path of the user's GRUB4DOS menu file>
//   Personal_folder=<folder>|<folder>|...
//   personal_files=<file>|<file>|...
//   [Extra2pFolder<n>]  Personal_folder=<folder>  Destination_folder=<folder on the 2nd partition>
//   [Extra2pFile<n>]    Personal_file=<file>      Destination_file=<folder on the 2nd partition>
//   [Item_Menu_<n>]     item_name=<caption>  item_kernel=<kernel line>  item_append=<lines separated by ";">
// Lists are joined by "|" with nothing around the bar and read back by
// splitting at "|", dropping empty pieces and blanks at the start of a piece.
// Second-partition sections are read for n = 0 to 500; custom entries are
// numbered from 0 without gaps (readers stop at the first missing number).
//
// ExtraContent mirrors the file in the Extra menu's element entries and the
// enabled state of its two reset entries; the window draws them from here
// after every command. Messages go through the Ui port; a command that
// changes the personal content calls the space refresh it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velno {

// CFG/extra.ini of the program folder.
std::string ExtraIniPath();

// Bytes of the user's personal files and folders (both partitions), read
// afresh from CFG/extra.ini; 0 without the file. Paths that do not exist add
// nothing.
int64_t PersonalExtraSize();

// One custom boot-menu entry of the file.
struct ExtraItemMenu {
  std::string name, kernel, append;
};
// The custom entries in file order (sections Item_Menu_0, 1, ... until the
// first missing number).
std::vector<ExtraItemMenu> ReadExtraItemMenus();
// Writes a new entry into the first free section number, exactly as typed;
// returns that number. (The custom menu item dialog checks that the three
// texts are not empty before it calls this.)
int AddExtraItemMenu(const ExtraItemMenu& entry);

// One element entry of the Extra menu's submenus.
struct ExtraMenuEntry {
  enum class Kind { ItemMenu, Folder, Folder2p, File, File2p };
  Kind kind;
  std::string caption;
  std::string hint;
};

class ExtraContent {
 public:
  // `space_refresh` redraws the needed-space label; `status` sets status-bar
  // panel 1. Either may be empty.
  explicit ExtraContent(std::function<void()> space_refresh = {},
                        std::function<void(const std::string&)> status = {});

  // Builds the element entries from the file (the start-up's LoadExtraFiles).
  void Load();

  const std::vector<ExtraMenuEntry>& ItemMenuEntries() const { return items_; }
  const std::vector<ExtraMenuEntry>& FolderEntries() const { return folders_; }
  const std::vector<ExtraMenuEntry>& FileEntries() const { return files_; }
  bool ResetMenuEnabled() const { return reset_menu_enabled_; }
  bool ResetFilesEnabled() const { return reset_files_enabled_; }

  // "Load menu isolinux (.cfg)" / "Load menu GRUB4DOS (.lst)": choose the
  // file, store its path, then offer to add a personal folder.
  void LoadMenuIsolinux();
  void LoadMenuGrub4dos();
  // "Reset Extra menu": forgets both menu files.
  void ResetExtraMenu();
  // "Add item to menu": after the dialog has run, the custom entries are
  // rebuilt from the file.
  void RebuildItemMenu();
  // "Add personal folder" / "Add personal file": choose and append.
  void AddPersonalFolder();
  void AddPersonalFile();
  // "Reset personal files/folders": erases [Extra] and every second-partition
  // section numbered 0 to 500.
  void ResetPersonalFiles();
  // The element entries' click handlers; each asks first. The caption is the
  // entry's caption.
  void RemoveItemMenu(const std::string& caption);
  void RemovePersonalFolder(const std::string& caption);
  void RemovePersonalFile(const std::string& caption);
  void RemoveSecondPartition(const std::string& caption);

 private:
  void LoadMenuFile(const char* key, const std::string& title, const std::string& filter_name,
                    const std::string& pattern);
  void AddPersonal(bool folder);
  void RemovePersonal(const std::string& caption, bool folder);
  bool ConfirmRemove(const std::string& caption);
  void Space();
  void Status(const std::string& text);

  std::function<void()> space_refresh_;
  std::function<void(const std::string&)> status_;
  std::vector<ExtraMenuEntry> items_, folders_, files_;
  bool reset_menu_enabled_ = false;
  bool reset_files_enabled_ = false;
};

}  // namespace velno
