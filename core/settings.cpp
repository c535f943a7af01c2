#include "core/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/settings_keys.h"

namespace velno {

namespace {

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void MakeFolder(const std::string& path) {
  // Root makes nothing in the program folder before the start's check passed.
  if (::geteuid() == 0 && InProgramFolder(path) && !ProgramFolderWritable()) return;
  if (DirectoryExists(path)) return;
  // In the program folder of the person who started the program, his (core/fs_identity.h):
  // made as him, or, where he cannot reach it by its path, made and given to him.
  {
    const ActingAs maker(ProgramFolderAccountFor(path));
    if (maker.Taken() && ::mkdir(path.c_str(), 0755) == 0) return;
  }
  if (ProgramFolderAccountFor(path) && ::mkdir(path.c_str(), 0755) == 0) GiveToStarterInProgramFolder(path);
}

void LogQuietly(const LogLine& line) {
  try {
    WriteLog(line);
  } catch (...) {
  }
}
void LogQuietly(LogWords words, std::initializer_list<LogValue> values = {}) { LogQuietly(LogLine(words, values)); }

// Runs one repair write; a file that cannot be written leaves the values in
// memory in use and a line in the daily log.
void TryWrite(const std::function<void()>& write) {
  try {
    write();
  } catch (const IniError& e) {
    LogQuietly("Settings not written: %s", {e.what()});
  }
}

// Steps of the start-up read of an existing file.
void ReadExisting(IniFile& ini, SettingsState& s) {
  const std::string pf = ProgramFolder;
  const std::string iso = SettingDefault(setting::IsoDirectory);
  const std::string temp = pf + "/Temp";

  // Image folder.
  s.IsoFolder = ini.ReadString(setting::IsoDirectory.section, setting::IsoDirectory.key, iso);
  if (!DirectoryExists(s.IsoFolder)) {
    MakeFolder(iso);
    TryWrite([&] { ini.WriteString(setting::IsoDirectory.section, setting::IsoDirectory.key, iso); });
    s.IsoFolder = iso;
  }

  // UEFI boot manager.
  s.Uefi = ini.ReadString("Settings", "UEFI", "");
  if (s.Uefi.empty()) {
    TryWrite([&] { ini.WriteString("Settings", "UEFI", "GRUB2"); });
    s.Uefi = "GRUB2";
  }

  // Folder of the saved lists.
  if (!DirectoryExists(ini.ReadString("File", "ListFolder", pf)))
    TryWrite([&] { ini.WriteString("File", "ListFolder", pf); });

  if (ini.ValueExists(setting::TextSize.section, setting::TextSize.key)) {
    s.TextSizePresent = true;
    s.TextSize = std::min(
        ini.ReadInteger(setting::TextSize.section, setting::TextSize.key, SettingDefault(setting::TextSize)),
        setting::TextSize.most);
  }

  s.MenuISOTimeUse = ini.ReadBool("ISO", "TimeoutUseISO", true);
  s.MenuISOShutd = ini.ReadBool("ISO", "Shutdown", false);
  s.MenuUSBTimeUse = ini.ReadBool("USB", "TimeoutUseUSB", true);
  s.MenuUSBuseoldgrub = ini.ReadBool("USB", "old_grub", false);
  s.MenuUSBHideHD = ini.ReadBool("USB", "HideHD", false);
  s.MenuUSBNTFS = ini.ReadBool("USB", "NTFS", false);

  s.DisableMenuUSBDisabKestrun = true;
  s.MenuUSBEFI = ini.ReadBool(kEfiMenuSection, kEfiMenuKey, false);

  s.MenuUSBPersistenceOn = ini.ReadBool("USB", "Persistence", true);
  s.MenuBLEn = ini.ReadBool("USB", "BlackList", false);
  DirectExtract = ini.ReadBool("USB", "directEx", true);
  s.MenuUSBEstDir = DirectExtract;
  s.MenuUSBRWiso = ini.ReadBool("USB", "RWiso", true);

  // Temporary tree (the start-up has created PF/Temp).
  s.TempFolder = ini.ReadString("USB", "TempFolder", temp);
  if (!DirectoryExists(s.TempFolder)) {
    TryWrite([&] { ini.WriteString("USB", "TempFolder", temp); });
    s.TempFolder = temp;
  }

  int wait = ini.ReadInteger("Download", "wait_new", 20);
  s.MenuDown20 = wait == 20;
  s.MenuDown50 = wait == 50;
  s.MenuDown100 = wait == 100;

  s.MenuQEMU64bit = ini.ReadBool("Qemu", "64bit", false);
  s.MenuQEMUF12 = ini.ReadBool("Qemu", "F12menu", false);
  s.MenuQEMUKVM = ini.ReadBool("Qemu", "KVM", false);

  // Virtual hard disk of the QEMU test.
  s.VirtualHDPath = ini.ReadString("Qemu", "PositionVirtualHD", "");
  if (FileExists(s.VirtualHDPath)) {
    s.MenuQEMUEnVHDEnabled = true;
    if (ini.ReadBool("Qemu", "EnableVHD", false)) {
      s.MenuQEMUEnVHD = true;
      s.MenuQEMUUseVHDEnabled = true;
    }
    if (ini.ReadBool("Qemu", "UseVHDhda", false)) s.MenuQEMUUseVHD = true;
  } else {
    s.VirtualHDPath.clear();
    TryWrite([&] {
      ini.Batch([](IniFile& f) {
        f.WriteString("Qemu", "PositionVirtualHD", "");
        f.WriteBool("Qemu", "EnableVHD", false);
        f.WriteBool("Qemu", "UseVHDhda", false);
      });
    });
  }
}

// Creation of a new file with its defaults, in the file's order:
// [File], [Settings], [ISO], [USB], [Download], [Qemu], UEFI last of all.
void CreateNew(const std::string& path, SettingsState& s) {
  const std::string pf = ProgramFolder;
  const std::string iso = pf + "/ISO";
  const std::string temp = pf + "/Temp";
  s.Created = true;

  std::optional<IniFile> ini;
  try {
    ini.emplace(path, IniFile::CreateMode::OwnerOnly);
  } catch (const IniError& e) {
    LogQuietly("Settings not read: %s", {e.what()});
  }

  s.IsoFolder = iso;
  s.Uefi = "GRUB2";
  auto write_all = [&](IniFile& f) {
    f.WriteString("File", "ListFolder", pf);

    MakeFolder(iso);
    f.WriteString(setting::IsoDirectory.section, setting::IsoDirectory.key, iso);
    s.IsoFolder = f.ReadString(setting::IsoDirectory.section, setting::IsoDirectory.key, iso);

    f.WriteInteger("ISO", "TimeoutISO", 400);
    f.WriteBool("ISO", "TimeoutUseISO", true);
    f.WriteBool("ISO", "Shutdown", false);

    f.WriteInteger("USB", "TimeoutUSB", 400);
    f.WriteBool("USB", "TimeoutUseUSB", true);
    f.WriteBool("USB", "old_grub", false);
    f.WriteBool("USB", "NTFS", false);

    f.WriteBool(kEfiMenuSection, kEfiMenuKey, true);

    f.WriteBool("USB", "Persistence", true);
    f.WriteBool("USB", "BlackList", false);
    f.WriteBool("USB", "directEx", true);
    f.WriteBool("USB", "RWiso", true);
    f.WriteString("USB", "TempFolder", temp);

    f.WriteBool("Download", "msgBox", false);
    f.WriteInteger("Download", "numDL", 3);
    f.WriteBool("Download", "repo", true);

    f.WriteBool("Qemu", "64bit", true);
    f.WriteBool("Qemu", "F12menu", false);
    f.WriteInteger("Qemu", "memoryRAM", 1024);
    f.WriteString("Qemu", "VGA", "cirrus");
    f.WriteString("Qemu", "PositionVirtualHD", "");
    f.WriteBool("Qemu", "EnableVHD", false);
    f.WriteBool("Qemu", "UseVHDhda", false);

    f.WriteString("Settings", "UEFI", "GRUB2");
  };
  if (ini) {
    // One rewrite for the whole set: the file appears complete or not at all.
    TryWrite([&] { ini->Batch(write_all); });
  } else {
    MakeFolder(iso);
  }

  s.MenuISOTimeUse = true;
  s.MenuUSBTimeUse = true;
  s.MenuUSBEFI = true;
  s.MenuUSBPersistenceOn = true;
  DirectExtract = true;
  s.MenuUSBEstDir = true;
  s.MenuUSBRWiso = true;
  s.TempFolder = temp;
  s.MenuDownRepo = true;
  // wait_new is not written; its readers take 20, so its item shows that.
  s.MenuDown20 = true;
  s.MenuQEMU64bit = true;

  s.CreateFailed = !FileExists(path);
  s.NumDL = 1;
}

}  // namespace

std::string SettingsPath() { return ProgramPath("CFG/VELNO.ini"); }

bool SettingsFileExists() { return FileExists(SettingsPath()); }

IniFile OpenSettings() { return IniFile(SettingsPath(), IniFile::CreateMode::OwnerOnly); }

std::string ReadSettingString(std::string_view section, std::string_view key, const std::string& def) {
  return OpenSettings().ReadString(section, key, def);
}

int ReadSettingInteger(std::string_view section, std::string_view key, int def) {
  return OpenSettings().ReadInteger(section, key, def);
}

bool ReadSettingBool(std::string_view section, std::string_view key, bool def) {
  return OpenSettings().ReadBool(section, key, def);
}

bool SettingExists(std::string_view section, std::string_view key) {
  return OpenSettings().ValueExists(section, key);
}

void WriteSetting(std::string_view section, std::string_view key, std::string_view value) {
  OpenSettings().WriteString(section, key, value);
}

void WriteSettingInteger(std::string_view section, std::string_view key, long long value) {
  OpenSettings().WriteInteger(section, key, value);
}

void WriteSettingBool(std::string_view section, std::string_view key, bool value) {
  OpenSettings().WriteBool(section, key, value);
}

void DeleteSetting(std::string_view section, std::string_view key) { OpenSettings().DeleteKey(section, key); }

SettingsState LoadConfigState() {
  SettingsState s;
  MakeFolder(ProgramPath("tools"));

  const std::string path = SettingsPath();
  if (FileExists(path)) {
    try {
      IniFile ini(path, IniFile::CreateMode::OwnerOnly);
      ReadExisting(ini, s);
    } catch (const IniError& e) {
      // The start-up refuses an unreadable file before this point; should it
      // become unreadable meanwhile, the program goes on with the defaults.
      LogQuietly("Settings not read: %s", {e.what()});
      s = SettingsState{};
      s.IsoFolder = ProgramFolder + "/ISO";
      s.TempFolder = ProgramFolder + "/Temp";
      DirectExtract = true;
      s.MenuUSBEstDir = true;
    }
  } else {
    CreateNew(path, s);
  }
  IsoFolder = s.IsoFolder;
  return s;
}

}  // namespace velno
