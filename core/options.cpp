/*
 * Option menu handlers for the main window, each called with the state the window shows (a check
 * mark, the current totals, the chosen manager). Each one writes the matching settings entries and
 * returns the state the window should show next. Nothing here holds state between calls. Dialogs
 * and message boxes go through CurrentUi, AskYesNo and ShowError. Choosing a temporary folder also
 * marks the folder through AdoptTempFolder before the setting is stored.
 */
#include "core/options.h"

#include <limits>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/ui_port.h"

namespace velno {

// Gives kToolsSizeEfi when the UEFI menu is on, else kToolsSize, the two base sizes declared with
// this function.
int64_t ToolsBaseSize(bool efi_on) { return efi_on ? kToolsSizeEfi : kToolsSize; }

// Writes the new state, which is the opposite of the check mark the caller passes.
bool ToggleOption(std::string_view section, std::string_view key, bool checked) {
  bool state = !checked;
  WriteSettingBool(section, key, state);
  return state;
}

bool ToggleDirectExtract() {
  // Stored first: a setting that cannot be written leaves the option as it was.
  WriteSettingBool("USB", "directEx", !DirectExtract);
  DirectExtract = !DirectExtract;
  return DirectExtract;
}

void ShowNtfsNotAvailable() { ShowMessage("Not available on Linux System"); }

// The difference is 39583744 - 14696448 = 24887296. Example: the mark is unchecked and the totals
// are 100/100; the option turns on, the selection becomes 24887396, and the missing size becomes
// 24887396 too, or stays 100 when the drive already carries the system.
EfiToggle ToggleEfiMenu(bool checked, const SelectionTotals& totals, bool drive_carries_system) {
  EfiToggle r;
  r.on = !checked;
  WriteSetting(kEfiMenuSection, kEfiMenuKey, r.on ? "1" : "0");
  int64_t delta = r.on ? kToolsSizeDifference : -kToolsSizeDifference;
  r.totals.SelectionSize = totals.SelectionSize + delta;
  r.totals.MissingSize = drive_carries_system ? totals.MissingSize : totals.MissingSize + delta;
  return r;
}

// The caption and the colour use different sums. The caption shows personal_extra + SelectionSize,
// while the colour compares MissingSize + personal_extra against the free space. Example: missing
// 5000, extra 0, free 4000 gives Red; free 6000 gives Green.
NeededSpace NeededSpaceLabel(const SelectionTotals& totals, int64_t personal_extra, int64_t drive_free) {
  NeededSpace n;
  n.caption = FormatByteSize(static_cast<double>(personal_extra + totals.SelectionSize));
  if (drive_free < 0)
    n.colour = NeededSpaceColour::Default;
  else
    n.colour = totals.MissingSize + personal_extra > drive_free ? NeededSpaceColour::Red : NeededSpaceColour::Green;
  return n;
}

// The entry takes the check mark as it was passed; only the return value is flipped.
bool ToggleCompanion(bool checked) {
  WriteSetting(kCompanionSection, kCompanionKey, checked ? "1" : "0");
  return !checked;
}

std::optional<std::string> ChooseUefiManager(UefiManager manager) {
  // Any value other than Grub2 or Refind takes the Clover label and value.
  const char* label = manager == UefiManager::Grub2 ? "GRUB2 UEFI" : manager == UefiManager::Refind ? "rEFInd UEFI"
                                                                                                   : "Clover UEFI";
  const char* value = manager == UefiManager::Grub2 ? "GRUB2" : manager == UefiManager::Refind ? "REFIND" : "CLOVER";
  std::string question = FormatMsg(Msg("rsconfirma"), {label});
  // Clover's files are not shipped: the box says so before the choice is stored.
  if (manager == UefiManager::Clover) question += "\n" + Msg("rsclovernotshipped");
  // Answering No returns nothing, and no setting is written.
  if (!AskYesNo(Msg("rsconfirm"), question)) return std::nullopt;
  WriteSetting("Settings", "UEFI", value);
  return std::string(label) + " " + Msg("rsalldone");
}

std::optional<std::string> ChangeTempFolder() {
  const std::string stored = ReadSettingString("USB", "TempFolder", ProgramPath("Temp"));
  std::string title = GuardedMsg("rschoosefolder", "%s", "Choose temporary folder", {"Temp"});
  auto chosen = CurrentUi().FolderDialog(title, stored);
  // A cancelled dialog, or the folder already stored, changes nothing.
  if (!chosen || *chosen == stored) return std::nullopt;
  if (!CheckPathUsable(*chosen, "Temp Folder choosed")) return std::nullopt;
  // VELNO empties its temporary folder before each job: only an empty folder
  // (or one its record names as marked before) becomes one, and it carries
  // VELNO's mark.
  std::string why = TempFolderChoiceRefusal(*chosen);
  // If AdoptTempFolder fails without giving a reason, a generic reason is supplied, so every
  // refusal shown names a cause.
  if (why.empty() && !AdoptTempFolder(*chosen, &why) && why.empty())
    why = "a folder in which VELNO cannot write its mark";
  if (!why.empty()) {
    WriteLog("Temp Folder choosed refused: %s is %s", {*chosen, why});
    ShowError("ERROR!", GuardedMsg("rstempfolderrefused", "%s %s",
                                   "%s cannot be the temporary folder: it is %s. Choose an empty folder.",
                                   {*chosen, why}));
    return std::nullopt;
  }
  WriteSetting("USB", "TempFolder", *chosen);
  return chosen;
}

std::optional<std::string> ChooseVirtualDisk() {
  auto file = CurrentUi().OpenFileDialog(Msg("rschoosevirtualhd"), ProgramFolder, "",
                                         {{"Image files", "*.raw;*.qcow2;*.vmdk"}});
  if (!file) return std::nullopt;
  IniFile ini = OpenSettings();
  // Both entries go into one batch on the same settings file: the path and the enable flag are
  // written together.
  ini.Batch([&](IniFile& f) {
    f.WriteString("Qemu", "PositionVirtualHD", *file);
    f.WriteString("Qemu", "EnableVHD", "1");
  });
  return file;
}

bool ToggleVirtualDisk(bool checked) {
  // Turning the disk off also clears UseVHDhda; turning it on writes only EnableVHD.
  if (checked) {
    IniFile ini = OpenSettings();
    ini.Batch([](IniFile& f) {
      f.WriteString("Qemu", "EnableVHD", "0");
      f.WriteString("Qemu", "UseVHDhda", "0");
    });
    return false;
  }
  WriteSetting("Qemu", "EnableVHD", "1");
  return true;
}

std::optional<std::string> VirtualDiskAfterBuild() {
  // Only the exact text "1" counts as enabled. The stored path may come back as an empty string
  // when none was ever chosen.
  if (ReadSettingString("Qemu", "EnableVHD", "0") != "1") return std::nullopt;
  return ReadSettingString("Qemu", "PositionVirtualHD", "");
}

namespace {

// The stored text size for the +/- commands: absent gives `absent`, a value
// that is no number counts as 10.
int StoredTextSize(int absent) {
  // A missing key gives the caller's default, so increase and decrease can start from different
  // sizes.
  if (!SettingExists(setting::TextSize.section, setting::TextSize.key)) return absent;
  return ReadSetting(setting::TextSize);
}

}  // namespace

int FontSizeFixed(int size) {
  WriteSetting(setting::TextSize, size);
  return size;
}

int FontSizeIncrease() {
  // With no stored size this gives 10 + 2 = 12; a stored 23 gives 25, which is capped at 24.
  int size = StoredTextSize(10) + 2;
  if (size > 24) size = 24;
  return FontSizeFixed(size);
}

int FontSizeDecrease() {
  // With no stored size this gives 12 - 2 = 10; a stored 1 gives -1, and a stored 2 gives 0, and
  // both become 2.
  int size = StoredTextSize(12) - 2;
  if (size <= 0) size = 2;
  return FontSizeFixed(size);
}

int FontSizeReset() {
  // Returns 0, the platform's default size, whether or not the key was there.
  if (SettingExists(setting::TextSize.section, setting::TextSize.key)) DeleteSetting(setting::TextSize);
  return 0;
}

}  // namespace velno
