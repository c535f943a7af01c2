// The option menus of the main window: what each item writes into the
// settings file and which state it gives back to the window, which sets the
// check marks. Every write opens the settings file afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/services.h"
#include "core/startup.h"

namespace velno {

// Base size of the boot files in the selection totals, without and with the
// UEFI menu option, and their difference.
inline constexpr int64_t kToolsSize = 14696448;
inline constexpr int64_t kToolsSizeEfi = 39583744;
inline constexpr int64_t kToolsSizeDifference = kToolsSizeEfi - kToolsSize;
int64_t ToolsBaseSize(bool efi_on);

// A check-mark option: the new state is the opposite of the check mark; the
// key is written with it. Returns the new state.
bool ToggleOption(std::string_view section, std::string_view key, bool checked);

// Direct extraction: flips DirectExtract and writes [USB] directEx.
bool ToggleDirectExtract();

// "Enable NTFS Support": shows that it is not available; the item stays unchecked.
void ShowNtfsNotAvailable();

// The "Use menu EFI" option. Writes the option's entry and moves the
// selection totals: the selection size always by the base difference; the
// missing size by the same rule that builds it, so when the chosen drive
// already carries the system (whose missing size holds no base) it stays.
struct EfiToggle {
  bool on = false;
  SelectionTotals totals;
};
EfiToggle ToggleEfiMenu(bool checked, const SelectionTotals& totals, bool drive_carries_system);

// The needed-space text: caption and colour.
enum class NeededSpaceColour { Default, Red, Green };
struct NeededSpace {
  std::string caption;
  NeededSpaceColour colour = NeededSpaceColour::Default;
};
// drive_free < 0: no drive chosen (default colour).
NeededSpace NeededSpaceLabel(const SelectionTotals& totals, int64_t personal_extra, int64_t drive_free);

// The boot-time companion option (the check mark means "disabled"). Returns
// the new check mark.
bool ToggleCompanion(bool checked);

// The UEFI boot manager: asks "Are you sure you want to choose ... ?"; on Yes
// writes [Settings] UEFI and returns the report line ("GRUB2 UEFI All done!").
std::optional<std::string> ChooseUefiManager(UefiManager manager);

// "Change temporary folder": a folder dialog at the stored temporary folder;
// a different folder that CheckPathUsable accepts and that may be VELNO's
// temporary folder (TempFolderChoiceRefusal; an error box says why not) is
// marked, stored and returned.
std::optional<std::string> ChangeTempFolder();

// Virtual hard disk of the QEMU test.
// "Set Virtual HD": an open dialog; the chosen file is stored and enabled.
std::optional<std::string> ChooseVirtualDisk();
// "Enable Virtual HD": returns the new check mark; off also clears "use as hda".
bool ToggleVirtualDisk(bool checked);
// After "Build Virtual HD": the new disk when [Qemu] EnableVHD is "1".
std::optional<std::string> VirtualDiskAfterBuild();

// Text size of the main window (0: the platform's default size). Each stores
// the size it applies in [Settings] textsize, except the reset, which deletes
// the key.
int FontSizeFixed(int size);  // "25%" gives 8, "50%" gives 6
int FontSizeIncrease();       // +2, at most 24; 12 without a stored size
int FontSizeDecrease();       // -2, 0 or less becomes 2; 10 without a stored size
int FontSizeReset();          // 0

}  // namespace velno
