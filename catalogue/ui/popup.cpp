// The catalogue popup menus: PopupList for the Antivirus, Utility, Linux,
// Windows and Extra lists, PopupSOFENG for the useful software.
#include <sys/stat.h>

#include <cctype>

#include "catalogue/list_files.h"
#include "catalogue/store.h"
#include "catalogue/ui/dialog_port.h"
#include "catalogue/ui/tabs.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/ui/mainwindow.h"
#include "core/ui/texts.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

// True only for a path that exists and is a directory; stat follows symbolic links, so a link to a
// folder counts.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A local folder as a file:// address: every byte outside the unreserved
// set is percent-encoded, so the address names exactly that folder.
std::string FolderUri(const std::string& folder) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : folder) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The item's home page in the desktop's browser: web addresses only.
void OpenHomePage(const Software& item) {
  // Only a link that IsWebLink accepts reaches the browser; anything else is logged when not
  // empty, and the missing-link message is shown in every other case.
  if (IsWebLink(item.GetLinkHome())) {
    CurrentUi().OpenUrl(item.GetLinkHome());
  } else {
    if (!item.GetLinkHome().empty()) TryWriteLog("Home page is no web address: %s", {item.GetLinkHome()});
    ShowMessage(Msg("rsmissinglink"));
  }
}

}  // namespace

// Null for a name that BuildPopups never registered.
Gtk::MenuItem* CatalogueTabs::PopupEntry(const std::string& name) {
  auto it = popup_entries_.find(name);
  return it == popup_entries_.end() ? nullptr : it->second;
}

void CatalogueTabs::BuildPopups() {
  // Each entry is remembered by name for later lookups and with its built-in caption for
  // ApplyCaptions; its command runs through RunGuarded.
  auto add = [this](Gtk::Menu& menu, const std::string& name, const std::string& caption,
                    std::function<void()> command) {
    auto* item = Gtk::manage(new Gtk::MenuItem(caption));
    menu.append(*item);
    popup_entries_[name] = item;
    popup_designs_[name] = caption;
    item->signal_activate().connect([command] { RunGuarded(command); });
  };
  Gtk::Menu& l = popup_list_;
  add(l, "PopupItemCheck", "Select", [this] { PopupCheck(false); });
  add(l, "PopupDownload", "Download", [this] {
    if (popup_item_) DownloadColumnClick(popup_item_, false);
  });
  add(l, "PopupTestLink", "Test link", [this] {
    if (!popup_item_) return;
    if (services_.downloads) services_.downloads->testLinkDown(popup_item_);
    else TryWriteLog("Link test not available: %s", {popup_item_->GetName()});
  });
  add(l, "PopupHome", "Open home page", [this] { PopupHome(false); });
  add(l, "PopupChangeName", "Rename", [this] { PopupChangeName(false, false); });
  add(l, "PopupSelectISO", "Search ISO", [this] { PopupSelectIso(false); });
  add(l, "PopupChangeTextHelp", "Change Text Help", [this] { PopupChangeName(false, true); });
  add(l, "PopupModifyExtra", "Modify software", [this] { PopupModifyExtra(); });
  add(l, "PopupOpenISO", "Open ISO Path", [this] { PopupOpenIso(); });
  add(l, "PopupRemove", "Remove ISO Path", [this] { PopupRemove(false); });
  add(l, "PopupUninstall", "Uninstall", [this] {
    if (popup_item_) AskUninstall(popup_tab_, popup_item_);
  });
  add(l, "PopupDelete", "Delete", [this] { PopupDelete(); });
  l.show_all();
  // Hidden after show_all so it stays hidden, since OpenPopup never sets this entry's visibility.
  popup_entries_["PopupChangeTextHelp"]->hide();  // never offered

  Gtk::Menu& s = popup_softeng_;
  add(s, "PopupItemCheckSE", "Select", [this] { PopupCheck(true); });
  add(s, "PopupDownloadSE", "Download", [this] {
    if (popup_item_se_) DownloadColumnClick(popup_item_se_, false);
  });
  add(s, "PopupHomeSE", "Open home page", [this] { PopupHome(true); });
  add(s, "PopupChangeNameSE", "Rename", [this] { PopupChangeName(true, false); });
  add(s, "PopupSelectISOSE", "Search ISO", [this] { PopupSelectIso(true); });
  add(s, "PopupRemoveSE", "Remove ISO Path", [this] { PopupRemove(true); });
  add(s, "PopupDeleteSE", "Delete", [this] { PopupDeleteSE(); });
  s.show_all();
  ApplyCaptions();
}

void CatalogueTabs::ApplyCaptions() {
  for (const auto& [name, design] : popup_designs_) {
    // Captions that the menu sets each time it opens come from there.
    if (name == "PopupItemCheck" || name == "PopupItemCheckSE" || name == "PopupSelectISO" ||
        name == "PopupSelectISOSE")
      continue;
    // Looked up in the design texts under tformmain and the lowercased entry name, with the
    // built-in caption passed along.
    popup_entries_[name]->set_label(DesignText("tformmain", LowerAscii(name), "caption", design));
  }
}

// Fills the menu for the clicked row and pops it up; returns false with no menu when the path has
// no row or the row has no item. The useful-software tab has its own menu and item, so popup_item_
// and popup_tab_ keep the last list row.
bool CatalogueTabs::OpenPopup(CatalogueTab tab, const Gtk::TreeModel::Path& path, guint button, guint32 time) {
  Member& m = M(tab);
  auto it = m.store->get_iter(path);
  if (!it) return false;
  SoftwarePtr item = (*it)[cols_->item];
  if (!item) return false;
  const bool ticked = (*it)[cols_->check];
  // at throws for an unregistered name, so BuildPopups must have run before the first popup.
  auto entry = [this](const char* name) { return popup_entries_.at(name); };
  if (tab == CatalogueTab::SoftEng) {
    popup_item_se_ = item;
    const PopupSoftEngState st = PopupSoftEngStateFor(*item, ticked);
    entry("PopupItemCheckSE")->set_label(st.check_caption);
    entry("PopupItemCheckSE")->set_sensitive(st.check_enabled);
    entry("PopupSelectISOSE")->set_label(st.select_iso_caption);
    entry("PopupRemoveSE")->set_sensitive(st.remove_enabled);
    popup_softeng_.popup(button, time);
    return true;
  }
  // Only the list menu clears the status text.
  window_.SetStatusText("");
  popup_item_ = item;
  popup_tab_ = tab;
  const PopupListState st = PopupListStateFor(*item, ticked, tab);
  entry("PopupItemCheck")->set_label(st.check_caption);
  entry("PopupItemCheck")->set_sensitive(st.check_enabled);
  entry("PopupDownload")->set_visible(st.download_visible);
  entry("PopupSelectISO")->set_label(st.select_iso_caption);
  entry("PopupModifyExtra")->set_visible(st.modify_extra_visible);
  entry("PopupOpenISO")->set_visible(st.open_iso_visible);
  entry("PopupRemove")->set_visible(st.remove_visible);
  entry("PopupUninstall")->set_sensitive(st.uninstall_enabled);
  entry("PopupDelete")->set_visible(st.delete_visible);
  popup_list_.popup(button, time);
  return true;
}

// --- entries -----------------------------------------------------------------------

void CatalogueTabs::PopupCheck(bool softeng) {
  // The row is first set to the toggled state, then to whatever the model returns: WinVerifyCheck
  // decides for a Windows catalogue item outside the useful-software tab, ItemChecked for every
  // other item, and either may return a state other than the one asked for.
  SoftwarePtr item = softeng ? popup_item_se_ : popup_item_;
  if (!item) return;
  const CatalogueTab tab = softeng ? CatalogueTab::SoftEng : popup_tab_;
  const bool now = !IsTicked(tab, item);
  SetRowChecked(tab, item, now);
  const bool shown = !softeng && item->GetCatalogueFile() == kWindowsCatalogueFile
                         ? model_.WinVerifyCheck(item, now, true)
                         : model_.ItemChecked(item, now);
  SetRowChecked(tab, item, shown);
}

void CatalogueTabs::PopupHome(bool softeng) {
  SoftwarePtr item = softeng ? popup_item_se_ : popup_item_;
  if (item) OpenHomePage(*item);
}

void CatalogueTabs::PopupChangeName(bool softeng, bool help_text) {
  SoftwarePtr item = softeng ? popup_item_se_ : popup_item_;
  if (!item) return;
  const CatalogueTab tab = softeng ? CatalogueTab::SoftEng : popup_tab_;
  // Useful software always gets NAME_TEXT_SofEng; Extra chooses between Text_help_Ex and
  // NAME_TEXT_Ex, every other list between Text_help and NAME_TEXT.
  std::string mode;
  if (softeng) mode = "NAME_TEXT_SofEng";
  else if (tab == CatalogueTab::Extra) mode = help_text ? "Text_help_Ex" : "NAME_TEXT_Ex";
  else mode = help_text ? "Text_help" : "NAME_TEXT";
  auto& hook = CatalogueDialogPort().change_name;
  // The row follows the item's stored caption whether the dialog saved or not.
  try {
    if (hook) RunDialog([&] { hook(mode, item); });
    else TryWriteLog("Text-input dialog not available");
  } catch (...) {
    model_.AfterRename(item, tab);
    throw;
  }
  model_.AfterRename(item, tab);
}

void CatalogueTabs::PopupSelectIso(bool softeng) {
  SoftwarePtr item = softeng ? popup_item_se_ : popup_item_;
  if (!item) return;
  const CatalogueTab tab = softeng ? CatalogueTab::SoftEng : popup_tab_;
  model_.SetImageFolder(item, tab, IsTicked(tab, item));
}

void CatalogueTabs::PopupOpenIso() {
  if (!popup_item_) return;
  const std::string folder = popup_item_->GetPathIso();
  // An empty path, or one that is not an existing folder, gets the missing-link message instead of
  // a launch.
  if (folder.empty() || !IsFolder(folder)) {
    ShowMessage(Msg("rsmissinglink"));
    return;
  }
  // The desktop's default application for the folder, started by GTK with
  // the address as one argument (no shell line).
  const std::string uri = FolderUri(folder);
  GError* error = nullptr;
  // On failure the error text is logged with control characters escaped, and the GError, owned by
  // the caller, is freed.
  if (!gtk_show_uri(nullptr, uri.c_str(), GDK_CURRENT_TIME, &error)) {
    TryWriteLog("Folder not opened: %s%s", {folder, (error ? std::string(" (") + EscapeControls(error->message) + ")" : std::string())});
    if (error) g_error_free(error);
  }
}

void CatalogueTabs::PopupRemove(bool softeng) {
  SoftwarePtr item = softeng ? popup_item_se_ : popup_item_;
  if (!item) return;
  const CatalogueTab tab = softeng ? CatalogueTab::SoftEng : popup_tab_;
  // The tick is cleared before the model drops the image; only the list tabs are rebuilt
  // afterwards, the useful-software list is not rebuilt here.
  UntickIfTicked(tab, item);
  model_.RemoveImage(item, tab);
  if (!softeng) RebuildAll();
}

void CatalogueTabs::PopupModifyExtra() {
  SoftwarePtr item = popup_item_;
  if (!item) return;
  auto& hook = CatalogueDialogPort().modify_extra_item;
  // RunExtraItemDialog is told whether the hook is set, and the lambda calls the hook with the
  // offered names and the row's item.
  RunExtraItemDialog(static_cast<bool>(hook), [&](const std::vector<std::string>& names) { hook(names, item); });
}

void CatalogueTabs::PopupDelete() {
  SoftwarePtr item = popup_item_;
  if (!item) return;
  const CatalogueTab tab = popup_tab_;
  const std::string& caption = item->GetName();
  const std::string title = GuardedMsg("rsremoveex", "%s", "Remove %s", {caption});
  const std::string text = GuardedMsg("rsremoveexa", "%s", "Do you want to delete %s?", {caption});
  // Anything but Yes, including closing the box, leaves the item untouched.
  if (CurrentUi().MessageBox(title, text, MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes) return;
  if (tab == CatalogueTab::Windows) {
    // The user's Windows items live in the image store.
    const std::string store = CfgPath("iso_loaded.xml");
    // The rest runs only when the store held the item: uninstalled.ini is deleted, the item's list
    // entry is removed from the same store, then its tick and its row.
    if (DeleteCatalogItem(store, item->GetID())) {
      std::remove(CfgPath("uninstalled.ini").c_str());
      RemoveListEntry(store, *item);
      UntickIfTicked(tab, item);
      RemoveRow(tab, item);
    } else {
      ShowInfo("Info", GuardedMsg("rstypeass", "%s", "Name already assigned in %s", {"Windows"}) + " - VELNO");
    }
    return;
  }
  // Other tabs have nothing to delete beyond the confirmation.
  if (tab != CatalogueTab::Extra) return;
  // For Extra the row is removed whatever this delete returns, and iso_loaded.xml is touched only
  // when the item has an image path.
  DeleteCatalogItem(CfgPath("ZAM_EXT.xml"), item->GetID());
  if (!item->GetPathIso().empty()) RemoveListEntry(CfgPath("iso_loaded.xml"), *item);
  UntickIfTicked(tab, item);
  RemoveRow(tab, item);
}

void CatalogueTabs::PopupDeleteSE() {
  SoftwarePtr item = popup_item_se_;
  if (!item) return;
  const std::string& caption = item->GetName();
  const std::string title = GuardedMsg("rsremoveex", "%s", "Remove %s", {caption});
  const std::string text = GuardedMsg("rsremoveexa", "%s", "Do you want to delete %s from List?", {caption});
  if (CurrentUi().MessageBox(title, text, MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes) return;
  // Only the user's own items can be deleted; a shipped item stays as it is
  // (with its row, its image and its tick).
  if (!DeleteCatalogItem(CfgPath("ZAM_SOF_my.xml"), item->GetID())) {
    // A failed delete is only logged; no message is shown.
    TryWriteLog("Not in the user's useful software: %s", {item->GetID()});
    return;
  }
  // As in the Extra branch, the image list entry is removed only for an item with an image path.
  if (!item->GetPathIso().empty()) RemoveListEntry(CfgPath("iso_loaded.xml"), *item);
  UntickIfTicked(CatalogueTab::SoftEng, item);
  RemoveRow(CatalogueTab::SoftEng, item);
}

// --- the download queue's entry point ----------------------------------------------

void CatalogueTabs::DownloadColumnClick(const SoftwarePtr& item, bool ask) {
  // Does nothing when no download callback is set.
  if (download_column_click_) download_column_click_(item, ask);
}

}  // namespace velno::ui
