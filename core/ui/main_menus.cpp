// The main window's menus: one table of every menu and item, read top to
// bottom as the menu bar shows them, and the short loop that builds it.
// A row names the item (Control/MenuItem find it by that name), gives its
// English caption (translated as "tformmain.<name>.caption"), its kind and,
// for the commands of this window, what choosing it does. The other
// subsystems bind their commands to their items with OnMenu.
#include "core/globals.h"
#include "core/options.h"
#include "core/ui/mainwindow.h"
#include "core/webaddr.h"

namespace velno::ui {

// The kinds of menu rows. A Menu row opens a submenu and the next End row closes it, so the table
// nests by pairs of Menu and End, like brackets. Item, Check and Radio rows can carry commands;
// Separator rows never do.
enum class TFormMain::MenuEntry { Menu, End, Item, Check, Radio, Separator };

// One row of the menu table. BuildMenus turns each row into a widget and binds its command. Rows
// are built with the helper functions below, so every field left out keeps its default.
struct TFormMain::MenuRow {
  MenuEntry kind;
  // The item's name. It becomes the widget name and the key in menu_, and for a check item also
  // the key in checked_. An empty name leaves the item unregistered, so nothing can find it by
  // name.
  const char* name = "";
  const char* caption = "";
  // A command of this window; null for an item whose subsystem binds it.
  void (*command)(TFormMain&) = nullptr;
  // A check item that toggles the boolean setting [section] key.
  const char* section = nullptr;
  // Read only when command is null and section is set. BuildMenus then binds a handler that writes
  // the flipped state back through ToggleOption.
  const char* key = nullptr;
  // Set through Disabled(). The item is built insensitive, and other code can enable it later
  // through MenuItem or SetEnabled.
  bool disabled = false;  // greyed out in the window's design
  // Set through Hidden(). The item is hidden and marked no-show-all, so the window's show_all()
  // leaves it hidden. A hidden Menu row still builds its submenu and the items inside it.
  bool hidden = false;    // hidden for the whole run, also when the menus are shown all at once
  // False only for the language menu's placeholder item. Such a row keeps its English caption and
  // is not registered with DesignCaption, so Retranslate never touches it.
  bool design = true;     // its caption is a design text, translated with the window
};

namespace {

using Row = TFormMain::MenuRow;
using E = TFormMain::MenuEntry;

// Aggregate initialisation fills kind, name and caption in declaration order. Every later field
// keeps its default, so a plain Menu row is enabled, shown and translated.
constexpr Row Menu(const char* name, const char* caption) { return {E::Menu, name, caption}; }
// Closes the innermost open Menu row. It carries no name, so BuildMenus only pops its stack of
// open menus for it.
constexpr Row End() { return {E::End}; }
// With no command, the item does nothing until a subsystem binds one with OnMenu under the same
// name.
constexpr Row Item(const char* name, const char* caption, void (*command)(TFormMain&) = nullptr) {
  return {E::Item, name, caption, command};
}
// A check item with its own command. The command must set the new state itself through SetChecked,
// because MenuActivated first restores the state stored before the click.
constexpr Row Check(const char* name, const char* caption, void (*command)(TFormMain&) = nullptr) {
  return {E::Check, name, caption, command};
}
// A check item whose command only toggles its setting.
constexpr Row Toggle(const char* name, const char* caption, const char* section, const char* key) {
  // The command pointer stays null on purpose, so BuildMenus binds the generic toggle from section
  // and key instead.
  return {E::Check, name, caption, nullptr, section, key};
}
// Built as a check item drawn as a radio button, with no radio group. Keeping only one item of a
// set checked is up to the command; SetUefiManager does this for the UEFI items.
constexpr Row Radio(const char* name, const char* caption, void (*command)(TFormMain&) = nullptr) {
  return {E::Radio, name, caption, command};
}
// An unnamed separator is appended but not registered. A named one can later be hidden by name, as
// HideUnavailableMenuItems does with the USB separators.
constexpr Row Separator(const char* name = "") { return {E::Separator, name}; }
// Takes the row by value and returns the changed copy, so it can wrap any row helper inside the
// constexpr table.
constexpr Row Disabled(Row row) {
  row.disabled = true;
  return row;
}
// Takes the row by value and returns the changed copy, in the same way as Disabled.
constexpr Row Hidden(Row row) {
  row.hidden = true;
  return row;
}

}  // namespace

// The table is a function-local static, built on the first call and shared by every later call and
// window. Rows appear in menu-bar order, and each Menu row's items follow it up to its matching
// End.
const std::vector<TFormMain::MenuRow>& TFormMain::MenuTable() {
  using W = TFormMain;
  // Indentation mirrors the nesting. Each Menu row must be closed by exactly one End row, or
  // BuildMenus puts later rows into the wrong menu or pops its stack past the menu bar.
  static const std::vector<MenuRow> table = {
      Menu("MenuFile", "_File"),
        Item("MenuFileChooseISO", "Choose ISO Folder", [](W& w) { w.MenuFileChooseISOClick(); }),
        Item("MenuFileRefresh", "Refresh"),
        Separator(),
        Item("MenuFileSelectAll", "Select all ISOs availables"),
        Item("MenuFileDeselect", "Deselect all ISO's availables"),
        Item("MenuFileSaveList", "Save selected images list"),
        Item("MenuFileLoadList", "Load selected images saved"),
        Separator(),
        // The image tools.
        Item("MenuFileOpenISO", "Open ISO Folder"),
        Item("MenuFileISOIntegrity", "Check ISO integrity"),
        Item("MenuFileCheckHash", "Check image Hash"),
        Item("MenuFileCompHashText", "Compare image Hash with text"),
        Item("MenuFileCompHashFile", "Compare two images Hash"),
        Item("MenuFileCheckFunct", "Check elementary actions"),
        Separator(),
        Item("MenuFileDeleteOLDIm", "Delete old images", [](W& w) { w.MenuFileDeleteOLDImClick(); }),
        Item("MenuFileDeleteLog", "Delete old logs", [](W& w) { w.MenuFileDeleteLogClick(); }),
        Item("MenuFileDeleteTemp", "Delete temporary files", [](W& w) { w.MenuFileDeleteTempClick(); }),
        Item("MenuFileCleanReport", "Clean report", [](W& w) { w.ClearReport(); }),
        Item("MenuFileSaveReport", "Save report", [](W& w) { w.creaLogClick(); }),
        Separator(),
        Menu("MenuFont", "Font size"),
          Item("MenuFont25", "Show font at 25%", [](W& w) { w.FontCommand(FontSizeFixed(8)); }),
          Item("MenuFont50", "Show font at 50%", [](W& w) { w.FontCommand(FontSizeFixed(6)); }),
          Item("MenuFontDecrease", "Decrease Font", [](W& w) { w.FontCommand(FontSizeDecrease()); }),
          Item("MenuFontIncrease", "Increase Font", [](W& w) { w.FontCommand(FontSizeIncrease()); }),
          Item("MenuFontReset", "Reset", [](W& w) { w.FontCommand(FontSizeReset()); }),
        End(),
        Item("MenuFileReset", "Reset settings", [](W& w) { w.MenuFileResetClick(); }),
        Separator(),
        Item("MenuFileExit", "Exit", [](W& w) { w.closeAllClick(); }),
      End(),

      Menu("MenuUSB", "_USB"),
        Item("MenuUSBCrea", "Create USB"),
        Item("MenuUSBSearch", "Search USB"),
        Item("MenuUSBFormat", "Format USB"),
        Item("MenuUSBUpdateMenu", "Update menu"),
        Separator("MenuUSBSeparator1"),
        Disabled(Item("MenuUSBPartition", "Partition USB")),
        Disabled(Item("MenuUSBRebuildPartition", "Rebuild USB Partition")),
        Item("MenuUSBFixKestrun", "Fix old kestrun"),
        Item("MenuUSBFixBootsect", "Fix boot sector"),
        Separator("MenuUSBSeparator9"),
        Menu("MenuUSBMenuEFI", "Menu EFI"),
          Check("MenuUSBEFI", "Use menu EFI", [](W& w) { w.MenuUSBEFIClick(); }),
          Hidden(Item("MenuUsbEfiSB", "Enable Signed for Secure Boot")),
          Hidden(Item("MenuUsbEfiScanfor", "Customized Scanfor")),
        End(),
        Menu("MenuUSBPersistence", "Persistence"),
          Toggle("MenuUSBPersistenceOn", "Active persistence", "USB", "Persistence"),
          Item("MenuUSBFormatPers", "Format persistence"),
        End(),
        Toggle("MenuUSBTimeUse", "Enable boot timeout", "USB", "TimeoutUseUSB"),
        Item("MenuUSBTimeout", "Set boot timeout"),
        Item("MenuUSBChangeTemp", "Change temporary folder", [](W& w) {
          // An empty optional, such as a cancelled choice, leaves the current temporary folder
          // unchanged.
          if (auto folder = ChangeTempFolder()) w.temp_folder_ = *folder;
        }),
        Check("MenuUSBEstDir", "Direct Extraction", [](W& w) { w.SetChecked("MenuUSBEstDir", ToggleDirectExtract()); }),
        Toggle("MenuUSBRWiso", "Rewrite ISO", "USB", "RWiso"),
        Check("MenuUSBNTFS", "Enable NTFS Support", [](W& w) {
          // The item is always forced back to unchecked before the notice appears, so it never
          // shows as on.
          w.SetChecked("MenuUSBNTFS", false);
          ShowNtfsNotAvailable();
        }),
        Check("MenuUSBHideHD", "Hide HardDisks", [](W& w) {
          // ToggleOption receives the state from before the click and returns the new one. The
          // drive search then runs again, so the drive list reflects whether hard disks are
          // hidden.
          w.SetChecked("MenuUSBHideHD", ToggleOption("USB", "HideHD", w.IsChecked("MenuUSBHideHD")));
          w.services_.drives->SearchUSB();
        }),
        Toggle("MenuUSBuseoldgrub", "Use old GRUB 0.4.4", "USB", "old_grub"),
        Check("MenuUSBDisabKestrun", "Disable kestrun", [](W& w) {
          // Takes the state from before the click, and the returned state is shown as the new
          // check mark.
          w.SetChecked("MenuUSBDisabKestrun", ToggleCompanion(w.IsChecked("MenuUSBDisabKestrun")));
        }),
        Separator("MenuUSBSeparator2"),
        Menu("MenuBlackList", "BlackList Unit"),
          Check("MenuBLEn", "Enable remove blacklist", [](W& w) {
            // Same pattern as the hide-hard-disk item. The blacklist option changes which drives
            // are listed, so the search runs again.
            w.SetChecked("MenuBLEn", ToggleOption("USB", "BlackList", w.IsChecked("MenuBLEn")));
            w.services_.drives->SearchUSB();
          }),
          Item("MenuBLList", "Black List Unit USB"),
        End(),
        Toggle("MenuUSBShutd", "Enable auto shutdown", "USB", "Shutdown"),
      End(),

      Menu("MenuISO", "_ISO"),
        Item("MenuISOCrea", "Create ISO"),
        Separator(),
        Toggle("MenuISOTimeUse", "Enable boot timeout", "ISO", "TimeoutUseISO"),
        Item("MenuISOTimeout", "Set boot timeout"),
        Toggle("MenuISOShutd", "Enable auto shutdown", "ISO", "Shutdown"),
        Separator(),
        // The disc tools.
        Menu("MenuBurn", "Burn ISO"),
          Item("searchBurn", "Search Burner"),
          Item("eraseDisk", "Erase"),
          Item("BurnISO", "Burn ISO"),
          Disabled(Item("MediaInfo", "Check media info")),
        End(),
      End(),

      // One UEFI boot manager at a time.
      Menu("MenuUEFI", "U_EFI"),
        Radio("UefiGrubItem", "GRUB 2", [](W& w) { w.UefiItemClick(UefiManager::Grub2); }),
        Radio("UefiRefindItem", "rEFInd", [](W& w) { w.UefiItemClick(UefiManager::Refind); }),
        Radio("UefiCloverItem", "Clover", [](W& w) { w.UefiItemClick(UefiManager::Clover); }),
      End(),

      Menu("MenuQEMU", "_QEmu"),
        Item("MenuTestISO", "Test ISO"),
        Item("MenuTestUSB", "Test USB"),
        Separator(),
        Menu("MenuQEMUAdvanced", "Advanced"),
          Toggle("MenuQEMU64bit", "Use the 64 bit version", "Qemu", "64bit"),
          Toggle("MenuQEMUF12", "Use the menu(F12) at boot of QEMU", "Qemu", "F12menu"),
          Toggle("MenuQEMUKVM", "Enable KVM", "Qemu", "KVM"),
          Separator(),
          Item("MenuQEMUSetVHD", "Set Virtual HD", [](W& w) {
            // Only a chosen disk changes anything: the path is stored, the enable item becomes
            // usable and checked, and the hda item becomes usable. A cancel leaves all three
            // untouched.
            if (auto disk = ChooseVirtualDisk()) {
              w.virtual_hd_path_ = *disk;
              w.MenuItem("MenuQEMUEnVHD")->set_sensitive(true);
              w.SetChecked("MenuQEMUEnVHD", true);
              w.MenuItem("MenuQEMUUseVHD")->set_sensitive(true);
            }
          }),
          Disabled(Check("MenuQEMUEnVHD", "Enable Virtual HD", [](W& w) {
            // Switching the disk off also unchecks the hda item and greys it out. Switching it on
            // only makes the hda item usable again, without checking it.
            bool on = ToggleVirtualDisk(w.IsChecked("MenuQEMUEnVHD"));
            w.SetChecked("MenuQEMUEnVHD", on);
            if (!on) w.SetChecked("MenuQEMUUseVHD", false);
            w.MenuItem("MenuQEMUUseVHD")->set_sensitive(on);
          })),
          Disabled(Toggle("MenuQEMUUseVHD", "Use Virtual HD as hda", "Qemu", "UseVHDhda")),
          Item("MenuQEMUBuildVHD", "Build Virtual HD"),
          Separator(),
          Item("MenuQEMUSetRAM", "Set memory RAM"),
          Item("MenuQEMUSetVGA", "Set VGA"),
        End(),
      End(),

      Menu("MenuDownloader", "Do_wnloader"),
        Item("MenuDownFolder", "Select ISO folder"),
        Separator("MenuDownSeparator1"),
        Check("MenuDownMsgBox", "Enable adding message box"),
        Item("MenuDownVerifyLink", "Verify all link"),
        Separator("MenuDownSeparator2"),
        // Kept out of sight: the wget choice and the proxy settings are read
        // from the settings file as they stand.
        Hidden(Check("MenuDownRepo", "Use wget from repository")),
        Hidden(Menu("MenuDownProxy", "Proxy")),
          Check("MenuDownProxyEn", "Enable Proxy"),
          Item("MenuDownProxyParam", "Parameters"),
        End(),
        Menu("MenuDownTimeWait", "Time waiting between download"),
          Radio("MenuDown20", "2 seconds"),
          Radio("MenuDown50", "5 seconds"),
          Radio("MenuDown100", "10 seconds"),
        End(),
        Separator("MenuDownSeparator3"),
        Item("MenuDownSaveList", "Save download list"),
        Item("MenuDownLoadList", "Load download list"),
      End(),

      // The catalogue adds one entry per element of CFG/extra.ini after the
      // fixed entries of the three submenus.
      Menu("MenuExtra", "E_xtra"),
        Item("MenuExtraAdd", "Add Extra ISO"),
        Separator(),
        Item("MenuExtraLoadMenuCFG", "Load menu isolinux (.cfg)"),
        Item("MenuExtraLoadMenuLST", "Load menu GRUB4DOS (.lst)"),
        Disabled(Item("MenuExtraResetmenu", "Reset Extra menu")),
        Separator(),
        Menu("MenuExtraItemMenu", "Item extra menu"),
          Item("MenuExtraAddItemMenu", "Add item to menu"),
        End(),
        Separator(),
        Menu("MenuExtraFolder", "Personal folders"),
          Item("MenuExtraAddFolder", "Add personal folder"),
          Separator(),
          Disabled(Item("MenuExtraAddFolder2part", "Add personal folder - 2 part")),
        End(),
        Menu("MenuExtraFile", "Personal files"),
          Item("MenuExtraAddFile", "Add personal file"),
          Separator(),
          Disabled(Item("MenuExtraAddFile2part", "Add personal file - 2 part")),
        End(),
        Disabled(Item("MenuExtraResetFile", "Reset personal files/folders")),
      End(),

      // Its design item until the first choice lists the translation files
      // (UpdateLanguage replaces the menu's items).
      Menu("MenuLingua", "_Language"),
        Row{E::Item, "MenuLanguage", "Language", [](W& w) { w.MenuLanguageClick("Language"); },
            nullptr, nullptr, false, false, /*design=*/false},
      End(),

      Menu("MenuHelp", "?"),
        Item("MenuHelpUpdate", "Check for update"),
        Item("ForceUpdate", "Force ZAM Updates"),
        Item("MenuHelpImportUpdate", "Import update file"),
        Separator(),
        Item("MenuHelpFAQ", "FAQ", [](W&) {
          // The page address gets the program's version as a query parameter.
          CurrentUi().OpenUrl(WebAddress(WebKind::Faq) + "?utm_source=app_" + VersionText);
        }),
        Item("MenuHelpHowTo", "How to", [](W&) {
          CurrentUi().OpenUrl(WebAddress(WebKind::HowTo) + "?utm_source=app_" + VersionText);
        }),
        Item("MenuHelpMail", "Write to us", [](W&) { CurrentUi().OpenUrl("mailto:" + ContactMail()); }),
        Separator(),
        Item("MenuHelpInfo", "Info", [](W& w) { w.MenuHelpInfoClick(); }),
      End(),
  };
  // Returned by reference. The vector lives for the whole program, so BuildMenus may keep pointers
  // into its rows' strings.
  return table;
}

// Walks MenuTable once and builds the menu bar into MainMenu. It fills menu_ with every named item
// and checked_ with every check or radio item, both set to unchecked. Built-in commands are bound
// through OnMenu, and MenuLingua is remembered for UpdateLanguage. Call it only once per window,
// since a second run would append a duplicate menu bar.
void TFormMain::BuildMenus() {
  // The stack of open menus starts with the menu bar. A Menu row pushes its new submenu, and an
  // End row pops it.
  std::vector<Gtk::MenuShell*> open{&MainMenu};  // the menu each row goes into is open.back()
  for (const MenuRow& row : MenuTable()) {
    // Taken before the switch, so a Menu row's own item goes into its parent and only the rows
    // after it go into the new submenu.
    Gtk::MenuShell& shell = *open.back();
    const std::string name = row.name;
    Gtk::MenuItem* item = nullptr;
    switch (row.kind) {
      case MenuEntry::End:
        // Pops and skips the rest of the loop, because an End row makes no widget.
        open.pop_back();
        continue;
      case MenuEntry::Separator:
        item = Gtk::manage(new Gtk::SeparatorMenuItem());
        break;
      case MenuEntry::Menu: {
        // True turns on mnemonics, so an underscore in a caption such as "_File" marks the access
        // key instead of showing as text.
        item = Gtk::manage(new Gtk::MenuItem(row.caption, true));
        auto* menu = Gtk::manage(new Gtk::Menu());
        item->set_submenu(*menu);
        open.push_back(menu);
        // The language menu is found by its name. UpdateLanguage later replaces this submenu's
        // items.
        if (name == "MenuLingua") MenuLingua = menu;
        break;
      }
      case MenuEntry::Item:
        item = Gtk::manage(new Gtk::MenuItem(row.caption, true));
        break;
      case MenuEntry::Check:
      case MenuEntry::Radio: {
        auto* check = Gtk::manage(new Gtk::CheckMenuItem(row.caption, true));
        check->set_draw_as_radio(row.kind == MenuEntry::Radio);
        // Every check or radio item starts unchecked. ApplyCheckMarks and the commands set the
        // real states afterwards.
        checked_[name] = false;
        item = check;
        break;
      }
    }
    // The item is appended before the name check, so unnamed separators still appear in the menu.
    shell.append(*item);
    if (name.empty()) continue;  // a separator nobody reaches
    item->set_name(name);
    // Registered by name so that MenuItem, Control, SetChecked and SetEnabled can reach the item.
    menu_[name] = item;
    // A separator has no caption: a label would turn its line into a blank item.
    if (row.design && row.kind != MenuEntry::Separator)
      DesignCaption(name, row.caption, [item](const std::string& t) { item->set_label(t); });
    // Greyed out only at build time. A later set_sensitive(true) from ApplyCheckMarks or a command
    // makes it usable.
    if (row.disabled) item->set_sensitive(false);
    // hide() alone would be undone by the window's show_all(). no_show_all keeps the item out of
    // it.
    if (row.hidden) {
      item->hide();
      item->set_no_show_all(true);
    }
    // A submenu's own item opens its menu and runs no command, so it gets no activate handler.
    if (row.kind == MenuEntry::Menu) continue;
    // Every named non-menu item goes through MenuActivated, even when no command is bound yet. A
    // handler bound later with OnMenu is then found by name at click time.
    item->signal_activate().connect([this, name] { MenuActivated(name); });
    if (row.command) {
      // The plain function pointer is captured by value, so the handler does not depend on the
      // table row.
      OnMenu(name, [this, command = row.command] { command(*this); });
    } else if (row.section) {
      // section and key point at string literals in the static table, so capturing the raw
      // pointers stays valid for the whole run.
      OnMenu(name, [this, name, section = row.section, key = row.key] {
        SetChecked(name, ToggleOption(section, key, IsChecked(name)));
      });
    }
  }
}

}  // namespace velno::ui
