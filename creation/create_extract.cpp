// The extraction step of the creation job: the working tree, the boot files
// of the tools archive, the Extra images and every item's install script.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "catalogue/list_files.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "creation/create_fs.h"
#include "creation/create_job.h"
#include "creation/create_text.h"
#include "creation/create_windows.h"
#include "creation/extra_images.h"
#include "creation/extract7z.h"
#include "creation/inventory.h"
#include "creation/script_interpreter.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

std::string ToolsArchive() { return ProgramPath("VELNO_1"); }

void ReportExtracting(CreateJob& job, const std::string& what) {
  if (auto text = GuardedMsgOrNone("rsextracting", "%s %s", {what, ""})) job.Report(*text);
}

void CopyIfThere(const std::string& from, const std::string& to) {
  if (!fs::is_regular_file(fs::symlink_status(from))) return;
  create::CopyPlainFile(from, to, false);
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

void CreationJob::LayBootFiles(bool uefi) {
  const std::string root = TargetRoot();
  const std::string archive = ToolsArchive();
  if (uefi) {
    ReportExtracting(*this, "efi");
    Extract7z(*this, archive, "x", "efi", "");
    ReportExtracting(*this, "boot");
    Extract7z(*this, archive, "x", "boot", "");
    const std::string manager = SettingsFileExists() ? ReadSettingString("Settings", "UEFI", "") : std::string();
    // The UEFI Shell files go to the root (shell.efi only onto a drive directly).
    const std::string boot = root + "efi/boot/";
    CopyIfThere(boot + "UefiShell.inf", root + "UefiShell.inf");
    if (DirectExtraction) CopyIfThere(boot + "shell.efi", root + "shell.efi");
    CopyIfThere(boot + "shellia32.efi", root + "shellia32.efi");
    CopyIfThere(boot + "shellx64.efi", root + "shellx64.efi");
    for (const char* f : {"UefiShell.inf", "shell.efi", "shellia32.efi", "shellx64.efi"}) RemoveQuietly(boot + f);
    std::string marker;
    if (manager == "GRUB2") {
      RemoveQuietly(boot + "REFIND_UEFI");
      RemoveQuietly(boot + "CLOVER_UEFI");
      for (const char* f : {"bootia32.efi", "bootx64.efi", "grubx64.efi"})
        CopyIfThere(root + "efi/GRUB2/" + f, boot + f);
      marker = "GRUB_UEFI";
    } else if (manager == "REFIND") {
      for (const char* f : {"GRUB_UEFI", "CLOVER_UEFI", "grubx64.efi"}) RemoveQuietly(boot + f);
      CopyIfThere(boot + "refind_ia32.efi", boot + "bootia32.efi");
      CopyIfThere(boot + (DirectExtraction ? "refind_x64.efi" : "Volume_x64.efi"), boot + "bootx64.efi");
      marker = "REFIND_UEFI";
    } else if (manager == "CLOVER") {
      for (const char* f : {"GRUB_UEFI", "REFIND_UEFI", "grubx64.efi"}) RemoveQuietly(boot + f);
      CopyIfThere(root + "efi/CLOVER/CLOVERX64.efi", boot + "bootx64.efi");
      marker = "CLOVER_UEFI";
    }
    if (!marker.empty()) {
      std::ofstream out(boot + marker, std::ios::trunc);
      if (!out) WriteLog("File handling error occurred. Details: EFCreateError/cannot create " + boot + marker);
    }
  } else {
    ReportExtracting(*this, "GRUB Files");
    Extract7z(*this, archive, "x", "boot/grub044 boot/grub/grub.exe boot/grub/menu.lst boot/grub/grldr", "");
  }
  ReportExtracting(*this, "isolinux files");
  Extract7z(*this, archive, "e", "ISO/isolinux/copyng_VELNO ISO/isolinux/memdisk ISO/isolinux/*.*", "");
  ReportExtracting(*this, "isolinux config files");
  Extract7z(*this, archive, "e", "ISO/isolinux/*.C32", "VELNO");
  Extract7z(*this, archive, "e", "ISO/isolinux/VELNO/*.* ISO/isolinux/VELNO/VELNO ISO/isolinux/VELNO/LICENSE_png",
            "VELNO");
}

void CreationJob::NoteContiguous(const Software& item) {
  try {
    const std::string path = ProgramPath("CheckContiguous.txt");
    std::ofstream out(path, std::ios::app);
    out << item.GetName() << " : " << "\n" << item.GetIsoFile() << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  } catch (const std::exception& e) {
    try {
      WriteCriticalLog(std::string("File handling error occurred. Reason: ") + e.what());
    } catch (...) {
    }
  }
}

// One run of rules: the rules of a derived-list entry (rewritten first) or the
// item's own rules. Windows catalogue items stop at a failing rule.
void CreationJob::RunRules(Software& item, const RuleList& rules, const std::string& folder,
                           const std::string& iso_part, const std::string& usb_part, bool windows, bool win_entries,
                           bool derived_entry, bool* failed) {
  using create::ReplaceEveryNoCase;
  const int64_t image_size = create::FileSizeOrMinusOne(create::ImagePath(item));
  const size_t m = rules.size();
  for (size_t k = 0; k < m; ++k) {
    if (Aborted()) return;
    const std::string& name = rules[k]->GetName();
    std::string value = rules[k]->GetValue();
    if (!derived_entry && item.GetDerived() && name == "IsoHybrid") continue;
    if (name == "CopyFilesDaCartellaISO" && image_size >= 999999 && (derived_entry || !item.GetDerived()))
      NoteContiguous(item);
    bool run = true;
    if (derived_entry) {
      value = ReplaceEveryNoCase(value, "DirEstrazione", folder);
      if (windows) {
        value = ReplaceEveryNoCase(value, "NomeSoftware", item.GetNomeSoftware());
        value = ReplaceEveryNoCase(value, "NomeBCD", item.GetNomeBCD());
        value = ReplaceEveryNoCase(value, "NomeWim", item.GetNomeWim());
        value = ReplaceEveryNoCase(value, "NomeMenuPE", item.GetNomeMenuPE());
        value = ReplaceEveryNoCase(value, "DirEfi", item.GetNomeSoftware());
        if (name == "DirMovei386") value += "|" + folder;
        value = ReplaceEveryNoCase(value, "DirEstrISO", iso_part);
        value = ReplaceEveryNoCase(value, "DirEstrUSB", usb_part);
        if (name == "EseguiBatch1") run = !win_entries;
        if (name == "EseguiBatch2") run = win_entries;
      }
    }
    if (run) {
      const bool ok = RunScriptCommand(*this, item, name, value);
      if (!ok && windows && derived_entry) {
        *failed = true;
        return;
      }
    }
    if (k + 1 == m) {
      if (derived_entry || !item.GetDerived()) {
        BytesDone += ItemSize;
        ProgressFile(BytesDone / 1000);
      }
    } else if (name == "Extract" && rules[k + 1]->GetName() != "Extract") {
      ProgressMain(ItemSize);
    }
  }
}

bool CreationJob::ExtractSoftware() {
  const std::string drive_root = DriveRoot();
  if (!DirectExtraction) {
    if (create::IsFolder(TempFolder)) {
      Panel(Msg("rsremovingtemp"), 1);
      WriteLog("Removing temp files: " + TempFolder);
      if (!create::EmptyFolder(TempFolder))
        throw std::runtime_error("the temporary folder " + TempFolder + " may not be emptied");
      WriteLog(TempFolder + " removed");
    } else {
      fs::create_directory(TempFolder);
    }
    fs::create_directory(TempFolder + "/VELNO");
    WriteLog("Create temp " + TempFolder);
  }
  ItemExtracted = 0;
  BytesDone = 0;
  WriteLog("Start extract " + ProgramFolder + "/VELNO_1 files");
  const bool ntfs = LowerAscii(FileSystem) == "ntfs";
  if (UEFIEnabled && ntfs) WriteCriticalLog("UEFI can boot only with flash drive FAT32");
  LayBootFiles(UEFIEnabled && !ntfs);
  WriteLog("Terminate extract " + ProgramFolder + "/VELNO_1 files");

  for (const auto& item : Items) TotalSize += create::FileSizeOrMinusOne(create::ImagePath(*item));
  ProgressFile(0);
  ProgressValue = TotalSize <= 1000 ? 100 : TotalSize / 1000;
  SyncProgressFileMax();

  std::vector<std::string> installed;
  if (UsbMode() && create::PathExists(drive_root + kInventoryFile)) {
    WriteLog("Loading list of software from " + drive_root);
    installed = LoadDriveSoftwareList(drive_root);
    WriteLog("Loaded list of software from " + drive_root);
  }
  const bool rewrite = IniFile(SettingsPath()).ReadBool("USB", "RWiso", false);

  if (!ExtraItems.empty()) WriteLog("Extracting iso extra");
  for (const auto& extra : ExtraItems) {
    if (extra->GetDerived()) Items.push_back(extra);
    else if (ContainsNoCase(extra->GetID(), "s-ex-AUT-")) CopyExtraAutoMenu(*this, create::ImagePath(*extra));
    else CopyExtraISO(*this, create::ImagePath(*extra));
  }
  if (!ExtraItems.empty()) {
    WriteLog("Iso extra extracted");
    for (const auto& extra : ExtraItems) {
      if (extra->GetDerived()) continue;
      AddUninstallRecords(*this, *extra);
      WriteLog("I'll add uninstall extra not derived " + extra->GetName());
    }
  }

  static const SoftwareList kNone;
  const SoftwareList& derived = Sources.der ? *Sources.der : kNone;
  if (!Items.empty()) WriteLog("Extracting software");
  const size_t n = Items.size();
  std::string iso_part, usb_part;  // kept from the last item whose folder had two parts
  for (size_t i = 0; i < n; ++i) {
    if (Aborted()) return true;
    Software& item = *Items[i];
    Status("");
    Panel("", 1);
    Panel(std::to_string(i + 1) + "/" + std::to_string(n), 3);
    ValoreDevice.clear();
    ValoreIdentifier = "default";
    ItemExtracted = 0;
    ItemSize = create::FileSizeOrMinusOne(create::ImagePath(item));
    ProgressMain(0);
    ProgressMainMax(ItemSize);
    AlreadyOnDrive = false;
    const bool windows = item.GetCatalogueFile() == kWindowsCatalogueFile;
    const bool win_entries = windows && UsbMode() && ReadSoftwareWinXml(drive_root);
    AlreadyOnDrive = std::find(installed.begin(), installed.end(), item.GetID()) != installed.end();
    if (UsbMode() && !AlreadyOnDrive) AddUninstallRecords(*this, item);

    if (AlreadyOnDrive && !rewrite) {
      if (auto text = GuardedMsgOrNone("rssoftpresent", "%s %s", {item.GetName(), drive_root})) Report(*text);
      BytesDone += ItemSize;
      ProgressFile(BytesDone / 1000);
    } else {
      if (UsbMode() && RefreshDrives) EventsLoop().Sync(RefreshDrives);
      WriteLog("Extracting " + item.GetName());
      Report(std::string(99, '-'));
      Report(item.GetName() + " : " + item.GetIsoFile());
      Report(std::string(99, '-'));
      bool failed = false;
      std::string folder = item.GetDirEstrazione();
      if (item.GetDerived()) {
        const std::string& der = item.GetDerivata();
        const bool fat32 = FileSystem == "FAT32";
        if (UsbMode() && KestrunEnabled && fat32 && der == "Windows_installer_DER")
          item.SetDerivata("Windows_installer_DER_kestrun");
        else if (UsbMode() && KestrunEnabled && fat32 && der == "WindowsPE_2_DER")
          item.SetDerivata("WindowsPE_2_DER_kestrun");
        else if (!UsbMode() && ContainsNoCase(der, "Windows_XP"))
          item.SetDerivata(der + "_ISO");
        if (folder.find('|') != std::string::npos) {
          std::vector<std::string> parts = SplitList(folder, '|');
          if (parts.size() >= 2) {
            iso_part = parts[0];
            usb_part = parts[1];
          }
          folder = UsbMode() ? usb_part : iso_part;
        }
        for (const auto& rule : *item.GetRegole())
          if (rule->GetName() == "IsoHybrid") RunScriptCommand(*this, item, "IsoHybrid", rule->GetValue());
        for (const auto& entry : derived) {
          if (entry->GetName() != item.GetDerivata()) continue;
          RunRules(item, *entry->GetRegole(), folder, iso_part, usb_part, windows, win_entries, true, &failed);
          if (failed) return false;
        }
      }
      RunRules(item, *item.GetRegole(), folder, iso_part, usb_part, windows, win_entries, false, &failed);
      if (ContainsNoCase(item.GetDerivata(), "DER_kestrun")) FirstWindowsSwitch(TargetRoot(), item);
      WriteLog("End extraction of " + item.GetName());
    }
    if (windows && UsbMode()) {
      const std::string& der = item.GetDerivata();
      if (der == "WindowsPE_2_DER" || der == "Windows_installer_DER")
        AddSoftwareWinEntry(drive_root, item.GetID(), ValoreDevice, ValoreIdentifier, item.GetNomeMenuPE());
      RunBootSect(drive_root);
    }
  }
  for (const auto& extra : ExtraItems)
    if (!extra->GetDerived()) Items.push_back(extra);
  return true;
}

}  // namespace velno
