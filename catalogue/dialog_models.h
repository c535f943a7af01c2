// What the catalogue dialogs decide, without widgets: each dialog's fields
// are a plain struct, and one call per action (show, save, default, choose)
// computes what the window shows next and does the file work through the
// data layer (settings, user_catalogues.h, list_files.h, extra_content.h).
// The GTK classes in catalogue/ui/ only copy widgets to and from these
// structs.
//
// Dialogs:
//   text input        TInsertText      settings modes (boot timeouts, QEMU memory,
//                                      proxy) and item modes (rename, help text)
//   custom menu item  TFormExtraItem   a new [Item_Menu_<n>] of CFG/extra.ini
//   useful software   TFormOther       a new entry of CFG/ZAM_SOF_my.xml
//   Extra item        TFormExtra       add or modify an entry of CFG/ZAM_EXT.xml
//   Windows image     TFormWIN         a new Windows entry of CFG/iso_loaded.xml
//
// Error texts come from the message table in the current language. A file
// that cannot be read or written never escapes as an exception: the save
// answers with `failure` (the reader's or writer's message) and the dialog
// stays open with the user's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/user_catalogues.h"
#include "core/software.h"

namespace velno {

// [Settings] textsize of CFG/VELNO.ini, 10 when absent (or not a size).
int DialogTextSize();

// ---------------------------------------------------------------- text input

enum class InsertTextMode {
  None,            // the instance the main block creates and never shows
  Iso,             // "ISO"               [ISO] TimeoutISO
  Usb,             // "USB"               [USB] TimeoutUSB
  MemoryRam,       // "memoryRAM"         [Qemu] memoryRAM
  Proxy,           // "proxy"             [Download] proxy_user, proxy_pass
  NameText,        // "NAME_TEXT"         rename, Antivirus/Utility/Linux/Windows
  NameTextEx,      // "NAME_TEXT_Ex"      rename, Extra list
  NameTextSofEng,  // "NAME_TEXT_SofEng"  rename, useful software
  TextHelp,        // "Text_help"         help text, Antivirus/Utility/Linux/Windows
  TextHelpEx,      // "Text_help_Ex"      help text, Extra list
};
// The mode named by the opener's text (exact); None for any other text.
InsertTextMode InsertTextModeOf(std::string_view text);
bool IsItemMode(InsertTextMode mode);
bool IsRenameMode(InsertTextMode mode);

// What the dialog shows.
struct InsertTextView {
  std::string title;
  std::string label1, text1;
  int width1 = 200;
  bool second = false;         // LabelDescr2, EditText2 (and Default2) shown
  std::string label2, text2;
  int width2 = 300;
  bool masked2 = false;        // the password field
  bool default1 = false, default2 = false;
};
// Fills the fields for the mode: the settings modes read CFG/VELNO.ini, the
// item modes the item (which must be given for them).
InsertTextView InsertTextShow(InsertTextMode mode, const Software* item);

struct InsertTextOutcome {
  bool close = false;          // saved: the dialog closes
  std::string message;         // else the text of the plain message box
};
// "Save". Settings modes write CFG/VELNO.ini (owner-only file); item modes
// check the new name (rename), write the item's entry of CFG/iso_loaded.xml
// and only then change the item in place.
InsertTextOutcome InsertTextSave(InsertTextMode mode, const std::string& text1, const std::string& text2,
                                 Software* item);
// "Default" (button 1 or 2): the catalogue's own text for the edit, or the
// item's current value when the catalogue has none.
std::string InsertTextDefault(InsertTextMode mode, int button, const Software& item);

// A whole number as the settings modes take it: optional sign, decimal
// digits, within 32 bits; nothing else (no blanks, no fraction).
std::optional<int32_t> ParseWholeNumber(std::string_view text);

// ---------------------------------------------------------------- custom menu item

struct ExtraItemMenuForm {
  std::string name;
  std::string kernel = "/boot/grub.exe";
  std::string append = "APPEND --config-file=\"";
};
struct ExtraItemMenuErrors {
  std::string name, kernel, append;
  bool Any() const { return !name.empty() || !kernel.empty() || !append.empty(); }
};
struct ExtraItemMenuSave {
  bool saved = false;
  ExtraItemMenuErrors errors;
  int section = -1;            // the number of the new Item_Menu_<n>
  std::string failure;
};
// Checks the three fields (only emptiness) and, when all are filled, writes
// the new entry exactly as typed.
ExtraItemMenuSave SaveExtraItemMenu(const ExtraItemMenuForm& form);

// ---------------------------------------------------------------- useful software

struct SoftEngForm {
  std::string name, name_file, version, link_download, link_home, categories, notes;
};
struct SoftEngErrors {
  std::string name, name_file;
  bool Any() const { return !name.empty() || !name_file.empty(); }
};
struct SoftEngSave {
  bool saved = false;
  SoftEngErrors errors;
  std::string link_home;       // the home link as the edit must show it now
  std::string failure;
};
SoftEngSave SaveSoftEngForm(const SoftEngForm& form);

// ---------------------------------------------------------------- Extra item

inline constexpr const char* kExtraModeNew = "nuovo";
inline constexpr const char* kExtraModeModify = "modifica";

// The three menu types the dialog offers, and the boot modes' captions.
const std::vector<std::string>& ExtraMenuTypes();
const std::vector<std::string>& ExtraBootModeCaptions();

struct ExtraForm {
  bool modify = false;
  std::vector<std::string> derived_names;   // the items of ComboDerivata
  std::string name, name_iso, version, categories, link_download, link_home, text_help, note;
  bool derived_kind = true;                 // RadioDerivata ticked (else RadioMode)
  int derivata_index = -1;                  // ComboDerivata's selection (-1: none)
  int boot_mode = 0;                        // ComboMode's selection
  bool has_tipo = false;                    // CheckType ticked
  int tipo_index = -1;                      // ComboType's selection (-1: none)
  // Modify: the edited item's identifier and extraction folder (kept).
  std::string id, dir_estrazione;
};
// A new item's empty form (mode "nuovo").
ExtraForm NewExtraForm(const std::vector<std::string>& derived_names);
// The form of an existing item (mode "modifica"): kind and boot mode as the
// item has them; they cannot change.
ExtraForm ModifyExtraForm(const std::vector<std::string>& derived_names, const Software& item);

struct ExtraSave {
  bool saved = false;
  ExtraItemErrors errors;
  std::string link_home;       // the home link as the edit must show it now
  std::string failure;
};
ExtraSave SaveExtraForm(const ExtraForm& form);

// ---------------------------------------------------------------- Windows image

struct WindowsImageForm {
  std::string name, iso, help;
};
struct WindowsImageErrors {
  std::string name, iso;
  bool Any() const { return !name.empty() || !iso.empty(); }
};
// The form as the dialog opens: the base item's name.
WindowsImageForm NewWindowsImageForm(const Software& base);
// Where "Choose" opens: the folder of the typed path when it exists, else the
// image folder setting ([Settings] ISO_directory, default <program folder>/ISO).
std::string WindowsImageStartFolder(const std::string& iso_text);
// The file the user picked: empty when it can go into the field, else the
// error for the ISO field (the image is recorded for another item already).
std::string WindowsImagePicked(const std::string& path);

struct WindowsImageSave {
  bool saved = false;
  WindowsImageErrors errors;
  std::string id;              // the new entry's identifier
  std::string failure;
};
WindowsImageSave SaveWindowsImageForm(const Software& base, const WindowsImageForm& form);

}  // namespace velno
