#include "catalogue/loaders.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "catalogue/store.h"
#include "catalogue/xml.h"
#include "core/atomic_file.h"
#include "core/cipher.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

bool HasLetterL(const char* s) {
  for (; *s; ++s)
    if (*s == 'l' || *s == 'L') return true;
  return false;
}

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Why a shipped catalogue cannot be used: it is not whole (empty, cut short,
// a line that is no cipher text, not well-formed) or it is whole but written
// with a key this build does not have.
struct CatalogueFault {
  bool damaged = false;
  std::string reason;  // for the log
};

// The first stored line that is not empty; "" when there is none.
std::string FirstStoredLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return line;
  }
  return {};
}

// A file whose reader gave no text: an empty file, one whose first line is
// the declaration but a later line no cipher text, or whose first line is
// cut short (not whole blocks, or whole blocks that give only the start of
// the declaration) is damaged; otherwise nothing deciphers with the data key.
CatalogueFault ClassifyUndeciphered(const std::string& path) {
  const std::string first = FirstStoredLine(path);
  if (first.empty()) return {true, "empty"};
  TextCipher cipher(DataKey);
  std::string plain;
  if (!cipher.TryDecipher(first, plain)) return {true, "first line is no cipher text"};
  if (plain == kXmlDeclaration) return {true, "a line is no cipher text"};
  if (first.size() % 32 != 0) return {true, "first line cut short"};
  // Cut on a block boundary: the whole blocks left give the start of the
  // declaration, which a foreign key never does.
  if (!plain.empty() && kXmlDeclaration.starts_with(plain)) return {true, "first line cut short"};
  return {false, "not deciphered with the data key"};
}

// Copies the catalogue to CFG/<name>.bak, whole or not at all (an older copy
// stays when this one cannot be made, on a full disk for instance). Returns
// the copy's path, or "" (logged) when there is none.
std::string KeepBakCopy(const std::string& path) {
  fs::path bak(path);
  bak.replace_extension(".bak");
  try {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) throw std::runtime_error("cannot read " + path);
    ReplaceFileAtomically(bak.string(), content);
    return bak.string();
  } catch (const std::exception& e) {
    WriteLog("Copy %s of %s not made: %s", {bak.string(), path, e.what()});
    return {};
  }
}

// The failure path of a shipped catalogue that cannot be read: message, a
// ".bak" copy, the file deleted once its copy is whole (else kept, and the
// message says so), the program ended.
[[noreturn]] void FailUnreadableCatalogue(const std::string& file_name, const CatalogueFault& fault) {
  const std::string path = CfgPath(file_name);
  std::string text;
  if (fault.damaged) {
    WriteLog("File %s is damaged: %s", {file_name, fault.reason});
    text = GuardedMsg("rscataloguedamaged", "%s", "File %s is damaged or incomplete", {file_name});
  } else {
    WriteLog("File %s is cripted with unknown key", {file_name});
    text = GuardedMsg("rsfilenotdec", "%s", "File %s is cripted with unknown key", {file_name});
  }
  const std::string bak = KeepBakCopy(path);
  if (bak.empty()) {
    WriteLog("File %s kept: no whole copy of it was made", {path});
    text += "\n\n" + GuardedMsg("rscataloguekept", "%s", "%s was kept: no copy of it could be made.", {path});
  } else {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) WriteLog("File %s not deleted: %s", {path, ec.message()});
  }
  ShowMessage(text);
  CurrentUi().Terminate(0);
  std::abort();  // not reached: Terminate ends the program
}

// Reads and parses a shipped catalogue; `doc` points into `text` afterwards.
// Unreadable (nothing deciphers, a damaged file, not well-formed) gives the
// fault, which the failure path logs.
std::optional<CatalogueFault> ReadShippedCatalogue(const std::string& file_name, std::string& text,
                                                   pugi::xml_document& doc) {
  text = ReadCipheredFile(CfgPath(file_name));
  if (text.empty()) return ClassifyUndeciphered(CfgPath(file_name));
  std::string error;
  if (!XmlTryParseInPlace(doc, text, &error)) return CatalogueFault{true, "not well-formed: " + error};
  return std::nullopt;
}

std::string RootDate(pugi::xml_node root, const std::string& file_name) {
  pugi::xml_attribute first = XmlFirstAttribute(root);
  if (!first) return {};
  std::string date = ParseCatalogueDate(first.value());
  if (date.empty()) WriteLog("Catalogue date of %s not readable: %s", {file_name, first.value()});
  return date;
}

// Deciphers a rule value; false (logged) when it is no hexadecimal text.
bool DecipherRule(TextCipher& cipher, const std::string& file_name, const char* rule, const char* hex,
                  std::string& out) {
  if (cipher.TryDecipher(hex, out)) return true;
  WriteLog("Rule %s of %s not deciphered, dropped", {rule, file_name});
  return false;
}

// Reads the children of an `infos` element into the item. With `notes` the
// info "Note" is read as well.
void ReadInfos(pugi::xml_node infos, Software& item, bool notes) {
  auto categories = std::make_shared<CategoryList>();
  for (pugi::xml_node info = infos.first_child(); info; info = info.next_sibling()) {
    if (info.type() != pugi::node_element) continue;
    pugi::xml_attribute key = XmlFirstAttribute(info);
    if (!key) continue;
    const char* k = key.value();
    switch (k[0]) {  // the first letter narrows the names to compare
      case 'T':
        if (Is(k, "TextHelp")) item.SetTextHelp(info.child_value());
        break;
      case 'L':
        if (Is(k, "LinkDownload")) item.SetLinkDownload(info.child_value());
        else if (Is(k, "LinkHome")) item.SetLinkHome(info.child_value());
        break;
      case 'N':
        if (notes && Is(k, "Note")) item.SetNote(info.child_value());
        break;
      case 'C':
        if (Is(k, "Categoria")) {
          const char* text = info.child_value();
          if (*text) {
            item.SetHasCategoria(true);
            categories->push_back(TidyCategoryName(text));
          } else {
            item.SetHasCategoria(false);
          }
        }
        break;
      default:
        break;
    }
  }
  item.SetCategorie(std::move(categories));
}

// The items of a main catalogue (or of the user's Extra file).
struct MainItems {
  SoftwareList items;
  IsoIniEntries iso_ini;
};

MainItems BuildMainItems(pugi::xml_node root, const std::string& file_name, const SoftwareList& derived,
                         bool user_file) {
  MainItems out;
  // Derived names: whether an entry of that name exists, and whether one of
  // them asks for persistence.
  std::unordered_map<std::string, bool> derived_names;
  for (const auto& d : derived) derived_names[d->GetName()] |= d->GetCreaPersistenza();
  TextCipher cipher(DataKey);
  std::string plain;

  for (pugi::xml_node el = root.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element) continue;
    auto item = std::make_shared<Software>();
    item->SetCatalogueFile(file_name);
    bool accepted = false;
    const char* disp = "";
    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
      const char* n = a.name();
      switch (n[0]) {  // the first letter narrows the names to compare
        case 'I':
          if (Is(n, "ID")) item->SetID(a.value());
          break;
        case 'n':
          if (Is(n, "name")) item->SetName(a.value());
          else if (Is(n, "nameISO")) item->SetNameISO(a.value());
          break;
        case 'v':
          if (Is(n, "version")) item->SetVersion(a.value());
          break;
        case 'd':
          if (Is(n, "disp")) {
            disp = a.value();
          } else if (Is(n, "derivata")) {
            auto it = derived_names.find(a.value());
            if (it != derived_names.end()) {
              item->SetDerived(true);
              item->SetDerivata(a.value());
              if (it->second) item->SetCreaPersistenza(true);
              accepted = true;
            }
          }
          break;
        case 's':
          if (Is(n, "supporto") && HasLetterL(a.value())) accepted = true;
          break;
        case 't':
          if (Is(n, "tipo")) {
            item->SetHasTipo(true);
            item->SetTipo(a.value());
          }
          break;
        default:
          break;
      }
    }
    if (user_file && el.first_attribute()) accepted = true;

    if (!IsSafeIdentifier(item->GetID())) {
      WriteLog("Catalogue item skipped, identifier not usable: %s (%s)", {item->GetID(), file_name});
      continue;
    }
    if (Is(disp, "u")) out.iso_ini.not_iso.emplace_back(item->GetID(), "u");
    if (Is(disp, "i")) out.iso_ini.not_usb.emplace_back(item->GetID(), "i");
    if (!accepted) continue;

    for (pugi::xml_node child = el.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (Is(child.name(), "infos")) {
        ReadInfos(child, *item, true);
      } else if (Is(child.name(), "regole")) {
        // A later `regole` replaces the list of an earlier one; the first one
        // fills the (empty) list the item was made with.
        RuleListPtr rules = item->GetRegole()->empty() ? item->GetRegole() : std::make_shared<RuleList>();
        for (pugi::xml_node r = child.first_child(); r; r = r.next_sibling()) {
          if (r.type() != pugi::node_element) continue;
          pugi::xml_attribute key = XmlFirstAttribute(r);
          const char* name = key ? key.value() : "";
          if (!DecipherRule(cipher, file_name, name, r.child_value(), plain)) continue;
          bool field = false;
          switch (name[0]) {
            case 'D':
              if ((field = Is(name, "DirEstrazione"))) item->SetDirEstrazione(plain);
              break;
            case 'N':
              if ((field = Is(name, "NomeSoftware"))) item->SetNomeSoftware(plain);
              else if ((field = Is(name, "NomeBCD"))) item->SetNomeBCD(plain);
              else if ((field = Is(name, "NomeWim"))) item->SetNomeWim(plain);
              else if ((field = Is(name, "NomeMenuPE"))) item->SetNomeMenuPE(plain);
              break;
            case 'C':
              if (Is(name, "CreaPersistenza")) item->SetCreaPersistenza(true);
              break;
            default:
              break;
          }
          if (!field) rules->push_back(std::make_shared<Rule>(name, plain));
        }
        item->SetRegole(std::move(rules));
      }
    }
    if (!IsSafeFolderValue(item->GetDirEstrazione())) {
      WriteLog("Catalogue item skipped, extraction folder not usable: %s %s (%s)", {item->GetID(), item->GetDirEstrazione(), file_name});
      continue;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

SoftwareList BuildSoftEngItems(pugi::xml_node root, const std::string& file_name) {
  SoftwareList result;
  for (pugi::xml_node el = root.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element) continue;
    auto item = std::make_shared<Software>();
    item->SetCatalogueFile(file_name);
    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
      const char* n = a.name();
      if (Is(n, "ID")) item->SetID(a.value());
      else if (Is(n, "name")) item->SetName(a.value());
      else if (Is(n, "nameFile")) item->SetNameISO(a.value());
      else if (Is(n, "version")) item->SetVersion(a.value());
    }
    if (!IsSafeIdentifier(item->GetID())) {
      WriteLog("Catalogue item skipped, identifier not usable: %s (%s)", {item->GetID(), file_name});
      continue;
    }
    bool had_infos = false;
    for (pugi::xml_node child = el.child("infos"); child; child = child.next_sibling("infos")) {
      ReadInfos(child, *item, false);
      had_infos = true;
    }
    if (!had_infos) item->SetCategorie(std::make_shared<CategoryList>());
    result.push_back(std::move(item));
  }
  return result;
}

bool IsUserCatalogue(const std::string& file_name) {
  return file_name == "ZAM_EXT.xml" || file_name == "ZAM_SOF_my.xml";
}

// Reports, dates and ISO.ini entries of a main catalogue, on the calling thread.
void FinishMain(const std::string& file_name, const std::string& date, IsoIniEntries&& entries,
                CatalogueDates& dates, LoadProgress* progress, IsoIniEntries* iso_ini) {
  LoadProgress none;
  LoadProgress& report = progress ? *progress : none;
  report.AddToReport(LogLine(""));
  struct Kind {
    const char* file;
    const char* message;  // "... Loading ISOs <kind> ..." in the interface language
    std::string CatalogueDates::*date;
  };
  static const Kind kKinds[] = {{"ZAM_AVR.xml", "rsloadingisosav", &CatalogueDates::AV},
                                {"ZAM_UTI.xml", "rsloadingisosut", &CatalogueDates::UT},
                                {"ZAM_LNX.xml", "rsloadingisoslnx", &CatalogueDates::LNX}};
  for (const Kind& k : kKinds) {
    if (file_name != k.file) continue;
    const LogLine line(MsgWords(k.message));
    report.AddToReport(line);
    report.SetStatusCaption(line.text());
    if (!date.empty()) dates.*k.date = date;
    report.SetStatusCaption("");
  }
  if (iso_ini) {
    iso_ini->not_iso.insert(iso_ini->not_iso.end(), entries.not_iso.begin(), entries.not_iso.end());
    iso_ini->not_usb.insert(iso_ini->not_usb.end(), entries.not_usb.begin(), entries.not_usb.end());
  } else {
    WriteIsoIni(std::move(entries));
  }
}

void FailIfUnreadable(const PreparedCatalogue& p) {
  if (p.state == PreparedCatalogue::State::Unreadable || p.state == PreparedCatalogue::State::Damaged)
    FailUnreadableCatalogue(p.file_name, {p.state == PreparedCatalogue::State::Damaged, p.fault});
}

}  // namespace

std::string TidyCategoryName(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 0 || (c != ' ' && text[i - 1] == ' ')) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    } else if (c != ' ') {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out += c;
  }
  return out;
}

std::string ParseCatalogueDate(const std::string& value) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= value.size() && parts.size() < 4) {
    size_t dash = value.find('-', pos);
    std::string part = value.substr(pos, dash == std::string::npos ? std::string::npos : dash - pos);
    size_t start = part.find_first_not_of(' ');
    part = start == std::string::npos ? std::string() : part.substr(start);
    if (!part.empty()) parts.push_back(part);
    if (dash == std::string::npos) break;
    pos = dash + 1;
  }
  if (parts.size() < 4) return {};
  std::string time = parts[3];
  for (char& c : time)
    if (c == ':') c = '.';
  return parts[0] + "-" + parts[1] + "-" + parts[2] + " " + time;
}

bool IsSafeIdentifier(const std::string& id) {
  // A leading "#" would turn the INI line into a comment.
  return id.find_first_of("[]=;\r\n") == std::string::npos && (id.empty() || id[0] != '#');
}

bool IsSafeFolderValue(const std::string& value) {
  size_t pos = 0;
  while (true) {
    size_t bar = value.find('|', pos);
    std::string_view part(value.data() + pos, (bar == std::string::npos ? value.size() : bar) - pos);
    size_t start = part.find_first_not_of(' ');
    part = start == std::string_view::npos ? std::string_view() : part.substr(start);
    if (!part.empty() && (part.front() == '/' || part.front() == '\\')) return false;
    if (part.find("..") != std::string_view::npos) return false;
    if (bar == std::string::npos) return true;
    pos = bar + 1;
  }
}

void WriteIsoIni(IsoIniEntries entries) {
  auto& not_iso = entries.not_iso;
  auto& not_usb = entries.not_usb;
  if (not_iso.empty() && not_usb.empty()) return;
  // A file that stands in ISO.ini's place but cannot be read (a folder, a
  // FIFO, no permission) is a fault of the load, as for the catalogues; only
  // failed writes are logged and passed over.
  IniFile ini(CfgPath("ISO.ini"));
  try {
    // Entries are only ever added or overwritten: those already in the file
    // with their value are left alone, so a reload writes nothing.
    auto drop_present = [&](const char* section, std::vector<std::pair<std::string, std::string>>& list) {
      if (list.empty()) return;
      std::unordered_map<std::string, std::string> present;
      for (auto& [k, v] : ini.ReadSectionValues(section)) present.emplace(LowerAscii(k), v);
      std::erase_if(list, [&](const auto& e) {
        auto it = present.find(LowerAscii(e.first));
        return it != present.end() && it->second == e.second;
      });
    };
    drop_present("NotISO", not_iso);
    drop_present("NotUSB", not_usb);
    if (not_iso.empty() && not_usb.empty()) return;
    ini.Batch([&](IniFile& f) {
      auto write = [&](const char* section, const std::string& id, const std::string& v) {
        try {
          f.WriteString(section, id, v);
        } catch (const IniError& e) {
          WriteLog("ISO.ini entry not written: %s", {e.what()});
        }
      };
      for (const auto& [id, v] : not_iso) write("NotISO", id, v);
      for (const auto& [id, v] : not_usb) write("NotUSB", id, v);
    });
  } catch (const IniError& e) {
    WriteLog("ISO.ini not written: %s", {e.what()});
  }
}

PreparedCatalogue PrepareCatalog(const std::string& file_name, const SoftwareList& derived) {
  PreparedCatalogue p;
  p.file_name = file_name;
  if (!FileExists(CfgPath(file_name))) return p;
  std::string text;
  pugi::xml_document doc;
  if (auto fault = ReadShippedCatalogue(file_name, text, doc)) {
    p.state = fault->damaged ? PreparedCatalogue::State::Damaged : PreparedCatalogue::State::Unreadable;
    p.fault = fault->reason;
    return p;
  }
  pugi::xml_node root = XmlRoot(doc);
  p.date = RootDate(root, file_name);
  MainItems built = BuildMainItems(root, file_name, derived, false);
  p.items = std::move(built.items);
  p.iso_ini = std::move(built.iso_ini);
  p.state = PreparedCatalogue::State::Loaded;
  return p;
}

PreparedCatalogue PrepareSoftEngCatalog(const std::string& file_name) {
  PreparedCatalogue p;
  p.file_name = file_name;
  if (!FileExists(CfgPath(file_name))) return p;
  std::string text;
  pugi::xml_document doc;
  if (auto fault = ReadShippedCatalogue(file_name, text, doc)) {
    p.state = fault->damaged ? PreparedCatalogue::State::Damaged : PreparedCatalogue::State::Unreadable;
    p.fault = fault->reason;
    return p;
  }
  pugi::xml_node root = XmlRoot(doc);
  if (root.first_attribute()) p.date = RootDate(root, file_name);
  p.items = BuildSoftEngItems(root, file_name);
  p.state = PreparedCatalogue::State::Loaded;
  return p;
}

SoftwareList FinishCatalog(PreparedCatalogue&& p, CatalogueDates& dates, LoadProgress* progress,
                           IsoIniEntries* iso_ini) {
  if (p.state == PreparedCatalogue::State::Missing) return {};
  FailIfUnreadable(p);
  FinishMain(p.file_name, p.date, std::move(p.iso_ini), dates, progress, iso_ini);
  return std::move(p.items);
}

SoftwareList FinishSoftEngCatalog(PreparedCatalogue&& p, CatalogueDates& dates) {
  if (p.state == PreparedCatalogue::State::Missing) return {};
  FailIfUnreadable(p);
  if (!p.date.empty()) dates.SOF = p.date;
  return std::move(p.items);
}

SoftwareList LoadCatalog(const std::string& file_name, const SoftwareList& derived, CatalogueDates& dates,
                         LoadProgress* progress, IsoIniEntries* iso_ini) {
  if (!IsUserCatalogue(file_name))
    return FinishCatalog(PrepareCatalog(file_name, derived), dates, progress, iso_ini);
  // The user's file: a damaged one is moved aside and the load goes on.
  pugi::xml_document doc;
  if (!FileExists(CfgPath(file_name)) ||
      ReadUserDocument(CfgPath(file_name), doc, KeyChoice::Probe) != StoreRead::Loaded)
    return {};
  MainItems built = BuildMainItems(XmlRoot(doc), file_name, derived, file_name == "ZAM_EXT.xml");
  FinishMain(file_name, "", std::move(built.iso_ini), dates, progress, iso_ini);
  return std::move(built.items);
}

SoftwareList LoadDerivedCatalog(const std::string& file_name, CatalogueDates& dates) {
  SoftwareList result;
  if (!FileExists(CfgPath(file_name))) {
    WriteLog("File %s not found", {file_name});
    ShowMessage(GuardedMsg("rsfilespnotfound", "%s", "File %s not found", {file_name}));
    CurrentUi().Terminate(0);
    std::abort();  // not reached: Terminate ends the program
  }
  std::string text;
  pugi::xml_document doc;
  if (auto fault = ReadShippedCatalogue(file_name, text, doc)) FailUnreadableCatalogue(file_name, *fault);
  pugi::xml_node root = XmlRoot(doc);
  if (root.first_attribute()) {
    const std::string date = RootDate(root, file_name);
    if (!date.empty()) dates.DER = date;
  }
  TextCipher cipher(DataKey);
  std::string plain;
  for (pugi::xml_node el = root.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element) continue;
    auto item = std::make_shared<Software>();
    item->SetCatalogueFile(file_name);
    bool accepted = false;
    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
      if (Is(a.name(), "name")) item->SetName(a.value());
      else if (Is(a.name(), "supporto") && HasLetterL(a.value())) accepted = true;
    }
    RuleListPtr rules = item->GetRegole();
    pugi::xml_node holder = el.first_child();
    while (holder && holder.type() != pugi::node_element) holder = holder.next_sibling();
    if (holder) {
      for (pugi::xml_node r = holder.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element) continue;
        pugi::xml_attribute key = XmlFirstAttribute(r);
        const char* name = key ? key.value() : "";
        if (!DecipherRule(cipher, file_name, name, r.child_value(), plain)) continue;
        if (Is(name, "CreaPersistenza")) item->SetCreaPersistenza(true);
        rules->push_back(std::make_shared<Rule>(name, plain));
      }
    }
    if (accepted) result.push_back(std::move(item));
  }
  return result;
}

SoftwareList LoadSoftEngCatalog(const std::string& file_name, CatalogueDates& dates) {
  if (!IsUserCatalogue(file_name)) return FinishSoftEngCatalog(PrepareSoftEngCatalog(file_name), dates);
  pugi::xml_document doc;
  if (!FileExists(CfgPath(file_name)) ||
      ReadUserDocument(CfgPath(file_name), doc, KeyChoice::Probe) != StoreRead::Loaded)
    return {};
  pugi::xml_node root = XmlRoot(doc);
  if (root.first_attribute()) {
    const std::string date = RootDate(root, file_name);
    if (!date.empty()) dates.SOF = date;
  }
  return BuildSoftEngItems(root, file_name);
}

}  // namespace velno
