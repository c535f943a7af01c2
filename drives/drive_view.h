// What the main window shows of the drive tools, as the tools' controller
// (drives/controller.h) drives it. The window implements DriveView with its
// widgets; tests implement it with a recorder. All calls come on the GUI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velno {

// The six read-only fields of the drive panel.
struct DriveFields {
  std::string device;   // DeviceUSB_Edit
  std::string serial;   // SerialUSB_Edit (file-system UUID)
  std::string pnp;      // SerialPNP_Edit (hardware serial)
  std::string label;    // LabelUSB_Edit ("No Label" when the drive has none)
  std::string total;    // SpazioTotaleUsb_Edit (FormatByteSize)
  std::string free;     // SpazioLiberoUsb_Edit (FormatByteSize)
};

// The window's option check marks that the drive tools read.
struct DriveOptions {
  bool ntfs = false;      // MenuUSBNTFS: NTFS partitions are listed too
  bool efi_menu = false;  // MenuUSBEFI enabled and checked: drives get UEFI menus
};

// Font colour of the needed-space text SpazioISO.
enum class DriveSpaceColour { Default, Red, Green };

// Burner-panel controls that are switched together.
struct BurnerControls {
  bool erase = false;       // eraseDisk
  bool burn = false;        // BurnISO, CDburn (and ShapeCDburn's solid fill)
  bool speeds = false;      // ComboVelox
};

class DriveView {
 public:
  virtual ~DriveView() = default;

  // --- the drive box (USBCombo) ---
  // Replaces the items (a single "USB" item when no drive was found) and
  // selects item 0.
  virtual void SetDriveItems(const std::vector<std::string>& items) = 0;
  // The drive box's selected index (-1 when nothing is selected) and text.
  virtual int SelectedDriveIndex() const = 0;
  virtual std::string SelectedDriveText() const = 0;

  // --- the drive panel ---
  virtual void ShowDriveFields(const DriveFields& fields) = 0;
  // The drive-usage bar SpazioUSBProgress: position, maximum and hint.
  virtual void SetUsageBar(int64_t position, int64_t maximum, const std::string& hint) = 0;
  // LabelGroupUSB: "USB:", "USB= <model>", "Hard Disk= <model>" or "".
  virtual void SetDriveCaption(const std::string& text) = 0;
  virtual void SetSpaceColour(DriveSpaceColour colour) = 0;
  // MenuTestUSB, ImageTestUSB (ShapeTestUSB filled or not), MenuUSBCrea,
  // MenuUSBFormat and MenuUSBUpdateMenu.
  virtual void SetDriveCommandsEnabled(bool enabled) = 0;
  virtual DriveOptions Options() const = 0;

  // --- status area and report ---
  virtual void ShowReportPage() = 0;        // ImageREPClick
  virtual void ClearReport() = 0;           // empties the report tab
  virtual void ResetStatus() = 0;           // TFormMain.ResetStatus
  virtual void SetStatusCaption(const std::string& text) = 0;  // caption of Status only

  // --- burner panel ---
  // ComboBurner: one entry ("vendor model"), or none (then disabled).
  virtual void SetBurnerEntry(const std::string& entry) = 0;
  virtual void SetVendorModel(const std::string& vendor, const std::string& model) = 0;  // VendorBR, ModelBR
  // ComboVelox entries ("24 X", ...); entry 0 selected when there are any.
  virtual void SetSpeeds(const std::vector<std::string>& speeds) = 0;
  virtual std::string SelectedSpeed() const = 0;  // ComboVelox text
  virtual void SetBurnerControls(const BurnerControls& c) = 0;
  virtual void SetMediaInfoEnabled(bool enabled) = 0;  // MediaInfo

  // --- dialogs the tools open (modal, main window disabled meanwhile) ---
  // TFormHash with the image name and its two digests.
  virtual void ShowHashDialog(const std::string& file, const std::string& md5, const std::string& sha1) = 0;
  // The shutdown countdown TFormSD.
  virtual void ShowShutdownCountdown() = 0;
};

}  // namespace velno
