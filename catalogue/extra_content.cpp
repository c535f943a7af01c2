/*
 * Keeps CFG/extra.ini and the Extra menu's entry lists in step. The free functions read and write
 * the file directly. ExtraContent's commands open the file, ask through CurrentUi() where a choice
 * or a confirmation is needed, write the change, then patch items_, folders_ or files_ to match.
 * Load builds the lists once from the file and switches on the two reset flags; later commands
 * edit the lists in place rather than reloading. Commands that change personal content call
 * Space(), and the resets report through Status(). The Item_Menu sections are kept numbered
 * without gaps, because every reader stops at the first missing number.
 */
#include "catalogue/extra_content.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// Highest number scanned for Extra2pFile<n> and Extra2pFolder<n>; those sections may have gaps, so
// the readers, the size sum and the reset all loop over 0 to 500 instead of stopping at the first
// missing one.
constexpr int kLastSecondPartitionSection = 500;

// Puts bars only between items, so {"/a", "/b"} gives "/a|/b" and an empty list gives an empty
// string.
std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += '|';
    out += list[i];
  }
  return out;
}

// Gives the text before the last slash, used as a dialog's start folder: "/home/u/menu.cfg" gives
// "/home/u", while a path with no slash, or with only a leading one like "/menu.cfg", gives an
// empty string.
std::string FolderPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A missing path, a folder or any other non-regular file gives 0, so such entries add nothing to
// the sums instead of failing.
int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

// An empty path, a missing folder or a plain file gives 0, which is why PersonalExtraSize can pass
// every listed path here; non-regular entries found in the walk add 0 through FileSize.
int64_t FolderSize(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return 0;
  std::vector<std::string> files;
  ListFilesRecursive(files, folder, "*", true);
  int64_t sum = 0;
  for (const auto& f : files) sum += FileSize(f);
  return sum;
}

// Builds numbered section names: Section("Item_Menu_", 3) is "Item_Menu_3".
std::string Section(const char* prefix, int n) { return prefix + std::to_string(n); }

// at_start is true from Load and false from RebuildItemMenu; it only picks which fallback wording
// is passed to GuardedMsg.
ExtraMenuEntry ItemEntry(const std::string& caption, bool at_start) {
  const std::string fallback = at_start ? "Click to remove item %s" : "Click to remove %s item";
  return {ExtraMenuEntry::Kind::ItemMenu, caption, GuardedMsg("rsremoveitemmenuhint", "%s", fallback, {caption})};
}

ExtraMenuEntry FolderEntry(const std::string& path, bool at_start) {
  const std::string fallback = at_start ? "Click to remove folder %s" : "Remove folder %s";
  return {ExtraMenuEntry::Kind::Folder, path, GuardedMsg("rsremovefolderhint", "%s", fallback, {path})};
}

ExtraMenuEntry FileEntry(const std::string& path) {
  return {ExtraMenuEntry::Kind::File, path, GuardedMsg("rsremovefilehint", "%s", "Click to remove file %s", {path})};
}

// The caption joins source and destination with " | ", the form RemoveSecondPartition splits apart
// again to find the matching section.
ExtraMenuEntry SecondPartitionEntry(bool folder, const std::string& path, const std::string& destination) {
  ExtraMenuEntry e;
  e.kind = folder ? ExtraMenuEntry::Kind::Folder2p : ExtraMenuEntry::Kind::File2p;
  e.caption = path + " | " + destination;
  e.hint = folder ? GuardedMsg("rsremovefolderhint", "%s", "Click to remove folder %s", {path})
                  : GuardedMsg("rsremovefilehint", "%s", "Click to remove file %s", {path});
  return e;
}

// Removes only the first entry with that kind and caption; when none matches, the list is left
// unchanged.
void EraseEntry(std::vector<ExtraMenuEntry>& list, ExtraMenuEntry::Kind kind, const std::string& caption) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ExtraMenuEntry& e) { return e.kind == kind && e.caption == caption; });
  if (it != list.end()) list.erase(it);
}

}  // namespace

std::string ExtraIniPath() { return ProgramFolder + "/CFG/extra.ini"; }

int64_t PersonalExtraSize() {
  std::error_code ec;
  if (!fs::exists(ExtraIniPath(), ec)) return 0;
  IniFile ini(ExtraIniPath());
  int64_t sum = 0;
  std::vector<std::string> list = SplitList(ini.ReadString("Extra", "personal_files"), '|');
  for (const auto& f : list) sum += FileSize(f);
  if (ini.ValueExists("Extra", "Personal_folder")) {
    // The copy walks the files' list and the folders' list as one: a folder
    // listed among the files is copied as a tree too, so it counts here.
    for (auto& d : SplitList(ini.ReadString("Extra", "Personal_folder"), '|')) list.push_back(std::move(d));
    for (const auto& d : list) sum += FolderSize(d);
  }
  // Second-partition sections are counted even when [Extra] has no folder list; a value that reads
  // back empty is skipped.
  for (int n = 0; n <= kLastSecondPartitionSection; ++n) {
    const std::string file = ini.ReadString(Section("Extra2pFile", n), "Personal_file");
    if (!file.empty()) sum += FileSize(file);
    const std::string folder = ini.ReadString(Section("Extra2pFolder", n), "Personal_folder");
    if (!folder.empty()) sum += FolderSize(folder);
  }
  return sum;
}

std::vector<ExtraItemMenu> ReadExtraItemMenus() {
  std::vector<ExtraItemMenu> out;
  IniFile ini(ExtraIniPath());
  // Stops at the first missing number, so a gap would hide every later entry; RemoveItemMenu
  // renumbers to keep this from happening.
  for (int n = 0; ini.SectionExists(Section("Item_Menu_", n)); ++n) {
    const std::string s = Section("Item_Menu_", n);
    out.push_back({ini.ReadString(s, "item_name"), ini.ReadString(s, "item_kernel"), ini.ReadString(s, "item_append")});
  }
  return out;
}

int AddExtraItemMenu(const ExtraItemMenu& entry) {
  IniFile ini(ExtraIniPath());
  int n = 0;
  while (ini.SectionExists(Section("Item_Menu_", n))) ++n;
  // n is the first missing number: with Item_Menu_0 and Item_Menu_1 present, the entry goes into
  // Item_Menu_2 and 2 is returned.
  const std::string s = Section("Item_Menu_", n);
  ini.Batch([&](IniFile& f) {
    f.WriteString(s, "item_name", entry.name);
    f.WriteString(s, "item_kernel", entry.kernel);
    f.WriteString(s, "item_append", entry.append);
  });
  return n;
}

ExtraContent::ExtraContent(std::function<void()> space_refresh, std::function<void(const std::string&)> status)
    : space_refresh_(std::move(space_refresh)), status_(std::move(status)) {}

// Either callback may be empty, so both Space and Status check before calling.
void ExtraContent::Space() {
  if (space_refresh_) space_refresh_();
}

void ExtraContent::Status(const std::string& text) {
  if (status_) status_(text);
}

// Clears the three lists but not the reset flags, which are only ever switched on here. Folders
// from [Extra] come before second-partition folders, and files follow the same order.
void ExtraContent::Load() {
  items_.clear();
  folders_.clear();
  files_.clear();
  IniFile ini(ExtraIniPath());
  if (ini.ValueExists("Extra", "menu_isolinux") || ini.ValueExists("Extra", "menu_grub4dos"))
    reset_menu_enabled_ = true;
  if (ini.ValueExists("Extra", "Personal_folder")) {
    for (const auto& f : SplitList(ini.ReadString("Extra", "Personal_folder"), '|')) folders_.push_back(FolderEntry(f, true));
    reset_files_enabled_ = true;
  }
  for (int n = 0; n <= kLastSecondPartitionSection; ++n) {
    const std::string s = Section("Extra2pFolder", n);
    const std::string folder = ini.ReadString(s, "Personal_folder");
    // A section with no folder value is skipped, so gaps between the numbers are allowed.
    if (folder.empty()) continue;
    folders_.push_back(SecondPartitionEntry(true, folder, ini.ReadString(s, "Destination_folder")));
    reset_files_enabled_ = true;
  }
  for (int n = 0; ini.SectionExists(Section("Item_Menu_", n)); ++n)
    items_.push_back(ItemEntry(ini.ReadString(Section("Item_Menu_", n), "item_name"), true));
  if (ini.ValueExists("Extra", "personal_files")) {
    for (const auto& f : SplitList(ini.ReadString("Extra", "personal_files"), '|')) files_.push_back(FileEntry(f));
    reset_files_enabled_ = true;
  }
  for (int n = 0; n <= kLastSecondPartitionSection; ++n) {
    const std::string s = Section("Extra2pFile", n);
    const std::string file = ini.ReadString(s, "Personal_file");
    if (file.empty()) continue;
    files_.push_back(SecondPartitionEntry(false, file, ini.ReadString(s, "Destination_file")));
    reset_files_enabled_ = true;
  }
}

// With no stored path, the key reads as ProgramFolder, and the dialog starts in FolderPart of that
// value. Cancelling or an empty choice changes nothing. Picking the same path again skips the
// write but still enables the reset entry and offers the folder.
void ExtraContent::LoadMenuFile(const char* key, const std::string& title, const std::string& filter_name,
                                const std::string& pattern) {
  const std::string stored = IniFile(ExtraIniPath()).ReadString("Extra", key, ProgramFolder);
  auto chosen = CurrentUi().OpenFileDialog(title, FolderPart(stored), "", {{filter_name, pattern}});
  if (!chosen || chosen->empty()) return;
  if (*chosen != stored) IniFile(ExtraIniPath()).WriteString("Extra", key, *chosen);
  reset_menu_enabled_ = true;
  // Only a Yes answer goes on to the personal-folder chooser.
  if (CurrentUi().MessageBox(Msg("rsaddfolder"), Msg("rsaddfolder2"), MsgKind::Question, MsgButtons::YesNo) ==
      MsgAnswer::Yes)
    AddPersonalFolder();
}

void ExtraContent::LoadMenuIsolinux() {
  LoadMenuFile("menu_isolinux", Msg("rsloadmenuisolinux"), "Configuration File", "*.cfg");
}

void ExtraContent::LoadMenuGrub4dos() {
  // The filter's description is the one the menu has always shown.
  LoadMenuFile("menu_grub4dos", Msg("rsloadmenugrub4dos"), "\tNow Contact List Template", "*.lst");
}

// Only the two menu keys are deleted; the personal lists in [Extra] stay.
void ExtraContent::ResetExtraMenu() {
  IniFile ini(ExtraIniPath());
  ini.Batch([](IniFile& f) {
    f.DeleteKey("Extra", "menu_isolinux");
    f.DeleteKey("Extra", "menu_grub4dos");
  });
  reset_menu_enabled_ = false;
  Status(Msg("rsresetmenu"));
}

// Runs after the dialog has written its section; the entries are rebuilt from the file rather than
// appended, so they follow file order.
void ExtraContent::RebuildItemMenu() {
  items_.clear();
  for (const auto& e : ReadExtraItemMenus()) items_.push_back(ItemEntry(e.name, false));
}

// Serves both the folder and the file command; only the key, the chooser and the target list
// differ. The chooser starts in the folder of the last listed path: "/data/a|/data/b" gives
// "/data". With no list, it starts in ProgramFolder.
void ExtraContent::AddPersonal(bool folder) {
  const char* key = folder ? "Personal_folder" : "personal_files";
  IniFile ini(ExtraIniPath());
  const bool has_key = ini.ValueExists("Extra", key);
  std::vector<std::string> list = SplitList(ini.ReadString("Extra", key), '|');
  std::string initial = ProgramFolder;
  if (has_key && !list.empty()) initial = FolderPart(list.back());
  std::optional<std::string> chosen;
  if (folder) {
    chosen = CurrentUi().FolderDialog(GuardedMsg("rschoosefolder", "%s", "Choose %s folder", {"Extra"}), initial);
  } else {
    chosen = CurrentUi().OpenFileDialog(GuardedMsg("rschoosefile", "%s", "Choose %s file", {"Extra"}), initial, "", {});
  }
  if (!chosen || chosen->empty()) return;
  // A path already listed is neither written nor added again, and Space is not called, but the
  // reset entry is still enabled.
  if (std::find(list.begin(), list.end(), *chosen) == list.end()) {
    list.push_back(*chosen);
    IniFile(ExtraIniPath()).WriteString("Extra", key, Join(list));
    if (folder)
      folders_.push_back(FolderEntry(*chosen, false));
    else
      files_.push_back(FileEntry(*chosen));
    Space();
  }
  reset_files_enabled_ = true;
}

void ExtraContent::AddPersonalFolder() { AddPersonal(true); }
void ExtraContent::AddPersonalFile() { AddPersonal(false); }

// Erasing the whole [Extra] section also drops menu_isolinux and menu_grub4dos; the Item_Menu
// sections and items_ are kept.
void ExtraContent::ResetPersonalFiles() {
  IniFile ini(ExtraIniPath());
  // Every numbered section that the readers read, 0 included.
  ini.Batch([](IniFile& f) {
    f.EraseSection("Extra");
    for (int n = 0; n <= kLastSecondPartitionSection; ++n) {
      f.EraseSection(Section("Extra2pFile", n));
      f.EraseSection(Section("Extra2pFolder", n));
    }
  });
  folders_.clear();
  files_.clear();
  reset_files_enabled_ = false;
  Status(Msg("rsresetfiles"));
  Space();
}

// True only when the answer is Yes.
bool ExtraContent::ConfirmRemove(const std::string& caption) {
  return CurrentUi().MessageBox(GuardedMsg("rsremoveex", "%s", "Remove %s", {caption}),
                                GuardedMsg("rsremoveexa", "%s", "Do you want to delete %s?", {caption}),
                                MsgKind::Question, MsgButtons::YesNo) == MsgAnswer::Yes;
}

void ExtraContent::RemoveItemMenu(const std::string& caption) {
  if (!ConfirmRemove(caption)) return;
  IniFile ini(ExtraIniPath());
  // Counts the gap-free sections, then takes the first whose item_name equals the caption; with
  // duplicate names, only that first one is removed.
  int count = 0;
  while (ini.SectionExists(Section("Item_Menu_", count))) ++count;
  int found = -1;
  for (int n = 0; n < count; ++n) {
    if (ini.ReadString(Section("Item_Menu_", n), "item_name") == caption) {
      found = n;
      break;
    }
  }
  // A caption not found in the file leaves both the file and items_ unchanged.
  if (found < 0) return;
  ini.Batch([&](IniFile& f) {
    // Shifts every later section down by one and erases the last, keeping the numbers gap-free:
    // with 4 sections and a match at 1, section 2 moves to 1, section 3 moves to 2, and
    // Item_Menu_3 is erased.
    for (int n = found; n + 1 < count; ++n) {
      const std::string from = Section("Item_Menu_", n + 1), to = Section("Item_Menu_", n);
      for (const char* key : {"item_name", "item_kernel", "item_append"}) f.WriteString(to, key, f.ReadString(from, key));
    }
    f.EraseSection(Section("Item_Menu_", count - 1));
  });
  EraseEntry(items_, ExtraMenuEntry::Kind::ItemMenu, caption);
}

void ExtraContent::RemovePersonal(const std::string& caption, bool folder) {
  if (!ConfirmRemove(caption)) return;
  const char* key = folder ? "Personal_folder" : "personal_files";
  IniFile ini(ExtraIniPath());
  std::vector<std::string> list = SplitList(ini.ReadString("Extra", key), '|');
  // Only the first equal path is removed from the list; the menu entry is dropped even when the
  // file no longer lists that path.
  auto it = std::find(list.begin(), list.end(), caption);
  if (it != list.end()) list.erase(it);
  EraseEntry(folder ? folders_ : files_, folder ? ExtraMenuEntry::Kind::Folder : ExtraMenuEntry::Kind::File, caption);
  // An emptied list deletes the key instead of writing an empty value.
  if (list.empty()) {
    ini.DeleteKey("Extra", key);
    reset_files_enabled_ = false;
  } else {
    ini.WriteString("Extra", key, Join(list));
  }
  Space();
}

void ExtraContent::RemovePersonalFolder(const std::string& caption) { RemovePersonal(caption, true); }
void ExtraContent::RemovePersonalFile(const std::string& caption) { RemovePersonal(caption, false); }

void ExtraContent::RemoveSecondPartition(const std::string& caption) {
  if (!ConfirmRemove(caption)) return;
  std::string joined = caption;
  // Turns the caption back into its parts: "/data/a.iso | boot" becomes "/data/a.iso|boot", which
  // splits into path "/data/a.iso" and destination "boot"; a missing part is empty.
  for (size_t p; (p = joined.find(" | ")) != std::string::npos;) joined.replace(p, 3, "|");
  const std::vector<std::string> parts = SplitList(joined, '|');
  const std::string path = parts.size() > 0 ? parts[0] : std::string();
  const std::string destination = parts.size() > 1 ? parts[1] : std::string();
  IniFile ini(ExtraIniPath());
  // Erases the first file section whose path and destination both match, then separately the first
  // matching folder section, so a caption that matches both kinds removes one section of each.
  for (int n = 0; n <= kLastSecondPartitionSection; ++n) {
    const std::string s = Section("Extra2pFile", n);
    if (ini.SectionExists(s) && ini.ReadString(s, "Personal_file") == path &&
        ini.ReadString(s, "Destination_file") == destination) {
      ini.EraseSection(s);
      EraseEntry(files_, ExtraMenuEntry::Kind::File2p, caption);
      break;
    }
  }
  for (int n = 0; n <= kLastSecondPartitionSection; ++n) {
    const std::string s = Section("Extra2pFolder", n);
    if (ini.SectionExists(s) && ini.ReadString(s, "Personal_folder") == path &&
        ini.ReadString(s, "Destination_folder") == destination) {
      ini.EraseSection(s);
      EraseEntry(folders_, ExtraMenuEntry::Kind::Folder2p, caption);
      break;
    }
  }
  // Space runs even when no section matched.
  Space();
}

}  // namespace velno
