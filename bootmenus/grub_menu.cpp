#include "bootmenus/grub_menu.h"

#include <array>

#include "bootmenus/grub_lines.h"
#include "bootmenus/grub_template.h"
#include "bootmenus/inventory.h"
#include "core/archive7z.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/keys.h"
#include "core/messages.h"
#include "core/target_path.h"
#include "core/webaddr.h"

namespace velno {
namespace {

constexpr const char* kTemplateRel = kGrubTemplateRel;
constexpr const char* kMainRel = "boot/grub/grub.cfg";

enum Category { kAv = 0, kUt, kLnx, kWin, kEx, kCategoryCount };

struct CategoryInfo {
  const char* name;       // entry title and message word
  const char* message;    // "Loading <message> menu..."
  const char* key;        // file key, in the "Found" log lines
};

constexpr std::array<CategoryInfo, kCategoryCount> kCategories = {{
    {"Antivirus", "Antivirus", "antivirus"},
    {"Utility", "Utilities", "utility"},
    {"Linux", "Linux", "linux"},
    {"Windows", "Windows", "windows"},
    {"Extra", "Extra", "extra"},
}};

using CategoryLists = std::array<SoftwareList, kCategoryCount>;

int CategoryOfFile(const std::string& file) {
  if (file == "ZAM_AVR.xml") return kAv;
  if (file == "ZAM_UTI.xml") return kUt;
  if (file == "ZAM_LNX.xml") return kLnx;
  if (file == kMenuWindowsCatalogue) return kWin;
  if (file == "ZAM_EXT.xml") return kEx;
  return -1;
}

// Image creation: the install list's own items, by their catalogue file alone.
void FillFromInstallList(const MenuSources& sources, CategoryLists& lists) {
  if (!sources.install) return;
  for (const auto& item : *sources.install) {
    if (!item) continue;
    int c = CategoryOfFile(item->GetCatalogueFile());
    if (c >= 0) lists[c].push_back(item);
  }
}

// Drive contexts: copies of the catalogue items the inventory lists, each with
// the inventory's menu rules in place of its own.
void FillFromInventory(const Inventory& inventory, const MenuSources& sources, CategoryLists& lists) {
  for (const auto& entry : inventory.entries) {
    const std::string file = entry.Text("nameXML");
    int category = CategoryOfFile(file);
    SoftwarePtr found;
    if (category == kEx) {
      const std::string tipo = entry.Text("tipo");
      if (!tipo.empty()) {
        if (tipo == "Antivirus") category = kAv;
        else if (tipo == "Utility") category = kUt;
        else if (tipo == "Linux") category = kLnx;
        else continue;  // an Extra kind without a GRUB2 category
      }
      found = MenuSources::FindById(sources.ex, entry.id);
      if (!found && category != kEx) {
        static const char* const kFiles[] = {"ZAM_AVR.xml", "ZAM_UTI.xml", "ZAM_LNX.xml"};
        found = MenuSources::FindById(sources.ListOfCatalogue(kFiles[category]), entry.id);
      }
    } else if (category >= 0) {
      found = MenuSources::FindById(sources.ListOfCatalogue(file), entry.id);
    }
    if (!found) continue;
    SoftwarePtr copy = CloneSoftware(*found);
    auto rules = std::make_shared<RuleList>();
    for (const auto& [name, text] : entry.children) {
      if (name == "PathMenuEFI" || name == "CreaMenuGRUB2" || name == "CreaMenuGRUB2Legacy")
        rules->push_back(std::make_shared<Rule>(name, text));
    }
    copy->SetRegole(rules);
    lists[category].push_back(copy);
  }
}

// The shipped template and the built-in one greet with the same site address
// as the syslinux menus: the setting.
GrubTemplate LoadTemplate(const MenuContext& ctx, const GrubMenuOptions& options) {
  const std::string site = options.site.empty() ? WebAddress(WebKind::Site) : options.site;
  std::string text;
  if (FileExistsBeneath(ctx.target_root, kTemplateRel) && ReadFileBeneath(ctx.target_root, kTemplateRel, &text)) {
    if (auto lines = DecipherGrubTemplate(text, GrubTemplateKey()))
      return SplitGrubTemplate(FillGrubTemplateSite(std::move(*lines), site));
    ctx.sink->Log("GRUB2 menu template " + ctx.target_root + kTemplateRel +
                  " does not decipher: the built-in template is used");
  }
  return BuiltInGrubTemplate(site);
}

void AddCategoryEntry(GrubLines& out, int c) {
  const CategoryInfo& info = kCategories[c];
  out.push_back(std::string("menuentry \" ") + info.name + "\" {");
  out.push_back(std::string("    echo \"Loading ") + info.message + " menu...\"");
  out.push_back(std::string("    configfile /") + kGrubCategoryFiles[c]);
  out.push_back("}");
  out.push_back("#");
}

// A category's own file beside a shared item menu file that this build
// gave back to one category (the items of the other are gone): no menu
// opens it any more, so it goes.
void RemoveUnusedCategoryVariants(const MenuContext& ctx, const GrubMenuFilesWritten& written) {
  for (const auto& [rel, file] : written) {
    if (rel != file.named) continue;
    for (const char* category_file : kGrubCategoryFiles) {
      const std::string variant = GrubCategoryVariant(rel, category_file);
      if (written.count(variant) || !FileExistsBeneath(ctx.target_root, variant)) continue;
      ctx.sink->Log("GRUB2 menu file no longer used removed: " + variant);
      RemoveFileBeneath(ctx.target_root, variant);
    }
  }
}

}  // namespace

namespace {

bool BuildGrubEfiMenuOnce(const MenuContext& ctx, const MenuSources& sources, const GrubMenuOptions& options) {
  MenuSink& sink = *ctx.sink;
  const bool update = ctx.IsUpdate();
  sink.Panel(Msg("rsbuildingefimenu"));
  if (update) {
    sink.Report(LogLine(MsgWords("rsupdmenustartefi")));
    sink.Log("....................");
    sink.Log(" Create menu EFI --> Update menu ");
    sink.Log("....................");
  } else {
    sink.Log("Building menu UEFI");
  }

  CategoryLists lists;
  bool ok = true;
  if (ctx.IsImage()) {
    FillFromInstallList(sources, lists);
  } else {
    Inventory inventory;
    std::string error;
    if (!ReadDriveInventory(ctx.drive_root, inventory, error)) {
      const LogLine why("Drive inventory not readable: %s", {error});
      sink.Panel(why.text());
      sink.Failure(why.text());
      if (update) sink.Report(why);
      return false;
    }
    FillFromInventory(inventory, sources, lists);
  }

  if (update) {
    const std::string archive = options.tools_archive.empty() ? ProgramPath("VELNO_1") : options.tools_archive;
    // A failed extraction only means that the built-in template is used.
    ArchiveSink archive_sink;
    archive_sink.report = [&sink](const LogLine& line) { sink.Report(line); };
    archive_sink.panel = [&sink](const std::string& text, int) { sink.Panel(text); };
    ExtractArchive("e", archive, kTemplateRel, ctx.drive_root + "efi/boot", false, &archive_sink);
  }
  GrubTemplate tmpl = LoadTemplate(ctx, options);
  if (update) sink.Report(LogLine(MsgWords("rsupdmenuendefi")));

  if (WriteGrubFile(ctx, kMainRel, tmpl.head, false)) {
    GrubLines entries;
    // One set for the whole build: an item menu file that items of two
    // categories name keeps the sections of both.
    GrubMenuFilesWritten written;
    for (int c : {kAv, kUt, kLnx, kWin, kEx}) {
      const SoftwareList& list = lists[c];
      if (c == kWin) {
        for (const auto& item : list) {
          if (!item) continue;
          const bool windows = PassesGrubWindowsTest(*item);
          if (!update) {
            if (!windows) continue;
            AddCategoryEntry(entries, c);
            ok &= BuildGrubCategoryMenu(ctx, sources, kGrubCategoryFiles[c], list, written);
            break;
          }
          if (windows && HasGrubMenu(ctx, sources, *item)) {
            sink.Log("Found " + std::to_string(list.size()) + " Windows");
            AddCategoryEntry(entries, c);
            ok &= BuildGrubCategoryMenu(ctx, sources, kGrubCategoryFiles[c], list, written);
            break;
          }
          if (!windows && HasGrubLegacyMenu(ctx, sources, *item)) {
            ok &= BuildGrubCategoryMenu(ctx, sources, kGrubCategoryFiles[c], list, written);
            break;
          }
        }
      } else {
        for (const auto& item : list) {
          if (!item || !HasGrubMenu(ctx, sources, *item)) continue;
          if (update) sink.Log("Found " + std::to_string(list.size()) + " " + kCategories[c].key);
          AddCategoryEntry(entries, c);
          ok &= BuildGrubCategoryMenu(ctx, sources, kGrubCategoryFiles[c], list, written);
          break;
        }
      }
      if (update && list.empty()) {
        const std::string key = kCategories[c].key;
        sink.Log("Found 0 " + key + ", if exist I delete " + key + ".cfg");
        RemoveFileBeneath(ctx.drive_root, kGrubCategoryFiles[c]);
      }
    }
    RemoveUnusedCategoryVariants(ctx, written);
    entries.insert(entries.end(), tmpl.tail.begin(), tmpl.tail.end());
    if (WriteGrubFile(ctx, kMainRel, entries, true)) {
      if (update || FileExistsBeneath(ctx.target_root, kTemplateRel)) RemoveFileBeneath(ctx.target_root, kTemplateRel);
    } else {
      ok = false;
    }
  } else {
    ok = false;
  }

  // A menu file that could not be written keeps its error in view.
  if (!ok) return false;
  if (!update) sink.Log("Menu EFI built");
  sink.Panel(Msg("rsmenuefibuilt"));
  if (update) sink.Report(LogLine(MsgWords("rsmenuefibuilt")));
  return true;
}

}  // namespace

bool BuildGrubEfiMenu(const MenuContext& ctx, const MenuSources& sources, const GrubMenuOptions& options) {
  FailureKeepingSink keeping(*ctx.sink);
  MenuContext kept = ctx;
  kept.sink = &keeping;
  if (BuildGrubEfiMenuOnce(kept, sources, options)) return true;
  // Panel 1 ends on what went wrong, not on the progress text of a later file.
  if (!keeping.FirstFailure().empty()) ctx.sink->Panel(keeping.FirstFailure());
  return false;
}

}  // namespace velno
