/*
 * Adds and edits entries in the user's two catalogue files, the useful-software list and the Extra
 * list. Each call reads the whole document, or starts a new one under the expected root when the
 * read does not report Loaded, checks for clashes with existing entries, appends a `software`
 * element and writes the store back. The Extra helpers build that element from dialog input: a
 * boot-mode template picks the menu rules, an identifier gets a random 1..100 part and a folder
 * name takes three mapped characters plus the local time. The random draw is shared process state,
 * guarded by a mutex, that tests can replace.
 */
#include "catalogue/user_catalogues.h"

#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "catalogue/store.h"
#include "catalogue/xml.h"
#include "core/cipher.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/messages.h"

namespace velno {

namespace {

// Indexed by ExtraBootMode, so the order must match the enum and the endings table in
// ExtraBootModeOf. Each entry is "|"-separated pieces with placeholders left in.
const std::string kTemplates[] = {
    "name_software - GRUB|kernel /boot/grub/grub.exe|--config-file=\"find --set-root  --ignore-floppies "
    "/Extra/name_iso ; map --heads=0 --sectors-per-track=0 /Extra/name_iso (hd32); map --hook; chainloader (hd32)",
    "name_software - GRUB in RAM|kernel /boot/grub/grub.exe|--config-file=\"find --set-root  --ignore-floppies "
    "/Extra/name_iso ; map --heads=0 --sectors-per-track=0 --mem /Extra/name_iso (hd32); map --hook; root (hd32); "
    "chainloader (hd32)",
    "name_software - memdisk|LINUX memdisk|INITRD /Extra/name_iso|iso",
    "name_software - memdisk - raw|LINUX memdisk|INITRD /Extra/name_iso|iso raw",
    "Automenu USB folder _ISO_|KERNEL /_ISO_/BOOT/grub.exe|--config-file=/_ISO_/BOOT/ISO-Extra.lst",
    "Extra\\name_iso.cfg|name_software - EFI|echo \" .. starting EFI name_iso\"|chainloader /name_iso|# Testing EFI",
};

// Guards g_draw, so a test swapping the draw cannot race DrawNumber.
std::mutex g_draw_mutex;
std::function<int()> g_draw;

int DrawNumber() {
  std::lock_guard<std::mutex> lock(g_draw_mutex);
  // A hook set through SetExtraIdDraw replaces the random draw; its values are used as they come
  // and are not clamped to 1..100.
  if (g_draw) return g_draw();
  // Seeded once, on the first draw made without a hook.
  static std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(1, 100)(rng);
}

// The first `count` characters (UTF-8 sequences) of the text.
std::vector<std::string> FirstCharacters(const std::string& s, size_t count) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size() && out.size() < count) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte (0x80-0xBF) counts as one
    // character.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // A sequence cut short at the end of the text is kept with the bytes that remain.
    len = std::min(len, s.size() - i);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// Maps each of the first three characters to [A-Za-z0-9_-].
std::string SafeThree(const std::string& s) {
  std::string out;
  for (const std::string& ch : FirstCharacters(s, 3)) {
    const char c = ch[0];
    // Any multi-byte character becomes "_", so "Ñandu" maps to "_an". A text with fewer than three
    // characters gives a shorter result.
    const bool ok = ch.size() == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                       c == '_' || c == '-');
    out += ok ? c : '_';
  }
  return out;
}

std::set<std::string> IdsOf(pugi::xml_node root) {
  std::set<std::string> ids;
  for (pugi::xml_node el : root.children())
    if (el.type() == pugi::node_element) ids.insert(el.attribute("ID").value());
  return ids;
}

std::string NewExtraId(const ExtraItemInput& in, size_t count, const std::set<std::string>& ids) {
  std::string prefix;
  if (in.derived_kind) prefix = "s-ex-" + SafeThree(in.derivata) + "-";
  else if (in.boot_mode == kBootAutomenu) prefix = "s-ex-AUT-";
  else prefix = "s-ex-ISO-";
  // Draw again while the identifier is taken; after many misses the count
  // part moves on, which keeps the identifier's form.
  for (size_t c = count;; ++c) {
    // With 1..100 possible draws, 400 misses suggest the numbers for this count are mostly taken,
    // so the outer loop tries count+1. The loop returns only once a free identifier turns up.
    for (int attempt = 0; attempt < 400; ++attempt) {
      const std::string id = prefix + std::to_string(c) + "-" + std::to_string(DrawNumber());
      if (!ids.count(id)) return id;
    }
  }
}

void AppendRule(pugi::xml_node regole, const char* name, const std::string& value) {
  // Rule values are enciphered with DataKey, while info texts are stored as plain text.
  pugi::xml_node r = XmlAppendTextChild(regole, "regola", EncipherText(value, DataKey));
  XmlSetAttribute(r, "name", name);
}

void AppendInfo(pugi::xml_node infos, const char* name, const std::string& value) {
  // Empty values leave no element, which is why an entry with no infos gets an empty `infos`
  // element.
  if (value.empty()) return;
  pugi::xml_node i = XmlAppendTextChild(infos, "info", value);
  XmlSetAttribute(i, "name", name);
}

void AppendExtraElement(pugi::xml_node root, const ExtraItemInput& in, const std::string& id,
                        const std::string& dir) {
  pugi::xml_node el = root.append_child("software");
  XmlSetAttribute(el, "name", in.name);
  XmlSetAttribute(el, "ID", id);
  XmlSetAttribute(el, "nameISO", in.name_iso);
  if (!in.version.empty()) XmlSetAttribute(el, "version", in.version);
  // `derivata` and `tipo` are written only when their flags are set, so stale texts from the
  // dialog do not reach the file.
  if (in.derived_kind) XmlSetAttribute(el, "derivata", in.derivata);
  if (in.has_tipo) XmlSetAttribute(el, "tipo", in.tipo);

  pugi::xml_node regole = el.append_child("regole");
  AppendRule(regole, "DirEstrazione", dir);
  if (!in.derived_kind) {
    // An index out of range falls back to mode 0, as ExtraTemplate does.
    const int mode = in.boot_mode >= 0 && in.boot_mode <= 5 ? in.boot_mode : 0;
    const std::string& t = ExtraTemplate(mode);
    // Modes 0-3 get both the ISO and USB rules, mode 4 only the USB rule, and mode 5 only the
    // GRUB2 rule. Derived items get no menu rule at all.
    if (mode <= kBootMemdiskRaw) {
      AppendRule(regole, "PathMenuISO", t);
      AppendRule(regole, "PathMenuUSB", t);
    } else if (mode == kBootAutomenu) {
      AppendRule(regole, "PathMenuUSB", t);
    } else {
      AppendRule(regole, "CreaMenuGRUB2", t);
    }
  }
  std::string uninstall = "DirEstrazione";
  // A derived item uninstalls its extraction folder, named by the literal rule name. Own modes
  // remove the image from the folder their menu points at.
  if (!in.derived_kind) uninstall = in.boot_mode == kBootAutomenu ? "/_ISO_/name_iso" : "/Extra/name_iso";
  AppendRule(regole, "Uninstall", uninstall);

  pugi::xml_node infos = el.append_child("infos");
  AppendInfo(infos, "TextHelp", in.text_help);
  AppendInfo(infos, "LinkDownload", in.link_download);
  AppendInfo(infos, "LinkHome", in.link_home);
  for (const auto& c : SplitExtraCategories(in.categories)) AppendInfo(infos, "Categoria", c);
  AppendInfo(infos, "Note", in.note);
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string WithHttpPrefix(const std::string& link) {
  if (link.empty() || link.find("http://") != std::string::npos) return link;
  return "http://" + link;
}

std::vector<std::string> SplitSoftEngCategories(const std::string& text) { return SplitList(text, ';'); }

std::vector<std::string> SplitExtraCategories(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  char quote = 0;
  // Only leading blanks are cut, and pieces that are empty or all blanks are dropped.
  auto flush = [&] {
    size_t start = piece.find_first_not_of(' ');
    if (start != std::string::npos) out.push_back(piece.substr(start));
    piece.clear();
  };
  for (char c : text) {
    // Quote characters are kept in the piece. An unclosed quote makes the rest of the text one
    // piece. Example: a;"b;c"; d gives a, "b;c" and d.
    if (quote) {
      if (c == quote) quote = 0;
      piece += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      piece += c;
    } else if (c == ';') {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

int AddSoftEngItem(const Software& item) {
  const std::string path = CfgPath("ZAM_SOF_my.xml");
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, KeyChoice::DataKey) != StoreRead::Loaded) XmlNewDocument(doc, "softeng");
  pugi::xml_node root = XmlRoot(doc);
  int result = 0;
  size_t count = 0;
  for (pugi::xml_node el : root.children()) {
    if (el.type() != pugi::node_element) continue;
    ++count;
    // Attributes in the model's order: "name" before "nameFile".
    if (el.attribute("name") && item.GetName() == el.attribute("name").value()) result = 1;
    if (el.attribute("nameFile") && item.GetNameISO() == el.attribute("nameFile").value()) result = 2;
  }
  if (result != 0) return result;

  const std::set<std::string> ids = IdsOf(root);
  std::string id;
  // Starts at the element count and steps past numbers in use. With three items and
  // "s-sofmy-ISO-3" taken, the new identifier is "s-sofmy-ISO-4".
  for (size_t n = count;; ++n) {
    id = "s-sofmy-ISO-" + std::to_string(n);
    if (!ids.count(id)) break;
  }
  pugi::xml_node el = root.append_child("software");
  XmlSetAttribute(el, "ID", id);
  XmlSetAttribute(el, "name", item.GetName());
  XmlSetAttribute(el, "nameFile", item.GetNameISO());
  if (!item.GetVersion().empty()) XmlSetAttribute(el, "version", item.GetVersion());
  pugi::xml_node infos = el.append_child("infos");
  AppendInfo(infos, "LinkDownload", item.GetLinkDownload());
  AppendInfo(infos, "LinkHome", item.GetLinkHome());
  if (item.GetCategorie())
    for (const auto& c : *item.GetCategorie()) AppendInfo(infos, "Categoria", c);
  // The item's TextHelp is stored as the Note info.
  AppendInfo(infos, "Note", item.GetTextHelp());
  WriteStore(path, doc);
  return 0;
}

const std::string& ExtraTemplate(int boot_mode) {
  return kTemplates[boot_mode >= 0 && boot_mode <= 5 ? boot_mode : 0];
}

int ExtraBootModeOf(const Software& item) {
  static const std::pair<std::string_view, int> kEndings[] = {
      {"map --hook; chainloader (hd32)", 0},
      {"map --hook; root (hd32); chainloader (hd32)", 1},
      {"|iso", 2},
      {"|iso raw", 3},
      {"|--config-file=/_ISO_/BOOT/ISO-Extra.lst", 4},
      {"|# Testing EFI", 5},
  };
  int mode = 0;
  // Every menu rule is checked, so a later rule's ending overrides an earlier one. Within one
  // rule, the last matching ending wins; no match leaves 0.
  for (const auto& r : *item.GetRegole()) {
    const std::string& n = r->GetName();
    if (n != "PathMenuISO" && n != "PathMenuUSB" && n != "PathMenuEFI" && n != "CreaMenuGRUB2") continue;
    for (const auto& [ending, m] : kEndings)
      if (EndsWith(r->GetValue(), ending)) mode = m;
  }
  return mode;
}

std::vector<std::string> ExtraDerivedNames(const SoftwareList& derived) {
  std::vector<std::string> out;
  for (const auto& d : derived)
    if (!ContainsNoCase(d->GetName(), "windows")) out.push_back(d->GetName());
  return out;
}

ExtraItemErrors ValidateExtraItem(const ExtraItemInput& in) {
  ExtraItemErrors e;
  if (in.name.empty()) e.name = Msg("rsinsertname");
  if (in.name_iso.empty()) {
    e.name_iso = Msg("rsinsertnameiso");
  } else {
    // Only the last four bytes count, lowercased, so "a.ISO" passes. A name shorter than four
    // bytes is compared whole and fails.
    const std::string tail = LowerAscii(in.name_iso.size() >= 4 ? in.name_iso.substr(in.name_iso.size() - 4) : in.name_iso);
    // The .efi rule follows boot_mode even when derived_kind is set, because the combo index is
    // kept while derived.
    const bool ok = in.boot_mode == kBootEfiFile ? tail == ".efi" : (tail == ".iso" || tail == ".img");
    if (!ok) e.name_iso = Msg("rsfalsenameiso");
  }
  if (in.derived_kind && in.derivata.empty()) e.derivata = Msg("rschooseder");
  if (in.has_tipo && in.tipo.empty()) e.tipo = Msg("rschoosetype");
  return e;
}

std::string NewExtraFolderName(const std::string& name, bool derived_kind, const std::string& derivata) {
  std::string prefix;
  // A name with fewer than three characters falls back to the derived name, but only for the
  // derived kind; otherwise the prefix is empty. "My Rescue" gives "My_" followed by the 14-digit
  // local time.
  if (FirstCharacters(name, 3).size() >= 3) prefix = SafeThree(name);
  else if (derived_kind) prefix = SafeThree(derivata);
  return prefix + FormatLocalTime(Now(), "%Y%m%d%H%M%S");
}

int AddExtraItem(const ExtraItemInput& in) {
  const std::string path = CfgPath("ZAM_EXT.xml");
  pugi::xml_document doc;
  if (ReadUserDocument(path, doc, KeyChoice::DataKey) != StoreRead::Loaded) XmlNewDocument(doc, "extra");
  pugi::xml_node root = XmlRoot(doc);
  size_t count = 0;
  for (pugi::xml_node el : root.children()) {
    if (el.type() != pugi::node_element) continue;
    ++count;
    // Only the name is checked here, and the first clash returns at once; image names may repeat.
    if (el.attribute("name") && in.name == el.attribute("name").value()) return 1;
  }
  // The count taken before the add becomes the identifier's number part.
  const std::string id = NewExtraId(in, count, IdsOf(root));
  AppendExtraElement(root, in, id, NewExtraFolderName(in.name, in.derived_kind, in.derivata));
  WriteStore(path, doc);
  return 0;
}

int ModifyExtraItem(const ExtraItemInput& in) {
  const std::string path = CfgPath("ZAM_EXT.xml");
  pugi::xml_document doc;
  // A file that vanished (or was damaged) since the list was loaded is made
  // anew, so the user's edit is kept.
  if (ReadUserDocument(path, doc, KeyChoice::DataKey) != StoreRead::Loaded) XmlNewDocument(doc, "extra");
  pugi::xml_node root = XmlRoot(doc);
  // The next sibling is saved before remove_child, so the walk survives the removal. Every element
  // with that ID goes.
  for (pugi::xml_node el = root.first_child(); el;) {
    pugi::xml_node next = el.next_sibling();
    if (el.type() == pugi::node_element && in.id == el.attribute("ID").value()) root.remove_child(el);
    el = next;
  }
  int result = 0;
  for (pugi::xml_node el : root.children()) {
    if (el.type() != pugi::node_element) continue;
    // Attributes in the model's order: "name" before "nameISO".
    if (el.attribute("name") && in.name == el.attribute("name").value()) result = 1;
    if (el.attribute("nameISO") && in.name_iso == el.attribute("nameISO").value()) result = 2;
  }
  // The removal so far lives only in memory, so a clash leaves the file unchanged.
  if (result != 0) return result;
  // The original identifier and extraction folder are reused, so the item keeps its folder but
  // moves to the end.
  AppendExtraElement(root, in, in.id, in.dir_estrazione);
  WriteStore(path, doc);
  return 0;
}

void SetExtraIdDraw(std::function<int()> draw) {
  std::lock_guard<std::mutex> lock(g_draw_mutex);
  // Passing an empty function restores the random draw at DrawNumber's next call.
  g_draw = std::move(draw);
}

}  // namespace velno
