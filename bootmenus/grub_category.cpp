#include <optional>

#include "bootmenus/grub_lines.h"
#include "bootmenus/grub_menu.h"
#include "bootmenus/grub_text.h"
#include "bootmenus/splits.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/target_path.h"

namespace velno {

std::string GrubTitleLine(const std::string& title) {
  return "menuentry \"  " + GrubEscapeInQuotes(title) + "\" {";
}

void AddGrubBackEntry(GrubLines& out, const std::string& file) {
  out.push_back("menuentry \"<== back\" {");
  out.push_back("\t\tconfigfile " + GrubPath("/" + file));
  out.push_back("}");
}

// The file's text. A control byte other than a tab that a line took from a
// rule or a template becomes a blank: GRUB reads none of them as text.
std::string JoinGrubLines(const GrubLines& lines) {
  std::string text;
  for (const auto& l : lines) {
    for (char c : l) text += (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f ? ' ' : c;
    text += "\n";
  }
  return text;
}

bool WriteGrubFile(const MenuContext& ctx, const std::string& rel, const GrubLines& lines, bool append) {
  const std::string parent = rel.find('/') == std::string::npos ? std::string() : rel.substr(0, rel.rfind('/'));
  if (!parent.empty()) MakeDirsBeneath(ctx.target_root, parent);
  FileWriteResult r = TryWriteFileBeneath(ctx.target_root, rel, JoinGrubLines(lines), append);
  if (r.ok()) return true;
  if (auto text = GuardedMsgOrNone("rsfileerror", "%s %s", {r.error_class, r.message})) {
    ctx.sink->Panel(*text);
  }
  const LogLine line("File handling error occurred. Details: %s/%s (%s)",
                     {r.error_class, r.message, RootWithSlash(ctx.target_root) + rel});
  ctx.sink->Failure(line.text());
  if (ctx.IsUpdate()) ctx.sink->Report(line);
  return false;
}

namespace {

constexpr const char* kPathMenuEfi = "PathMenuEFI";
constexpr const char* kCreaMenu = "CreaMenuGRUB2";
constexpr const char* kCreaMenuLegacy = "CreaMenuGRUB2Legacy";

// The derived entry of an item: the first entry of the derived list whose Name
// equals the item's Derivata.
SoftwarePtr DerivedEntry(const MenuSources& sources, const Software& item) {
  if (!sources.der || item.GetDerivata().empty()) return nullptr;
  for (const auto& d : *sources.der)
    if (d && d->GetName() == item.GetDerivata()) return d;
  return nullptr;
}

bool DerivedInImage(const MenuContext& ctx, const Software& item) { return ctx.IsImage() && item.GetDerived(); }

// The text "DirEstrazione" stands for at creation: the item's folder for a
// derived item in image creation, else nothing.
std::string ExtractionFolder(const MenuContext& ctx, const Software& item) {
  return DerivedInImage(ctx, item) ? item.GetDirEstrazione() : std::string();
}

std::string FillFolder(const MenuContext& ctx, const std::string& text, const std::string& folder) {
  return ctx.IsCreation() ? MenuReplaceNoCase(text, "DirEstrazione", folder) : text;
}

std::string FillName(const MenuContext& ctx, const std::string& text, const std::string& name) {
  return ctx.IsCreation() ? MenuReplaceNoCase(text, "name_software", name) : text;
}

// An Extra image copied whole lies in Extra/ under the name the job gave it.
// A drive's inventory holds its lines with that name already; an image
// build takes the catalogue's rules, whose "name_iso" is filled here, in
// every piece (the item menu file's path too, so that two such items never
// share "Extra/name_iso.cfg").
std::string FillImage(const MenuContext& ctx, const Software& item, const std::string& text) {
  if (!ctx.IsImage() || item.GetDerived() || item.GetCatalogueFile() != "ZAM_EXT.xml") return text;
  std::string file = item.GetIsoFile();
  const size_t slash = file.find_last_of("/\\");
  if (slash != std::string::npos) file.erase(0, slash + 1);
  return ResolveExtraImageName(text, ExtraImageTargetName(file));
}

// The item's rules as the item menu file's writers take them: with the
// image's name filled in where FillImage does it.
RuleList WithImageName(const MenuContext& ctx, const Software& item, const RuleList& rules) {
  RuleList out;
  for (const auto& r : rules) {
    if (!r) continue;
    const std::string value = FillImage(ctx, item, r->GetValue());
    out.push_back(value == r->GetValue() ? r : std::make_shared<Rule>(r->GetName(), value));
  }
  return out;
}

// A menu rule's path as GRUB opens it: from the root of the drive, with
// slashes ("live\one\grub.cfg" and "live/one/grub.cfg" give
// "/live/one/grub.cfg"); GRUB takes neither a relative name nor a backslash.
std::string GrubRootPath(const std::string& value) {
  std::string p = ReplaceAll(value, "\\", "/");
  while (p.find("//") != std::string::npos) p = ReplaceAll(p, "//", "/");
  return p.empty() || p[0] != '/' ? "/" + p : p;
}

// Target root joined with a rule value: backslashes made slashes, then pairs
// of slashes made one (one pass from the left).
std::string FormedPath(const std::string& root, const std::string& value) {
  return ReplaceAll(ReplaceAll(root + value, "\\", "/"), "//", "/");
}

bool PathExistsBelow(const std::string& root, const std::string& value) {
  TargetPath p = ResolveTargetPath(root, value, PathUse::Read);
  return p.ok && ExistsBeneath(RootWithSlash(root), p.rel);
}

// In drive creation into the temporary tree, items already on the drive are
// not extracted again: their menu files exist only on the drive.
bool MenuPathExists(const MenuContext& ctx, const std::string& value) {
  if (PathExistsBelow(ctx.target_root, value)) return true;
  return ctx.kind == MenuContextKind::DriveCreation && !ctx.drive_root.empty() &&
         ctx.drive_root != ctx.target_root && PathExistsBelow(ctx.drive_root, value);
}

void AddRules(RuleList& out, const RuleList& from, std::initializer_list<const char*> names) {
  for (const auto& r : from) {
    if (!r) continue;
    for (const char* n : names)
      if (r->GetName() == n) {
        out.push_back(r);
        break;
      }
  }
}

// The item menu file a CreaMenuGRUB2(Legacy) rule names: its first piece
// through the path rule; nullopt (logged) when refused or without a title.
// The item menu file a CreaMenuGRUB2 or CreaMenuGRUB2Legacy rule names. In the
// creation contexts its path takes the item's folder for "DirEstrazione" as
// the entry's command lines do: two derived items of one image then get a
// menu file each, in their own folders, as they do on a drive.
std::optional<std::string> ItemMenuFile(const MenuContext& ctx, const Rule& rule,
                                        const std::vector<std::string>& pieces, const std::string& folder) {
  if (pieces.size() < 2) {
    ctx.sink->Log(rule.GetName() + " without a title skipped: " + rule.GetValue());
    return std::nullopt;
  }
  TargetPath p = ResolveTargetPath(ctx.target_root, FillFolder(ctx, pieces[0], folder), PathUse::Remove);
  if (!p.ok) {
    ctx.sink->Log(rule.GetName() + ": path outside the target refused: " + pieces[0]);
    return std::nullopt;
  }
  return p.rel;
}

void AddItemMenuEntry(GrubLines& out, const std::string& title, const std::string& menu_rel) {
  out.push_back(GrubTitleLine(title));
  out.push_back("    configfile " + GrubPath("/" + menu_rel));
  out.push_back("}");
  out.push_back("#");
}

// The entries of an item menu file's section, one per CreaMenuGRUB2 (or,
// legacy, CreaMenuGRUB2Legacy) rule among `rules`.
GrubLines ItemSectionEntries(const MenuContext& ctx, const std::string& dir_estrazione, const std::string& item_name,
                             const RuleList& rules, bool legacy) {
  GrubLines out;
  for (const auto& r : rules) {
    if (!r || r->GetName() != (legacy ? kCreaMenuLegacy : kCreaMenu)) continue;
    std::vector<std::string> pieces = SplitMenuValue(r->GetValue());
    if (pieces.size() < 2) {
      ctx.sink->Log(r->GetName() + " without a title skipped: " + r->GetValue());
      continue;
    }
    out.push_back(GrubTitleLine(FillName(ctx, pieces[1], item_name)));
    for (size_t i = 2; i < pieces.size(); ++i) out.push_back("    " + FillFolder(ctx, pieces[i], dir_estrazione));
    out.push_back("}");
    out.push_back("#");
  }
  return out;
}

// A UEFI or PC BIOS section of an item menu file: the entries framed by
// entries back to the category file.
void AddItemSection(GrubLines& out, const MenuContext& ctx, const std::string& category_file,
                    const GrubLines& entries, bool legacy) {
  const std::string back = ReplaceAll(category_file, "\\", "/");
  if (legacy) {
    out.insert(out.end(), {"# PC BIOS Legacy Platform", "if [ \"$grub_platform\" = \"pc\" ] ; then", "#"});
  } else {
    out.insert(out.end(), {"# UEFI Platform", "if [ \"$grub_platform\" = \"efi\" ] ; then", "#"});
  }
  AddGrubBackEntry(out, back);
  out.insert(out.end(), entries.begin(), entries.end());
  out.push_back("#");
  AddGrubBackEntry(out, back);
  if (legacy) {
    out.push_back("fi");
    out.push_back(ctx.IsUpdate() ? "# END PC BIOS Legacy platform" : "# END PC BIOS Legacy Platform");
  } else {
    out.push_back("fi");
    out.push_back("# END UEFI platform");
    out.push_back("#");
  }
}

bool WriteItemSection(const MenuContext& ctx, const std::string& menu_file, const std::string& category_file,
                      const std::string& dir_estrazione, const std::string& item_name, const RuleList& rules,
                      bool legacy, bool append) {
  TargetPath p = ResolveTargetPath(ctx.target_root, menu_file, PathUse::Remove);
  if (!p.ok) {
    ctx.sink->Log(std::string(legacy ? kCreaMenuLegacy : kCreaMenu) + ": path outside the target refused: " +
                  menu_file);
    return false;
  }
  GrubLines out;
  AddItemSection(out, ctx, category_file, ItemSectionEntries(ctx, dir_estrazione, item_name, rules, legacy), legacy);
  return WriteGrubFile(ctx, p.rel, out, append);
}

// Adds an item's entries of one platform to the menu file its rules name for
// this category (named: the path below the target root) and writes that file
// anew from all its entries so far. `*opened` is the file the category's
// entry opens.
bool AddToItemMenuFile(const MenuContext& ctx, GrubMenuFilesWritten& written, const std::string& named,
                       const std::string& category_file, const GrubLines& entries, bool legacy,
                       std::string* opened) {
  const std::string rel = GrubCategoryMenuFile(written, named, category_file);
  *opened = rel;
  GrubItemMenuFile& file = written[rel];
  file.named = named;
  file.category_file = category_file;
  (legacy ? file.bios : file.uefi) = true;
  GrubLines& to = legacy ? file.bios_entries : file.uefi_entries;
  to.insert(to.end(), entries.begin(), entries.end());
  GrubLines out;
  if (file.uefi) AddItemSection(out, ctx, category_file, file.uefi_entries, false);
  if (file.bios) AddItemSection(out, ctx, category_file, file.bios_entries, true);
  return WriteGrubFile(ctx, rel, out, false);
}

}  // namespace

std::string GrubCategoryVariant(const std::string& named, const std::string& category_file) {
  // The category's name in its file: "linux" for "boot/grub/linux.cfg".
  std::string key = ReplaceAll(category_file, "\\", "/");
  key.erase(0, key.rfind('/') + 1);
  if (key.size() > 4 && LowerAscii(key.substr(key.size() - 4)) == ".cfg") key.resize(key.size() - 4);
  if (named.size() > 4 && LowerAscii(named.substr(named.size() - 4)) == ".cfg")
    return named.substr(0, named.size() - 4) + "-" + key + named.substr(named.size() - 4);
  return named + "-" + key;
}

std::string GrubCategoryMenuFile(const GrubMenuFilesWritten& written, const std::string& named,
                                 const std::string& category_file) {
  std::string rel = named;
  for (auto it = written.find(rel); it != written.end() && it->second.category_file != category_file;
       it = written.find(rel))
    rel = GrubCategoryVariant(rel, category_file);
  return rel;
}

bool PassesGrubWindowsTest(const Software& item) {
  return ContainsNoCase(item.GetDerivata(), "Windows_installer_DER") ||
         ContainsNoCase(item.GetDerivata(), "WindowsPE_2_DER") || ContainsNoCase(item.GetID(), "s-win-PE2-01") ||
         ContainsNoCase(item.GetID(), "s-win-Ins-11");
}

bool HasGrubMenu(const MenuContext& ctx, const MenuSources& sources, const Software& item) {
  bool result = false;
  for (const auto& r : *item.GetRegole()) {
    if (!r) continue;
    const std::string& name = r->GetName();
    if (name == kPathMenuEfi) {
      ctx.sink->Log("31020 " + FormedPath(ctx.target_root, r->GetValue()));
      // A value of two or more pieces spells out its entry: it always counts.
      if (SplitMenuValue(r->GetValue()).size() >= 2 || MenuPathExists(ctx, r->GetValue()))
        result = true;
    } else if (name == kCreaMenu || name == kCreaMenuLegacy) {
      result = true;
    }
  }
  if (result || !DerivedInImage(ctx, item) || !sources.der) return result;
  for (const auto& d : *sources.der) {
    if (!d || d->GetName() != item.GetDerivata()) continue;
    for (const auto& r : *d->GetRegole()) {
      if (!r) continue;
      if (r->GetName() == kPathMenuEfi) {
        std::string value = MenuReplaceNoCase(r->GetValue(), "DirEstrazione", item.GetDirEstrazione());
        if (SplitMenuValue(value).size() >= 2 || PathExistsBelow(ctx.target_root, value)) return true;
      } else if (r->GetName() == kCreaMenu || r->GetName() == kCreaMenuLegacy) {
        return true;
      }
    }
  }
  return false;
}

bool HasGrubLegacyMenu(const MenuContext& ctx, const MenuSources& sources, const Software& item) {
  bool result = false;
  for (const auto& r : *item.GetRegole()) {
    if (r && r->GetName() == kCreaMenuLegacy) {
      ctx.sink->Log(FormedPath(ctx.target_root, r->GetValue()));
      result = true;
    }
  }
  if (result || !DerivedInImage(ctx, item)) return result;
  SoftwarePtr d = DerivedEntry(sources, item);
  if (!d) return false;
  for (const auto& r : *d->GetRegole())
    if (r && r->GetName() == kCreaMenuLegacy) return true;
  return false;
}

bool WriteGrubUefiEntries(const MenuContext& ctx, const std::string& menu_file, const std::string& category_file,
                          const std::string& dir_estrazione, const std::string& item_name, const RuleList& rules,
                          bool append) {
  return WriteItemSection(ctx, menu_file, category_file, dir_estrazione, item_name, rules, false, append);
}

bool WriteGrubLegacyEntries(const MenuContext& ctx, const std::string& menu_file, const std::string& category_file,
                            const std::string& dir_estrazione, const std::string& item_name, const RuleList& rules,
                            bool append) {
  return WriteItemSection(ctx, menu_file, category_file, dir_estrazione, item_name, rules, true, append);
}

bool BuildGrubCategoryMenu(const MenuContext& ctx, const MenuSources& sources, const std::string& category_file,
                           const SoftwareList& items) {
  GrubMenuFilesWritten written;
  return BuildGrubCategoryMenu(ctx, sources, category_file, items, written);
}

bool BuildGrubCategoryMenu(const MenuContext& ctx, const MenuSources& sources, const std::string& category_file,
                           const SoftwareList& items, GrubMenuFilesWritten& written) {
  std::string theme = MenuReplaceNoCase(MenuReplaceNoCase(category_file, "boot/grub/", ""), ".cfg", "");
  if (auto text = GuardedMsgOrNone("rsbuildingefispecmenu", "%s", {theme})) ctx.sink->Panel(*text);
  bool ok = true;
  const bool update = ctx.IsUpdate();
  // Item menu files that items of this category name: written anew from the
  // entries of all the items that name them (`written`), so that building
  // the menus again never doubles a section; a file that an earlier
  // category's menu opens is left to it (GrubCategoryMenuFile).
  GrubLines out;
  if (!theme.empty()) {
    // A theme that is not on the drive would make GRUB's graphic menu stop
    // at an error screen on every entry into the category: the theme is set
    // only when its file is there.
    const std::string theme_file = GrubPath("/boot/grub/theme/" + theme + ".txt");
    out.push_back("if [ -f " + theme_file + " ] ; then");
    out.push_back("set theme=" + theme_file);
    out.push_back("export theme");
    out.push_back("fi");
  }
  out.insert(out.end(), {"# UEFI Platform", "if [ \"$grub_platform\" = \"efi\" ] ; then", "#"});
  AddGrubBackEntry(out, "boot/grub/grub.cfg");
  out.push_back("#");

  for (const auto& item : items) {
    if (!item) continue;
    RuleList rules;
    if (update) {
      if (!HasGrubMenu(ctx, sources, *item)) continue;
      rules = *item->GetRegole();
    } else {
      if (DerivedInImage(ctx, *item))
        if (SoftwarePtr d = DerivedEntry(sources, *item)) AddRules(rules, *d->GetRegole(), {kPathMenuEfi, kCreaMenu});
      AddRules(rules, *item->GetRegole(), {kPathMenuEfi, kCreaMenu});
      rules = WithImageName(ctx, *item, rules);
    }
    const std::string folder = ExtractionFolder(ctx, *item);
    bool menu_file_done = false;
    for (const auto& r : rules) {
      if (!r) continue;
      if (r->GetName() == kPathMenuEfi) {
        std::vector<std::string> pieces = SplitMenuValue(r->GetValue());
        if (pieces.size() == 1) {
          std::string path = FillFolder(ctx, pieces[0], folder);
          if (update || MenuPathExists(ctx, path)) {
            out.push_back(GrubTitleLine(item->GetName()));
            out.push_back(std::string(update ? "    " : "  ") + "configfile " + GrubPath(GrubRootPath(path)));
            out.push_back("}");
            out.push_back("#");
          }
        } else if (pieces.size() >= 2) {
          out.push_back(GrubTitleLine(FillName(ctx, pieces[0], item->GetName())));
          for (size_t i = 1; i < pieces.size(); ++i) out.push_back("    " + FillFolder(ctx, pieces[i], folder));
          out.push_back("}");
          out.push_back("#");
        }
      } else if (r->GetName() == kCreaMenu && !menu_file_done) {
        auto menu_rel = ItemMenuFile(ctx, *r, SplitMenuValue(r->GetValue()), folder);
        if (menu_rel) {
          menu_file_done = true;
          std::string opened;
          ok &= AddToItemMenuFile(ctx, written, *menu_rel, category_file,
                                  ItemSectionEntries(ctx, folder, item->GetName(), rules, false), false, &opened);
          AddItemMenuEntry(out, item->GetName(), opened);
        }
      }
    }
  }

  if (update) {
    out.push_back("#");
    AddGrubBackEntry(out, "boot/grub/grub.cfg");
    out.insert(out.end(), {"fi", "# END UEFI platform", "#"});
  } else {
    AddGrubBackEntry(out, "boot/grub/grub.cfg");
    out.insert(out.end(), {"#", "fi", "# END UEFI platform", "#"});
  }
  out.push_back(update ? "# PC Bios Legacy Platform" : "#BIOS LEGACY Platform");
  out.insert(out.end(), {"if [ \"$grub_platform\" = \"pc\" ] ; then", "#"});
  AddGrubBackEntry(out, "boot/grub/grub.cfg");
  out.push_back("#");

  for (const auto& item : items) {
    if (!item) continue;
    RuleList rules;
    if (update) {
      if (!HasGrubLegacyMenu(ctx, sources, *item)) continue;
      rules = *item->GetRegole();
    } else {
      if (DerivedInImage(ctx, *item))
        if (SoftwarePtr d = DerivedEntry(sources, *item)) AddRules(rules, *d->GetRegole(), {kCreaMenuLegacy});
      AddRules(rules, *item->GetRegole(), {kCreaMenuLegacy});
      rules = WithImageName(ctx, *item, rules);
    }
    const std::string folder = ExtractionFolder(ctx, *item);
    for (const auto& r : rules) {
      if (!r || r->GetName() != kCreaMenuLegacy) continue;
      auto menu_rel = ItemMenuFile(ctx, *r, SplitMenuValue(r->GetValue()), folder);
      if (!menu_rel) continue;
      std::string opened;
      ok &= AddToItemMenuFile(ctx, written, *menu_rel, category_file,
                              ItemSectionEntries(ctx, folder, item->GetName(), rules, true), true, &opened);
      AddItemMenuEntry(out, item->GetName(), opened);
      break;
    }
  }

  out.push_back("#");
  AddGrubBackEntry(out, "boot/grub/grub.cfg");
  out.push_back("fi");
  if (update) {
    out.push_back("# END PC Bios Legacy Platform");
  } else {
    out.push_back("#END BIOS LEGACY platform");
    out.push_back("#");
  }
  ok &= WriteGrubFile(ctx, category_file, out, false);
  return ok;
}

}  // namespace velno
