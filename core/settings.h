// The settings file CFG/VELNO.ini of the program folder: its path, the typed
// accessors every subsystem uses on it, and LoadConfigState, which reads the
// file into the program's state (or creates it with its defaults) and tells
// the window which option menu items to check.
//
// Sections: [File], [Settings], [ISO], [USB], [Download], [Qemu]. Booleans are
// stored "1"/"0". The file may hold the proxy password: it is created owner
// only (0600) and every rewrite keeps its mode.
//
// The two USB options that have no key of their own elsewhere are stored in
// [USB] beside the other drive options:
//   EFImenu      "1"/"0"  the "Use menu EFI" option (MenuUSBEFI); absent means
//                         off, a newly created file holds "1" (written right
//                         after NTFS, where the creation turns the option on);
//   KestrunOn    "1"/"0"  the boot-time companion option ("1" used, "0"
//                         disabled); absent means used; not read at start.
#pragma once

#include <string>
#include <string_view>

#include "core/ini.h"

namespace velno {

inline constexpr std::string_view kEfiMenuSection = "USB";
inline constexpr std::string_view kEfiMenuKey = "EFImenu";
inline constexpr std::string_view kCompanionSection = "USB";
inline constexpr std::string_view kCompanionKey = "KestrunOn";

// ProgramFolder + "/CFG/VELNO.ini".
std::string SettingsPath();
bool SettingsFileExists();
// A fresh settings object (owner-only when it creates the file).
IniFile OpenSettings();

// One access each: the file is opened afresh, read or written, and closed.
// Reads of a missing file give the default; writes throw IniError when the
// file cannot be written.
std::string ReadSettingString(std::string_view section, std::string_view key, const std::string& def = {});
int ReadSettingInteger(std::string_view section, std::string_view key, int def);
bool ReadSettingBool(std::string_view section, std::string_view key, bool def);
bool SettingExists(std::string_view section, std::string_view key);
void WriteSetting(std::string_view section, std::string_view key, std::string_view value);
void WriteSettingInteger(std::string_view section, std::string_view key, long long value);
void WriteSettingBool(std::string_view section, std::string_view key, bool value);
void DeleteSetting(std::string_view section, std::string_view key);

// What LoadConfigState found: values for the program's state and the option
// menus. A check-mark field that is true means "check the item"; false means
// "leave the item as it is" (loading never unchecks an item), except where a
// field says "exact".
struct SettingsState {
  bool Created = false;        // the file did not exist and was created now
  bool CreateFailed = false;   // ... and still does not exist: show the warning
                               // "WARNING: Velno can't create configuration
                               // file. Something is blocking it!" (rswarningfnw)

  std::string IsoFolder;       // also set into the global IsoFolder
  std::string TempFolder;      // TFormMain.TempFolder
  std::string VirtualHDPath;   // empty when the stored disk file does not exist
  std::string Uefi;            // [Settings] UEFI after the repair ("GRUB2" when it was empty)

  bool TextSizePresent = false;  // [Settings] textsize present: apply TextSize
  int TextSize = 10;

  int NumDL = 0;               // value for the download-count box; 0: leave it

  // ISO menu
  bool MenuISOTimeUse = false;
  bool MenuISOShutd = false;
  // USB menu
  bool MenuUSBTimeUse = false;
  bool MenuUSBuseoldgrub = false;
  bool MenuUSBHideHD = false;
  bool MenuUSBNTFS = false;
  bool MenuUSBEFI = false;                 // exact
  bool MenuUSBPersistenceOn = false;
  bool MenuBLEn = false;
  bool MenuUSBEstDir = false;              // exact (= DirectExtract)
  bool MenuUSBRWiso = false;
  bool DisableMenuUSBDisabKestrun = false; // disable the item
  // Downloader menu
  bool MenuDown20 = false;
  bool MenuDown50 = false;
  bool MenuDown100 = false;
  bool MenuDownRepo = false;
  // QEmu "Advanced" menu
  bool MenuQEMU64bit = false;
  bool MenuQEMUF12 = false;
  bool MenuQEMUKVM = false;
  bool MenuQEMUEnVHD = false;
  bool MenuQEMUEnVHDEnabled = false;       // true: enable the item
  bool MenuQEMUUseVHD = false;
  bool MenuQEMUUseVHDEnabled = false;      // true: enable the item
};

// Reads CFG/VELNO.ini into the program's state, or creates it with its
// defaults when it does not exist. Creates the program folder's tools/ and,
// when needed, ISO/; repairs folder keys that name missing folders and clears
// the virtual-disk keys when the disk file is gone. Sets the globals
// IsoFolder and DirectExtract. Never throws for file errors: a repair that
// cannot be written is logged and the values in memory are used.
SettingsState LoadConfigState();

}  // namespace velno
