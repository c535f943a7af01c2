/*
 * Backs the program's small dialogs: the one-line or two-line text input (boot timeouts, emulator
 * RAM, proxy login, renaming an item or rewriting its help text), the custom menu item, the
 * useful-software entry, the Extra item and the Windows image entry. Each dialog gets a Show or
 * New/Modify function that fills its fields from the settings or an item, and a Save function that
 * checks the fields, writes through the catalogue stores and returns an outcome. Field errors are
 * all collected before anything is written. Any exception from a store becomes the outcome's
 * failure or message text instead of escaping to the window.
 */
#include "catalogue/dialog_models.h"

#include <exception>
#include <filesystem>
#include <memory>

#include "catalogue/extra_content.h"
#include "catalogue/list_files.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/settings_keys.h"

namespace velno {

namespace {

// The text of a failed file operation, for a message box.
std::string FailureText(const std::exception& e) {
  // An exception with an empty what() still yields a readable text, so the message box is never
  // blank.
  std::string what = e.what();
  return what.empty() ? std::string("File handling error") : what;
}

// The text before the last "/" ("" when there is none).
std::string FolderPart(const std::string& path) {
  // "a/b/c.iso" gives "a/b"; "c.iso" gives ""; "/c.iso" also gives "", because the slash sits at
  // index 0.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The last four characters, lower-cased.
std::string LowerTail4(const std::string& s) { return LowerAscii(s.size() >= 4 ? s.substr(s.size() - 4) : s); }

// The error_code overload keeps a missing or unreadable path from throwing; any failure counts as
// not a directory.
bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// The item's name fills the %s of the label above the help-text field, shared by the rename and
// help-text modes.
std::string RewriteHelpLabel(const Software& item) {
  return GuardedMsg("rsrewriteth", "%s", "Rewrite text help for %s", {item.GetName()});
}

}  // namespace

int DialogTextSize() {
  return TextSizeSetting();
}

// ---------------------------------------------------------------- text input

InsertTextMode InsertTextModeOf(std::string_view text) {
  // The match is exact and case-sensitive, so "iso" or "Proxy" gives InsertTextMode::None.
  static const std::pair<std::string_view, InsertTextMode> kModes[] = {
      {"ISO", InsertTextMode::Iso},
      {"USB", InsertTextMode::Usb},
      {"memoryRAM", InsertTextMode::MemoryRam},
      {"proxy", InsertTextMode::Proxy},
      {"NAME_TEXT", InsertTextMode::NameText},
      {"NAME_TEXT_Ex", InsertTextMode::NameTextEx},
      {"NAME_TEXT_SofEng", InsertTextMode::NameTextSofEng},
      {"Text_help", InsertTextMode::TextHelp},
      {"Text_help_Ex", InsertTextMode::TextHelpEx},
  };
  for (const auto& [name, mode] : kModes)
    if (name == text) return mode;
  return InsertTextMode::None;
}

bool IsRenameMode(InsertTextMode mode) {
  return mode == InsertTextMode::NameText || mode == InsertTextMode::NameTextEx ||
         mode == InsertTextMode::NameTextSofEng;
}

// Modes that work on one catalogue item and need it passed to InsertTextShow and InsertTextSave;
// the rename modes are a subset.
bool IsItemMode(InsertTextMode mode) {
  return IsRenameMode(mode) || mode == InsertTextMode::TextHelp || mode == InsertTextMode::TextHelpEx;
}

// Accepts one optional sign followed by digits only; spaces, an empty text or a bare sign give
// nullopt.
std::optional<int32_t> ParseWholeNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stops before the int64 accumulator can overflow on long input; 2147483648 is let through so
    // that "-2147483648" can become INT32_MIN.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  // "2147483648" passes the loop but fails here, while "-2147483648" passes as INT32_MIN.
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

InsertTextView InsertTextShow(InsertTextMode mode, const Software* item) {
  InsertTextView v;
  switch (mode) {
    case InsertTextMode::None:
      break;
    case InsertTextMode::Iso:
    case InsertTextMode::Usb: {
      const bool iso = mode == InsertTextMode::Iso;
      v.title = Msg("rstitletout");
      v.label1 = GuardedMsg("rssettimeoutboot", "%s", "Set timeout, in seconds, for boot %s", {iso ? "ISO" : "USB"});
      // 400 is the value passed for a missing setting; the same key pair is written back by
      // SaveNumber.
      v.text1 = std::to_string(ReadSettingInteger(iso ? "ISO" : "USB", iso ? "TimeoutISO" : "TimeoutUSB", 400));
      break;
    }
    case InsertTextMode::MemoryRam:
      v.title = Msg("rssettitleram");
      // The two messages are joined by "\n\r" so the example appears on its own line under the
      // label.
      v.label1 = Msg("rssetmemoryram") + "\n\r" + Msg("rsexampleram");
      v.text1 = std::to_string(ReadSettingInteger("Qemu", "memoryRAM", 512));
      break;
    case InsertTextMode::Proxy:
      v.title = Msg("rssetproxy");
      v.label1 = Msg("rssetproxyuser");
      v.text1 = ReadSettingString("Download", "proxy_user");
      v.width1 = 300;
      // The second field holds the password and is masked; both fields start from the stored
      // settings.
      v.second = true;
      v.label2 = Msg("rssetproxypass");
      v.text2 = ReadSettingString("Download", "proxy_pass");
      v.masked2 = true;
      break;
    case InsertTextMode::NameText:
    case InsertTextMode::NameTextEx:
    case InsertTextMode::NameTextSofEng:
      v.title = Msg("rssettexthelp");
      v.label1 = Msg("rsrenamesoft");
      v.width1 = 300;
      v.second = true;
      // Without an item the fields stay empty and no help label is set.
      if (item) {
        v.text1 = item->GetName();
        v.label2 = RewriteHelpLabel(*item);
        v.text2 = item->GetTextHelp();
      }
      // The default buttons are on for every rename mode except NameTextEx; in the help-only modes
      // only TextHelp gets one.
      v.default1 = v.default2 = mode != InsertTextMode::NameTextEx;
      break;
    case InsertTextMode::TextHelp:
    case InsertTextMode::TextHelpEx:
      v.title = Msg("rssettexthelp");
      v.width1 = 300;
      if (item) {
        v.label1 = RewriteHelpLabel(*item);
        v.text1 = item->GetTextHelp();
      }
      v.default1 = mode == InsertTextMode::TextHelp;
      break;
  }
  return v;
}

namespace {

// A text that is not a whole number leaves close false, so the dialog stays open showing the
// message and nothing is written.
InsertTextOutcome SaveNumber(const std::string& text, const char* section, const char* key) {
  InsertTextOutcome out;
  const auto number = ParseWholeNumber(text);
  if (!number) {
    out.message = Msg("rsinvalidfn");
    return out;
  }
  WriteSettingInteger(section, key, *number);
  out.close = true;
  return out;
}

InsertTextOutcome SaveProxy(const std::string& user, const std::string& password) {
  InsertTextOutcome out;
  // Both fields are required; a half-filled login is refused and nothing is stored.
  if (user.empty() || password.empty()) {
    out.message = Msg("rsincomparam");
    return out;
  }
  WriteSetting("Download", "proxy_user", user);
  WriteSetting("Download", "proxy_pass", password);
  // The file now holds a password: readable and writable by its owner alone,
  // also when an older file had wider rights.
  std::error_code ec;
  std::filesystem::permissions(SettingsPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  // A failed mode change is only logged; the proxy values are already written and the dialog still
  // closes.
  if (ec) WriteLog("Settings file mode not changed: %s", {ec.message()});
  out.close = true;
  return out;
}

// The new name is refused when the catalogue or the loaded-ISO store already uses it, with a fixed
// English message and the item left unchanged.
InsertTextOutcome SaveRename(const std::string& name, const std::string& help, Software& item) {
  InsertTextOutcome out;
  WriteLog("NomeSoftware=%s", {name});
  WriteLog("TexctHelp=%s", {help});
  const bool in_catalogue = IsNameInCatalogue(item, name);
  if (!in_catalogue) WriteLog("NoCheckName");
  const bool in_store = IsNameInLoadedIsos(item, name);
  if (!in_store) WriteLog("CheckCustomName");
  if (in_catalogue || in_store) {
    out.message = "Error changing name";
    return out;
  }
  // The store is written first; the item changes only when that worked.
  Software changed = item;
  changed.SetName(name);
  changed.SetTextHelp(help);
  WriteLoadedIsoEntry(changed);
  item.SetName(name);
  item.SetTextHelp(help);
  out.close = true;
  return out;
}

// Same order as SaveRename (store first, then the item), without any name check.
InsertTextOutcome SaveHelp(const std::string& help, Software& item) {
  Software changed = item;
  changed.SetTextHelp(help);
  WriteLoadedIsoEntry(changed);
  item.SetTextHelp(help);
  InsertTextOutcome out;
  out.close = true;
  return out;
}

}  // namespace

// Item modes called without an item return an empty outcome: no message and no close.
InsertTextOutcome InsertTextSave(InsertTextMode mode, const std::string& text1, const std::string& text2,
                                 Software* item) {
  try {
    switch (mode) {
      case InsertTextMode::None: return {};
      case InsertTextMode::Iso: return SaveNumber(text1, "ISO", "TimeoutISO");
      case InsertTextMode::Usb: return SaveNumber(text1, "USB", "TimeoutUSB");
      case InsertTextMode::MemoryRam: return SaveNumber(text1, "Qemu", "memoryRAM");
      case InsertTextMode::Proxy: return SaveProxy(text1, text2);
      case InsertTextMode::NameText:
      case InsertTextMode::NameTextEx:
      case InsertTextMode::NameTextSofEng:
        if (!item) return {};
        return SaveRename(text1, text2, *item);
      case InsertTextMode::TextHelp:
      case InsertTextMode::TextHelpEx:
        if (!item) return {};
        return SaveHelp(text1, *item);
    }
  } catch (const std::exception& e) {
    InsertTextOutcome out;
    out.message = FailureText(e);
    return out;
  }
  // Reached only for a mode value outside the enumeration.
  return {};
}

// Button 2 or a help-only mode asks for the help text, otherwise the name. The catalogue's default
// is preferred; when it has none, or reading it failed (only logged), the item's current value is
// returned.
std::string InsertTextDefault(InsertTextMode mode, int button, const Software& item) {
  CatalogueTexts texts;
  try {
    texts = CatalogueDefaultTexts(item);
  } catch (const std::exception& e) {
    WriteLog("Default text not read: %s", {e.what()});
  }
  const bool help = button == 2 || mode == InsertTextMode::TextHelp || mode == InsertTextMode::TextHelpEx;
  if (help) return texts.help.value_or(item.GetTextHelp());
  return texts.name.value_or(item.GetName());
}

// ---------------------------------------------------------------- custom menu item

ExtraItemMenuSave SaveExtraItemMenu(const ExtraItemMenuForm& form) {
  // All three fields are checked before returning, so every empty one is marked at once.
  ExtraItemMenuSave out;
  if (form.name.empty()) out.errors.name = Msg("rsinsertname");
  if (form.kernel.empty()) out.errors.kernel = Msg("rsinsertkernel");
  if (form.append.empty()) out.errors.append = Msg("rsinsertappend");
  if (out.errors.Any()) return out;
  try {
    out.section = AddExtraItemMenu({form.name, form.kernel, form.append});
    out.saved = true;
  } catch (const std::exception& e) {
    out.failure = FailureText(e);
  }
  return out;
}

// ---------------------------------------------------------------- useful software

SoftEngSave SaveSoftEngForm(const SoftEngForm& form) {
  SoftEngSave out;
  if (form.name.empty()) out.errors.name = Msg("rsinsertname");
  if (form.name_file.empty()) out.errors.name_file = Msg("rsinsertnamesoft");
  // The home link is normalised before the error check, so the form can show the corrected link
  // even when saving is refused.
  out.link_home = WithHttpPrefix(form.link_home);
  if (out.errors.Any()) return out;
  Software item;
  item.SetName(form.name);
  item.SetNameISO(form.name_file);
  item.SetVersion(form.version);
  item.SetLinkDownload(form.link_download);
  item.SetLinkHome(out.link_home);
  item.SetTextHelp(form.notes);
  item.SetCategorie(std::make_shared<CategoryList>(SplitSoftEngCategories(form.categories)));
  try {
    // 0 saved; 1 the name is already used; any other code means the file name is already used.
    switch (AddSoftEngItem(item)) {
      case 0: out.saved = true; break;
      case 1: out.errors.name = Msg("rsnameass"); break;
      default: out.errors.name_file = Msg("rsnameisoass"); break;
    }
  } catch (const std::exception& e) {
    out.failure = FailureText(e);
  }
  return out;
}

// ---------------------------------------------------------------- Extra item

const std::vector<std::string>& ExtraMenuTypes() {
  // The order matters: tipo_index in ExtraForm is an index into this list, both when filling and
  // when saving.
  static const std::vector<std::string> kTypes = {"Antivirus", "Utility", "Linux"};
  return kTypes;
}

const std::vector<std::string>& ExtraBootModeCaptions() {
  static const std::vector<std::string> kModes = {"GRUB",
                                                  "GRUB in RAM",
                                                  "memdisk in RAM",
                                                  "memdisk in RAM - raw",
                                                  "Automenu ISO - Test",
                                                  "EFI File - Test"};
  return kModes;
}

ExtraForm NewExtraForm(const std::vector<std::string>& derived_names) {
  ExtraForm f;
  f.derived_names = derived_names;
  return f;
}

// For a derived item derivata_index is the first derived name equal to the item's; with no match
// it keeps ExtraForm's initial value. Otherwise the boot mode comes from the item.
ExtraForm ModifyExtraForm(const std::vector<std::string>& derived_names, const Software& item) {
  ExtraForm f = NewExtraForm(derived_names);
  f.modify = true;
  f.name = item.GetName();
  if (item.GetDerived()) {
    f.derived_kind = true;
    for (size_t i = 0; i < derived_names.size(); ++i)
      if (derived_names[i] == item.GetDerivata()) {
        f.derivata_index = static_cast<int>(i);
        break;
      }
  } else {
    f.derived_kind = false;
    f.boot_mode = ExtraBootModeOf(item);
  }
  if (item.GetHasTipo()) {
    f.has_tipo = true;
    const auto& types = ExtraMenuTypes();
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == item.GetTipo()) f.tipo_index = static_cast<int>(i);
  }
  f.name_iso = item.GetNameISO();
  f.version = item.GetVersion();
  if (item.GetCategorie()) {
    for (const auto& c : *item.GetCategorie()) {
      // Categories are joined with ";", for example {"Rescue", "Disk"} becomes "Rescue;Disk".
      if (!f.categories.empty()) f.categories += ";";
      f.categories += c;
    }
  }
  f.link_download = item.GetLinkDownload();
  f.link_home = item.GetLinkHome();
  f.text_help = item.GetTextHelp();
  f.note = item.GetNote();
  f.id = item.GetID();
  f.dir_estrazione = item.GetDirEstrazione();
  return f;
}

ExtraSave SaveExtraForm(const ExtraForm& form) {
  ExtraSave out;
  ExtraItemInput in;
  in.name = form.name;
  in.name_iso = form.name_iso;
  in.version = form.version;
  in.derived_kind = form.derived_kind;
  // An index outside the list leaves the derived name (and below, the type) empty;
  // ValidateExtraItem then judges the input.
  if (form.derivata_index >= 0 && form.derivata_index < static_cast<int>(form.derived_names.size()))
    in.derivata = form.derived_names[form.derivata_index];
  in.boot_mode = form.boot_mode;
  in.has_tipo = form.has_tipo;
  const auto& types = ExtraMenuTypes();
  if (form.tipo_index >= 0 && form.tipo_index < static_cast<int>(types.size())) in.tipo = types[form.tipo_index];
  in.link_download = form.link_download;
  in.text_help = form.text_help;
  in.note = form.note;
  in.categories = form.categories;
  in.id = form.id;
  in.dir_estrazione = form.dir_estrazione;

  out.errors = ValidateExtraItem(in);
  out.link_home = WithHttpPrefix(form.link_home);
  if (out.errors.Any()) return out;
  in.link_home = out.link_home;
  try {
    // The same result codes as AddSoftEngItem: 0 saved, 1 name taken, anything else image name
    // taken.
    const int result = form.modify ? ModifyExtraItem(in) : AddExtraItem(in);
    if (result == 0) out.saved = true;
    else if (result == 1) out.errors.name = Msg("rsnameass");
    else out.errors.name_iso = Msg("rsnameisoass");
  } catch (const std::exception& e) {
    out.failure = FailureText(e);
  }
  return out;
}

// ---------------------------------------------------------------- Windows image

WindowsImageForm NewWindowsImageForm(const Software& base) {
  WindowsImageForm f;
  f.name = base.GetName();
  return f;
}

// The open dialog starts in the folder of the path already typed when that folder exists, else in
// the configured image folder.
std::string WindowsImageStartFolder(const std::string& iso_text) {
  const std::string folder = FolderPart(iso_text);
  if (IsDirectory(folder)) return folder;
  return ReadSetting(setting::IsoDirectory);
}

// An empty result means the chosen file may be used; otherwise the text is shown to the user,
// either "already used" or a store failure.
std::string WindowsImagePicked(const std::string& path) {
  try {
    return IsoInLoadedIsos(path) ? Msg("rsnameisoass") : std::string();
  } catch (const std::exception& e) {
    return FailureText(e);
  }
}

WindowsImageSave SaveWindowsImageForm(const Software& base, const WindowsImageForm& form) {
  WindowsImageSave out;
  if (form.name.empty()) out.errors.name = Msg("rsinsertname");
  if (form.iso.empty()) {
    out.errors.iso = Msg("rsinsertnameiso");
  } else {
    // The extension test ignores case, so "Win.ISO" passes; a text shorter than four characters
    // such as "iso" is compared whole and fails.
    const std::string tail = LowerTail4(form.iso);
    if (tail != ".iso" && tail != ".img") out.errors.iso = Msg("rsfalsenameiso");
  }
  if (out.errors.Any()) return out;
  try {
    // Only the names of the Windows catalogue are compared: its image names
    // are patterns for the kind of image this entry adds, so the chosen
    // file is not compared with them.
    const int found = WindowsNameInCatalogue(form.name, std::string());
    // 1 means the name is taken; 2 means the image name is taken, though no file name is passed to
    // the comparison.
    if (found == 1) {
      out.errors.name = Msg("rsnameass");
      return out;
    }
    if (found == 2) {
      out.errors.iso = Msg("rsnameisoass");
      return out;
    }
    // The new entry's ID is returned with the outcome for the caller to use.
    out.id = WriteWindowsEntry(base, form.name, form.iso, form.help);
    out.saved = true;
  } catch (const std::exception& e) {
    out.failure = FailureText(e);
  }
  return out;
}

}  // namespace velno
