#include "bootmenus/syslinux_menu.h"

#include <array>
#include <filesystem>
#include <optional>

#include "bootmenus/category_menu.h"
#include "bootmenus/inventory.h"
#include "bootmenus/syslinux_blocks.h"
#include "bootmenus/tools_menu.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/messages.h"
#include "core/settings.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

struct CategoryRow {
  const char* name;
  const char* catalogue;
  const char* label;       // first entry line
  const char* menu_label;  // second entry line
  const char* file;
  const char* help;
};

constexpr std::array<CategoryRow, 5> kCategories = {{
    {"Antivirus", "ZAM_AVR.xml", "label Menu antivirus", "Menu label Menu ^Antivirus", "antivirus.cfg",
     "Antivirus, Antispyware, Recovery Disk and more..."},
    {"Utility", "ZAM_UTI.xml", "label Menu Utility", "Menu label Menu ^Utility", "utility.cfg",
     "Utilities and more..."},
    {"Linux", "ZAM_LNX.xml", "label Menu Linux", "Menu label Menu ^Linux", "linux.cfg", "Linux lives and more..."},
    {"Windows", kMenuWindowsCatalogue, "label Menu Windows", "Menu label Menu ^Windows", "windows.cfg",
     "Windows Installer or PE"},
    {"Extra", "ZAM_EXT.xml", "label Menu Extra", "Menu label Menu ^Extra", "extra.cfg", "Your Extra softwares"},
}};

void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Presence flags of the image's install list.
std::array<bool, 5> ImagePresence(const MenuSources& sources) {
  std::array<bool, 5> present{};
  if (!sources.install) return present;
  for (const auto& item : *sources.install) {
    if (!item) continue;
    const std::string& file = item->GetCatalogueFile();
    const bool tipo = item->GetHasTipo();
    const std::string& t = item->GetTipo();
    if (file == "ZAM_AVR.xml" || (tipo && t == "Antivirus")) present[0] = true;
    if (file == "ZAM_UTI.xml" || (tipo && t == "Utility")) present[1] = true;
    if (file == "ZAM_LNX.xml" || (tipo && t == "Linux")) present[2] = true;
    if (file == kMenuWindowsCatalogue) present[3] = true;
    if (file == "ZAM_EXT.xml" && !tipo) present[4] = true;
  }
  return present;
}

// Presence flags of a drive: the inventory's categories pass through the
// hand-over file CFG/VociMenu.ini.
std::array<bool, 5> DrivePresence(const MenuContext& ctx, const Inventory& inventory) {
  const std::string voci = ProgramPath("CFG/VociMenu.ini");
  std::array<bool, 5> present{};
  if (inventory.present) {
    RemoveFile(voci);
    IniFile ini(voci);
    ini.Batch([&](IniFile& w) {
      for (size_t i = 0; i < inventory.entries.size(); ++i) {
        const InventoryEntry& e = inventory.entries[i];
        ctx.sink->Log("=================");
        ctx.sink->Log(e.id);
        ctx.sink->Log("=================");
        if (ctx.kind == MenuContextKind::DriveCreation)
          ctx.sink->Log("Found " + e.Text("nameXML") + " " + std::to_string(i));
        const std::string category = InventoryCategory(e);
        if (category.empty() || !e.Has("PathMenuUSB")) continue;
        // Only a category's name can mark it (the file's keys ignore case);
        // any other kind, however it is spelt, goes no further.
        bool known = false;
        for (const CategoryRow& row : kCategories) known = known || LowerAscii(category) == LowerAscii(row.name);
        if (known) w.WriteString("Menu", category, "OK");
      }
    });
  }
  std::error_code ec;
  if (!fs::exists(voci, ec)) return present;
  IniFile ini(voci);
  for (size_t i = 0; i < kCategories.size(); ++i) present[i] = ini.ReadString("Menu", kCategories[i].name) == "OK";
  return present;
}

// The user's own Extra entries; an unreadable CFG/extra.ini counts as none.
bool ExtraInSettings(const MenuContext& ctx) {
  MenuSink& sink = *ctx.sink;
  const std::string path = ProgramPath("CFG/extra.ini");
  std::error_code ec;
  if (!ctx.extra && !fs::exists(path, ec)) return false;
  try {
    std::optional<IniFile> read;
    const IniFile& ini = ctx.extra ? *ctx.extra : read.emplace(path);
    return ini.ValueExists("Extra", "menu_isolinux") || ini.ValueExists("Extra", "menu_grub4dos") ||
           ini.SectionExists("Item_Menu_0");
  } catch (const IniError& e) {
    sink.Log(std::string("Extra entries not read: ") + e.what());
    return false;
  }
}

std::string TimeoutText(const MenuContext& ctx) {
  try {
    std::optional<IniFile> read;
    const IniFile& ini = ctx.settings ? *ctx.settings : read.emplace(SettingsPath());
    if (!ini.ReadBool(ctx.timeout_section, ctx.timeout_use_key, true)) return "0";
    return std::to_string(ini.ReadInteger(ctx.timeout_section, ctx.timeout_key, 400));
  } catch (const IniError& e) {
    ctx.sink->Log(std::string("Menu timeout: settings not read: ") + e.what());
    return "400";
  }
}

void Failed(const MenuContext& ctx, const LogLine& line) {
  ctx.sink->Panel(line.text());
  ctx.sink->Failure(line.text());
  if (ctx.IsUpdate()) ctx.sink->Report(line);
}

}  // namespace

namespace {

bool BuildSyslinuxMenuOnce(const MenuContext& ctx, const MenuSources& sources) {
  MenuSink& sink = *ctx.sink;
  sink.Panel(Msg("rsbuildingmenu"));
  if (ctx.IsUpdate()) {
    sink.Report(LogLine(MsgWords("rsupdmenustart")));
    sink.Log("start update menu syslinux --> USB --> Update men\xc3\xb9");
  } else {
    sink.Log("Building menu syslinux");
  }

  Inventory inventory;
  std::array<bool, 5> present{};
  bool ok = true;
  try {
    if (ctx.IsImage()) {
      present = ImagePresence(sources);
    } else {
      std::string error;
      if (!ReadDriveInventory(ctx.drive_root, inventory, error)) {
        Failed(ctx, LogLine("The drive's inventory cannot be read, the menus stay as they are: %s", {error}));
        return false;
      }
      present = DrivePresence(ctx, inventory);
    }
    if (ctx.IsCreation()) sink.Log("Read ISO list to prepare menu");
    if (ExtraInSettings(ctx)) present[4] = true;
    if (ctx.IsUpdate()) sink.Log("softwares read");
  } catch (const IniError& e) {
    Failed(ctx, LogLine("Menu categories not read: %s", {e.what()}));
    RemoveFile(ProgramPath("CFG/VociMenu.ini"));
    return false;
  }

  const std::string timeout = TimeoutText(ctx);
  SyslinuxFile f(ctx.main_file);
  WriteStandardHeader(f, ctx);
  f.Line("#boot da disco fisso ");
  f.Line("label 0");
  f.Line("menu label  Boot from ^HD (default)");
  f.Line("    kernel /chain.c32");
  // The firmware numbers the disk it started from hd0: from a drive the machine's own disk is hd1,
  // while a disc is no hard disk at all.
  f.Line(ctx.IsImage() ? "    APPEND hd0 0" : "    APPEND hd1 0");
  // The header's "default" names the menu module, not an entry: without an
  // entry marked as the default the menu shows no countdown and never starts
  // anything. With the time-out on, the hard disk starts when it runs out.
  if (timeout != "0") f.Line("    MENU DEFAULT");
  f.Line("timeout " + timeout);
  f.Line("#");
  f.Line("label Menu tools");
  f.Line("Menu label Menu ^Tools");
  f.Line("MENU INDENT 1");
  f.Line("    kernel /vesamenu.c32");
  f.Line("    APPEND /VELNO/tools.cfg");
  WriteHelpBlock(f, "Test RAM, Test Disk, Test Hardware, Recovery and more...");
  f.Line("#");
  // The sub-menus are written while the main file is open; a main file that
  // already failed ends the run's writing.
  if (f.ok()) ok = BuildToolsMenu(ctx) && ok;
  for (size_t i = 0; i < kCategories.size() && f.ok(); ++i) {
    if (!present[i]) continue;
    const CategoryRow& row = kCategories[i];
    f.Line(row.label);
    f.Line(row.menu_label);
    f.Line("MENU INDENT 1");
    f.Line("    kernel /vesamenu.c32");
    f.Line(std::string("    APPEND /VELNO/") + row.file);
    const bool windows_update = i == 3 && ctx.IsUpdate();
    WriteHelpBlock(f, windows_update ? "Windows Installer or Windows PE" : row.help);
    f.Line("#");
    if (!f.ok()) break;
    try {
      ok = BuildCategoryMenu(ctx, sources, inventory, row.name, row.catalogue) && ok;
    } catch (const IniError& e) {
      Failed(ctx, LogLine("Menu %s: %s", {row.name, e.what()}));
      ok = false;
    }
  }
  WriteRebootBlock(f);
  WriteClosingLine(f);
  if (!f.Close()) {
    ReportMenuFileError(ctx, f);
    ok = false;
  }
  sink.Log(ctx.IsUpdate() ? "Menu updated" : "Menu Completed");
  RemoveFile(ProgramPath("CFG/VociMenu.ini"));

  if (ctx.IsUpdate()) sink.Report(LogLine(MsgWords("rsupdmenuend")));
  if (!ok) return false;
  sink.Panel(Msg("rsmenubuilt"));
  if (ctx.IsUpdate())
    sink.Report(LogLine(MsgWords("rsmenubuilt")));
  else
    sink.Log("Menu syslinux built");
  return true;
}

}  // namespace

bool BuildSyslinuxMenu(const MenuContext& ctx, const MenuSources& sources) {
  FailureKeepingSink keeping(*ctx.sink);
  MenuContext kept = ctx;
  kept.sink = &keeping;
  if (BuildSyslinuxMenuOnce(kept, sources)) return true;
  // Panel 1 ends on what went wrong, not on the progress text of a later file.
  if (!keeping.FirstFailure().empty()) ctx.sink->Panel(keeping.FirstFailure());
  return false;
}

}  // namespace velno
