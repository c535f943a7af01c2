#include "bootmenus/category_menu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "bootmenus/grub_files.h"
#include "bootmenus/splits.h"
#include "bootmenus/syslinux_blocks.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/link_walk.h"
#include "core/target_path.h"

namespace velno {

namespace fs = std::filesystem;

std::string CategoryFileKey(const std::string& category) {
  std::string key = category;
  if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z') key[0] = static_cast<char>(key[0] - 'A' + 'a');
  return key;
}

bool GetsWindowsBlock(const Software& item) {
  return item.GetCatalogueFile() == kMenuWindowsCatalogue && ContainsNoCase(item.GetDerivata(), "DER_kestrun") &&
         !ContainsNoCase(item.GetID(), "s-win-PE2-0100-0");
}

namespace {

// A menu file the user named, read by the link rule for reading: a link on
// the way is followed only to a file its owner may read himself, and the
// bytes come from the very file the walk reached. Nothing (and no reason)
// when no regular file is there; nothing with *why when the rule refuses a
// link or the file cannot be read.
std::optional<std::string> ReadMenuFile(const std::string& path, std::string* why) {
  const LinkWalk walk = WalkPath(path, WalkFor::kFile);
  if (!walk.Refusal().empty()) {
    *why = walk.Refusal();
    return std::nullopt;
  }
  if (!walk.Found() || !S_ISREG(walk.St().st_mode)) return std::nullopt;
  const int fd = walk.Open(O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

struct Writer {
  const MenuContext& ctx;
  const MenuSources& sources;
  const std::string& category;
  const std::string& catalogue_file;
  std::string key;
  SyslinuxFile& f;

  void Log(const std::string& line) const { ctx.sink->Log(line); }

  // A menu file of the user's that is left out, with why: in the report, as
  // the user named it, and in the daily log.
  void Skipped(const std::string& path, const std::string& why) const {
    ctx.sink->Report(LogLine("Menu file skipped: %s (%s)", {path, why}));
    Log("Menu file skipped: " + path + " (" + why + ")");
  }

  // The user's own Extra entries from CFG/extra.ini.
  void ExtraEntries() {
    const std::string path = ProgramPath("CFG/extra.ini");
    std::error_code ec;
    if (!ctx.extra && !fs::exists(path, ec)) return;
    std::optional<IniFile> read;
    const IniFile& ini = ctx.extra ? *ctx.extra : read.emplace(path);
    if (ini.SectionExists("Item_Menu_0")) Log("Insert extra item menu");
    for (int n = 0; ini.SectionExists("Item_Menu_" + std::to_string(n)); ++n) {
      const std::string section = "Item_Menu_" + std::to_string(n);
      const std::string name = ini.ReadString(section, "item_name");
      f.Line("#boot di " + name);
      f.Line("label Boot from " + name);
      f.Line("menu label Boot from ^" + name);
      f.Line("MENU INDENT 1");
      f.Line("    kernel " + ini.ReadString(section, "item_kernel"));
      for (const std::string& piece : SplitMenuValue(OneLine(ini.ReadString(section, "item_append")), ';'))
        f.Line("    " + piece);
      f.Line("#");
    }
    MenuFileEntries(ini, "menu_isolinux", "Insert extra menu isolinux", false);
    MenuFileEntries(ini, "menu_grub4dos", "Insert menu grub4dos", true);
  }

  // Entries that open the user's own menu files, copied into ExtraMenu/. Each
  // is read by the link rule for reading (ReadMenuFile): one that is missing
  // or no regular file is left out, one the rule refuses as well, with a
  // report and log line that names it.
  void MenuFileEntries(const IniFile& ini, const char* key_name, const char* log_line, bool grub4dos) {
    if (!ini.ValueExists("Extra", key_name)) return;
    Log(log_line);
    MakeDirsBeneath(ctx.target_root, "ExtraMenu");
    for (const std::string& path : SplitMenuValue(OneLine(ini.ReadString("Extra", key_name)))) {
      std::string why;
      const std::optional<std::string> bytes = ReadMenuFile(path, &why);
      if (!bytes) {
        if (!why.empty()) Skipped(path, why);
        continue;
      }
      const fs::path p(path);
      const std::string file = p.filename().string();
      const std::string name = p.stem().string();
      f.Line("#boot di " + name);
      f.Line("label Boot from " + name);
      f.Line("menu label Boot from ^" + name);
      f.Line("MENU INDENT 1");
      if (grub4dos) {
        // vesamenu.c32 cannot read a GRUB4DOS menu: the loader opens it.
        f.Line("    KERNEL /boot/grub/grub.exe");
        f.Line("    APPEND --config-file=/ExtraMenu/" + file);
      } else {
        f.Line("    kernel /vesamenu.c32");
        f.Line("    APPEND /ExtraMenu/" + file);
      }
      f.Line("#");
      // The copy is written beneath the menu target, no link followed on the way.
      if (const FileWriteResult r = TryWriteFileBeneath(ctx.target_root, "ExtraMenu/" + file, *bytes, false); !r.ok())
        Log("Menu file not copied: " + path + " (" + r.message + ")");
    }
  }

  // The items of the drive's inventory, as copies of the catalogue items
  // carrying the inventory's menu value.
  SoftwareList InventoryItems(const Inventory& inventory) {
    SoftwareList items;
    if (!inventory.present) return items;
    for (size_t i = 0; i < inventory.entries.size(); ++i) {
      const InventoryEntry& e = inventory.entries[i];
      Log("--> " + std::to_string(i) + " <--");
      if (!e.id.empty()) Log("--> " + e.id);
      auto rules = std::make_shared<RuleList>();
      const std::string value = e.FirstNonEmpty("PathMenuUSB");
      if (!value.empty()) rules->push_back(std::make_shared<Rule>("PathMenuUSB", value));
      // An Extra item whose kind is "extra" names its list twice (by kind and
      // by catalogue file): it still gets one entry.
      std::vector<const SoftwareList*> taken_from;
      auto take = [&](const SoftwareList* list) {
        SoftwarePtr found = MenuSources::FindById(list, e.id);
        if (!found || std::find(taken_from.begin(), taken_from.end(), list) != taken_from.end()) return;
        taken_from.push_back(list);
        SoftwarePtr copy = CloneSoftware(*found);
        copy->SetDerivata(e.der);
        copy->SetRegole(rules);
        items.push_back(copy);
      };
      for (const auto& [name, text] : e.children) {
        if (name == "tipo" && LowerAscii(text) == key) take(sources.ex);
        else if (name == "nameXML" && text == catalogue_file) take(sources.ListOfCatalogue(catalogue_file));
      }
    }
    return items;
  }

  // An Extra item whose image the job copies whole into Extra/ (a derived
  // item is extracted instead).
  static bool IsExtraImageItem(const Software& item) {
    return item.GetCatalogueFile() == "ZAM_EXT.xml" && !item.GetDerived();
  }

  // The item's extraction folder in an image: the first part of a derived
  // item's DirEstrazione, nothing for other items.
  static std::string ImageFolder(const Software& item) {
    if (!item.GetDerived()) return {};
    const std::string& dir = item.GetDirEstrazione();
    if (dir.find('|') == std::string::npos) return dir;
    const auto parts = SplitMenuValue(dir);
    return parts.empty() ? std::string() : parts[0];
  }

  // The menu values of one item, in rule order.
  std::vector<std::string> Values(const Software& item, bool& automenu_taken) {
    const RuleList* rules = item.GetRegole().get();
    if (ctx.IsImage() && item.GetDerived()) {
      rules = nullptr;
      if (sources.der)
        for (const auto& d : *sources.der)
          if (d && d->GetName() == item.GetDerivata()) rules = d->GetRegole().get();
      if (!rules) {
        Log("No derived entry " + item.GetDerivata() + " for " + item.GetName());
        return {};
      }
    }
    std::vector<std::string> values;
    for (const auto& rule : *rules) {
      if (!rule || rule->GetName() != ctx.menu_rule) continue;
      const std::string& v = rule->GetValue();
      if (ctx.IsUpdate()) Log("PathMenuUSB trovato " + item.GetName());
      if (ctx.IsDrive() && ContainsNoCase(v, "Automenu USB folder")) {
        if (automenu_taken) continue;
        automenu_taken = true;
      }
      values.push_back(v);
    }
    return values;
  }

  bool NormalEntry(const Software& item, const std::string& value) {
    std::vector<std::string> p = SplitNormalEntry(OneLine(value));
    if (p.size() < 2) {
      Log("Menu value of " + item.GetName() + " with fewer than 2 parts skipped: " + OneLine(value));
      return false;
    }
    std::string label = p[0];
    if (ctx.IsImage()) label = MenuReplaceNoCase(label, "name_software", item.GetName());
    f.Line("#boot di " + label);
    f.Line((ctx.IsUpdate() ? "label Boot " : "label Boot from ") + label);
    f.Line("menu label Boot from ^" + label);
    f.Line("MENU INDENT 1");
    if (p.size() >= 3 && ctx.IsImage() && IsExtraImageItem(item)) {
      // The image lies in the image's Extra/ under its target name, whichever
      // category file (Extra, or the one its kind names) lists the entry.
      const std::string iso = ExtraImageTargetName(fs::path(item.GetIsoFile()).filename().string());
      p[2] = MenuReplaceNoCase(p[2], "name_iso", iso);
    }
    if (ctx.IsImage()) {
      // The kernel, initrd and APPEND parts all name the item's folder in the
      // image: a placeholder left in any of them points at nothing.
      for (size_t i = 1; i < p.size() && i <= 3; ++i) {
        p[i] = MenuReplaceNoCase(p[i], "DirEstrazione", ImageFolder(item));
        p[i] = MenuReplaceNoCase(p[i], "NomeSoftware", item.GetNomeSoftware());
      }
    }
    f.Line("    " + p[1]);
    if (p.size() == 3) {
      f.Line("    APPEND " + p[2]);
    } else if (p.size() == 4) {
      f.Line("    " + p[2]);
      f.Line("    APPEND " + p[3]);
    }
    WriteHelpBlock(f, item.GetTextHelp());
    return true;
  }

  void WindowsBack() {
    f.Line("#boot torna indietro");
    f.Line("label <==Back");
    f.Line("kernel /vesamenu.c32");
    f.Line("append /VELNO/windows.cfg");
    f.Line("#");
  }

  bool WindowsBlock(const Software& item, const std::string& value) {
    const std::vector<std::string> p = SplitMenuValue(OneLine(value));
    if (p.size() < 2) {
      Log("Windows menu value of " + item.GetName() + " with fewer than 2 parts skipped: " + OneLine(value));
      return false;
    }
    const std::string& name = item.GetName();
    const std::string& k = p[0];
    std::string a = p[1];
    if (ctx.IsImage()) {
      a = MenuReplaceNoCase(a, "DirEstrazione", ImageFolder(item));
      a = MenuReplaceNoCase(a, "NomeSoftware", item.GetNomeSoftware());
    }
    const std::string caret = ctx.IsUpdate() ? "" : "^";
    f.Line("MENU BEGIN " + name);
    f.Line("MENU TITLE . " + name);
    f.Line("#");
    WindowsBack();
    f.Line("LABEL -");
    f.Line("MENU LABEL Alternative boot methods:");
    f.Line("MENU INDENT 1");
    f.Line("MENU DISABLE");
    f.Line("#");
    f.Line("#boot di " + name + " (memdisk)");
    f.Line("label Boot from " + name + " (memdisk)");
    f.Line("menu label Boot from ^" + name + " (memdisk)");
    f.Line("MENU INDENT 1");
    f.Line("     kernel /memdisk");
    f.Line("     INITRD /boot/" + item.GetNomeSoftware() + ".iso");
    f.Line("     APPEND iso");
    WriteHelpBlock(f, item.GetTextHelp());
    f.Line("#");
    f.Line("#");
    f.Line("#boot di " + name + " (Default)");
    f.Line("label Boot from " + name + " (Default)");
    f.Line("menu label Boot from " + caret + name + " (Default)");
    f.Line("MENU INDENT 1");
    f.Line("    " + k);
    f.Line("    APPEND " + a);
    WriteHelpBlock(f, item.GetTextHelp());
    f.Line("#");
    f.Line("#boot di " + name + " (GRUB 0.44)");
    f.Line("label Boot from " + name + " (GRUB 0.44)");
    f.Line("menu label Boot from " + caret + name + " (GRUB 0.44)");
    f.Line("MENU INDENT 1");
    f.Line("    " + MenuReplaceNoCase(k, "/boot/grub", "/boot/grub044"));
    f.Line("    APPEND " + a);
    WriteHelpBlock(f, item.GetTextHelp());
    f.Line("#");
    WindowsBack();
    f.Line("MENU END");
    return true;
  }

  void Items(const Inventory& inventory) {
    Log("Load software from software.xml to write in list");
    SoftwareList items;
    if (ctx.IsImage()) {
      if (sources.install) items = *sources.install;
    } else {
      items = InventoryItems(inventory);
    }
    Log("Write from list to menu files 1  ");
    bool automenu_taken = false;
    for (const auto& item : items) {
      if (!item) continue;
      const bool member = item->GetCatalogueFile() == catalogue_file ||
                          (item->GetHasTipo() && LowerAscii(item->GetTipo()) == key);
      if (!member) continue;
      Log(ctx.IsUpdate() ? "Prepare lines for " + item->GetName()
                         : "Insert ISO " + item->GetName() + " to specific menu");
      for (const std::string& value : Values(*item, automenu_taken)) {
        if (value.empty()) continue;
        const bool written = GetsWindowsBlock(*item) ? WindowsBlock(*item, value) : NormalEntry(*item, value);
        if (!written) continue;
        f.Line("#");
        Log("line insert " + item->GetName());
      }
    }
  }
};

}  // namespace

bool BuildCategoryMenu(const MenuContext& ctx, const MenuSources& sources, const Inventory& inventory,
                       const std::string& category, const std::string& catalogue_file) {
  const std::string key = CategoryFileKey(category);
  ctx.sink->Log("....................");
  ctx.sink->Log((ctx.IsUpdate() ? "Create menu (USB --> Update menu) --> " : "Create menu (--> menu) --> ") +
                category);
  ctx.sink->Log("....................");
  std::error_code ec;
  fs::create_directories(ctx.menu_folder, ec);
  SyslinuxFile f(ctx.menu_folder + key + ".cfg");
  Writer w{ctx, sources, category, catalogue_file, key, f};
  WriteStandardHeader(f, ctx);
  f.Line("label -");
  f.Line("MENU LABEL " + category + ":");
  f.Line("MENU DISABLE");
  WriteBackBlock(f, ctx);
  f.Line("#");
  if (f.ok()) {
    try {
      if (category == "Extra") w.ExtraEntries();
    } catch (const IniError& e) {
      ctx.sink->Log(std::string("Extra entries not read: ") + e.what());
    }
    w.Items(inventory);
  }
  WriteBackBlock(f, ctx);
  WriteRebootBlock(f);
  WriteClosingLine(f);
  const bool ok = f.Close();
  ctx.sink->Log(ctx.IsUpdate() ? "Close menu " + key : "Menu " + key + " created");
  if (!ok) ReportMenuFileError(ctx, f);
  return ok;
}

}  // namespace velno
