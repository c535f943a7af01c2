#include "catalogue/loaders.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "catalogue/store.h"
#include "catalogue/xml.h"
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

// The failure path of a shipped catalogue that cannot be read: message, a
// ".bak" copy, the file deleted, the program ended.
[[noreturn]] void FailUnreadableCatalogue(const std::string& file_name) {
  const std::string path = CfgPath(file_name);
  WriteLog("File " + file_name + " is cripted with unknown key");
  ShowMessage(GuardedMsg("rsfilenotdec", "%s", "File %s is cripted with unknown key", {file_name}));
  std::error_code ec;
  fs::path bak(path);
  bak.replace_extension(".bak");
  fs::copy_file(path, bak, fs::copy_options::overwrite_existing, ec);
  if (ec) WriteLog("Copy of " + path + " not made: " + ec.message());
  fs::remove(path, ec);
  CurrentUi().Terminate(0);
  std::abort();  // not reached: Terminate ends the program
}

// Reads and parses a shipped catalogue; ends the program when it cannot.
void ReadShippedCatalogue(const std::string& file_name, pugi::xml_document& doc) {
  const std::string text = ReadCipheredFile(CfgPath(file_name));
  if (text.empty()) FailUnreadableCatalogue(file_name);
  std::string error;
  if (!XmlTryParse(doc, text, &error)) {
    WriteLog("File " + file_name + " is not well-formed: " + error);
    FailUnreadableCatalogue(file_name);
  }
}

// Reads a catalogue into `doc`: the user's files through the damaged-file
// road, the shipped ones through the fatal one. False when there is nothing
// to load.
bool ReadCatalogueDocument(const std::string& file_name, bool user_file, pugi::xml_document& doc) {
  std::error_code ec;
  if (!fs::exists(CfgPath(file_name), ec)) return false;
  if (user_file) return ReadUserDocument(CfgPath(file_name), doc, KeyChoice::Probe) == StoreRead::Loaded;
  ReadShippedCatalogue(file_name, doc);
  return true;
}

std::string RootDate(pugi::xml_node root, const std::string& file_name) {
  pugi::xml_attribute first = XmlFirstAttribute(root);
  if (!first) return {};
  std::string date = ParseCatalogueDate(first.value());
  if (date.empty()) WriteLog("Catalogue date of " + file_name + " not readable: " + first.value());
  return date;
}

// Deciphers a rule value; false (logged) when it is no hexadecimal text.
bool DecipherRule(TextCipher& cipher, const std::string& file_name, const char* rule, const char* hex,
                  std::string& out) {
  if (cipher.TryDecipher(hex, out)) return true;
  WriteLog(std::string("Rule ") + rule + " of " + file_name + " not deciphered, dropped");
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
    if (Is(k, "TextHelp")) {
      item.SetTextHelp(info.text().get());
    } else if (Is(k, "LinkDownload")) {
      item.SetLinkDownload(info.text().get());
    } else if (Is(k, "LinkHome")) {
      item.SetLinkHome(info.text().get());
    } else if (notes && Is(k, "Note")) {
      item.SetNote(info.text().get());
    } else if (Is(k, "Categoria")) {
      const char* text = info.text().get();
      if (*text) {
        item.SetHasCategoria(true);
        categories->push_back(TidyCategoryName(text));
      } else {
        item.SetHasCategoria(false);
      }
    }
  }
  item.SetCategorie(std::move(categories));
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
  return id.find_first_of("[]=;\r\n") == std::string::npos;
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

SoftwareList LoadCatalog(const std::string& file_name, const SoftwareList& derived, CatalogueDates& dates,
                         LoadProgress* progress) {
  SoftwareList result;
  const bool user_file = file_name == "ZAM_EXT.xml";
  pugi::xml_document doc;
  if (!ReadCatalogueDocument(file_name, user_file, doc)) return result;
  LoadProgress none;
  LoadProgress& report = progress ? *progress : none;
  report.AddToReport("");

  pugi::xml_node root = XmlRoot(doc);
  const std::string date = RootDate(root, file_name);
  struct Kind {
    const char* file;
    const char* line;
    std::string CatalogueDates::*date;
  };
  static const Kind kKinds[] = {{"ZAM_AVR.xml", "... Loading ISOs Antivirus ...", &CatalogueDates::AV},
                                {"ZAM_UTI.xml", "... Loading ISOs Utilities ...", &CatalogueDates::UT},
                                {"ZAM_LNX.xml", "... Loading ISOs Linux ...", &CatalogueDates::LNX}};
  for (const Kind& k : kKinds) {
    if (file_name != k.file) continue;
    report.AddToReport(k.line);
    report.SetStatusCaption(k.line);
    if (!date.empty()) dates.*k.date = date;
    report.SetStatusCaption("");
  }

  // Derived names: whether an entry of that name exists, and whether one of
  // them asks for persistence.
  std::unordered_map<std::string, bool> derived_names;
  for (const auto& d : derived) derived_names[d->GetName()] |= d->GetCreaPersistenza();

  std::vector<std::pair<std::string, std::string>> not_iso, not_usb;  // ISO.ini entries
  TextCipher cipher(DataKey);
  std::string plain;

  for (pugi::xml_node el = root.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element) continue;
    auto item = std::make_shared<Software>();
    item->SetCatalogueFile(file_name);
    bool accepted = false;
    std::string disp;
    for (pugi::xml_attribute a : el.attributes()) {
      const char* n = a.name();
      if (Is(n, "ID")) {
        item->SetID(a.value());
      } else if (Is(n, "name")) {
        item->SetName(a.value());
      } else if (Is(n, "nameISO")) {
        item->SetNameISO(a.value());
      } else if (Is(n, "version")) {
        item->SetVersion(a.value());
      } else if (Is(n, "disp")) {
        disp = a.value();
      } else if (Is(n, "derivata")) {
        auto it = derived_names.find(a.value());
        if (it != derived_names.end()) {
          item->SetDerived(true);
          item->SetDerivata(a.value());
          if (it->second) item->SetCreaPersistenza(true);
          accepted = true;
        }
      } else if (Is(n, "supporto")) {
        if (HasLetterL(a.value())) accepted = true;
      } else if (Is(n, "tipo")) {
        item->SetHasTipo(true);
        item->SetTipo(a.value());
      }
    }
    if (user_file && el.first_attribute()) accepted = true;

    if (!IsSafeIdentifier(item->GetID())) {
      WriteLog("Catalogue item skipped, identifier not usable: " + item->GetID() + " (" + file_name + ")");
      continue;
    }
    if (disp == "u") not_iso.emplace_back(item->GetID(), "u");
    if (disp == "i") not_usb.emplace_back(item->GetID(), "i");
    if (!accepted) continue;

    for (pugi::xml_node child = el.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (Is(child.name(), "infos")) {
        ReadInfos(child, *item, true);
      } else if (Is(child.name(), "regole")) {
        auto rules = std::make_shared<RuleList>();
        for (pugi::xml_node r = child.first_child(); r; r = r.next_sibling()) {
          if (r.type() != pugi::node_element) continue;
          pugi::xml_attribute key = XmlFirstAttribute(r);
          const char* name = key ? key.value() : "";
          if (!DecipherRule(cipher, file_name, name, r.text().get(), plain)) continue;
          if (Is(name, "DirEstrazione")) {
            item->SetDirEstrazione(plain);
          } else if (Is(name, "NomeSoftware")) {
            item->SetNomeSoftware(plain);
          } else if (Is(name, "NomeBCD")) {
            item->SetNomeBCD(plain);
          } else if (Is(name, "NomeWim")) {
            item->SetNomeWim(plain);
          } else if (Is(name, "NomeMenuPE")) {
            item->SetNomeMenuPE(plain);
          } else {
            if (Is(name, "CreaPersistenza")) item->SetCreaPersistenza(true);
            rules->push_back(std::make_shared<Rule>(name, plain));
          }
        }
        item->SetRegole(std::move(rules));
      }
    }
    if (!IsSafeFolderValue(item->GetDirEstrazione())) {
      WriteLog("Catalogue item skipped, extraction folder not usable: " + item->GetID() + " " +
               item->GetDirEstrazione() + " (" + file_name + ")");
      continue;
    }
    result.push_back(std::move(item));
  }

  if (!not_iso.empty() || !not_usb.empty()) {
    try {
      IniFile ini(CfgPath("ISO.ini"));
      ini.Batch([&](IniFile& f) {
        for (const auto& [id, v] : not_iso) f.WriteString("NotISO", id, v);
        for (const auto& [id, v] : not_usb) f.WriteString("NotUSB", id, v);
      });
    } catch (const IniError& e) {
      WriteLog(std::string("ISO.ini not written: ") + e.what());
    }
  }
  return result;
}

SoftwareList LoadDerivedCatalog(const std::string& file_name, CatalogueDates& dates) {
  SoftwareList result;
  std::error_code ec;
  if (!fs::exists(CfgPath(file_name), ec)) {
    WriteLog("File " + file_name + " not found");
    ShowMessage(GuardedMsg("rsfilespnotfound", "%s", "File %s not found", {file_name}));
    CurrentUi().Terminate(0);
  }
  pugi::xml_document doc;
  ReadShippedCatalogue(file_name, doc);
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
    for (pugi::xml_attribute a : el.attributes()) {
      if (Is(a.name(), "name")) item->SetName(a.value());
      else if (Is(a.name(), "supporto") && HasLetterL(a.value())) accepted = true;
    }
    auto rules = std::make_shared<RuleList>();
    pugi::xml_node holder = el.first_child();
    while (holder && holder.type() != pugi::node_element) holder = holder.next_sibling();
    if (holder) {
      for (pugi::xml_node r = holder.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element) continue;
        pugi::xml_attribute key = XmlFirstAttribute(r);
        const char* name = key ? key.value() : "";
        if (!DecipherRule(cipher, file_name, name, r.text().get(), plain)) continue;
        if (Is(name, "CreaPersistenza")) item->SetCreaPersistenza(true);
        rules->push_back(std::make_shared<Rule>(name, plain));
      }
    }
    item->SetRegole(std::move(rules));
    if (accepted) result.push_back(std::move(item));
  }
  return result;
}

SoftwareList LoadSoftEngCatalog(const std::string& file_name, CatalogueDates& dates) {
  SoftwareList result;
  pugi::xml_document doc;
  if (!ReadCatalogueDocument(file_name, file_name == "ZAM_SOF_my.xml", doc)) return result;
  pugi::xml_node root = XmlRoot(doc);
  if (root.first_attribute()) {
    const std::string date = RootDate(root, file_name);
    if (!date.empty()) dates.SOF = date;
  }
  for (pugi::xml_node el = root.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element) continue;
    auto item = std::make_shared<Software>();
    item->SetCatalogueFile(file_name);
    for (pugi::xml_attribute a : el.attributes()) {
      const char* n = a.name();
      if (Is(n, "ID")) item->SetID(a.value());
      else if (Is(n, "name")) item->SetName(a.value());
      else if (Is(n, "nameFile")) item->SetNameISO(a.value());
      else if (Is(n, "version")) item->SetVersion(a.value());
    }
    if (!IsSafeIdentifier(item->GetID())) {
      WriteLog("Catalogue item skipped, identifier not usable: " + item->GetID() + " (" + file_name + ")");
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

}  // namespace velno
