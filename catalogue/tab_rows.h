// What the catalogue tabs show, without a window: the content of a list row,
// the filters a tab's rows pass (state, category, search), the category
// combo's completion, the hover hint, and the state of the two popup menus.
// The GTK tabs (catalogue/ui/) draw from these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "core/software.h"

namespace velno {

// Pictures of the list rows (the image list of the tabs, 18 by 16 pixels).
enum class RowIcon {
  None = -1,
  Empty = 0,
  NoImage = 1,       // white no-entry sign on red: no image assigned
  Download = 2,      // white arrow down on blue: the item has a download link
  OnDrive = 3,       // white waste bin on red: the item is on the chosen drive
  Globe = 4,         // fixed column picture
  NoDownload = 5,    // red arrow down on blue: no download link
  ImageAssigned = 6, // white check mark on blue: an image is assigned
};

// The columns of one row. Column 1 is the caption; the Windows list has no
// column 8 and its on-the-drive mark stands in column 7.
struct RowContent {
  std::string name;                       // column 1
  RowIcon image = RowIcon::NoImage;       // column 2
  std::string path;                       // column 3: PathIso + IsoFile
  std::string size;                       // column 4: FormatByteSize of the image
  std::string version;                    // column 5
  RowIcon link = RowIcon::NoDownload;     // column 6
  RowIcon col7 = RowIcon::Globe;          // column 7
  std::string date;                       // column 8 text (useful software)
  RowIcon col8 = RowIcon::None;           // column 8 picture
};

RowContent BuildRowContent(const Software& item, CatalogueTab tab);

// The image file's modification time as the Date column shows it:
// "dd/mm/yyyy hh:nn:ss", the time left out at exactly midnight; "" when the
// file does not exist.
std::string ImageDateText(const std::string& path);

// True for an item of the useful software (its catalogue file names ZAM_SOF).
bool IsUsefulSoftware(const Software& item);

// --- filters -----------------------------------------------------------------

// Indices of the state combo.
enum StateFilter { kStateAll = 0, kStateAvailable = 1, kStateUnavailable = 2, kStateSelected = 3, kStateInstalled = 4 };

// The state predicate: 1 has an image, 2 has none, 3 is in the selection (by
// ID), 4 is on the drive; any other index passes every item.
bool ComboStatus(int index, const Software& item, const SoftwareList& selection);

struct TabFilter {
  int state = 0;                 // the state combo's index
  std::string category;          // the category combo's text
  std::string search;            // the search edit's text (as typed)
};

// The items of a tab's catalogue list that pass its filters, in list order.
// The category filter is on only when the text equals one of the tab's
// categories exactly. Antivirus, Extra and useful software: an item passes
// when one of its categories equals the text. Utility, Linux and Windows: an
// item that has no categories of its own (HasCategoria false) shows under
// every category.
SoftwareList FilterTab(CatalogueTab tab, const SoftwareList& list, const std::vector<std::string>& categories,
                       const TabFilter& filter, const SoftwareList& selection);

// True when the name, lower-cased in A to Z, contains the already lower-cased
// text (an empty text matches every name).
bool NameMatches(const std::string& name, const std::string& lowered_text);

// The search over all lists: the items whose names match, ignoring the tab's
// own filters.
SoftwareList SearchInList(const std::string& lowered_text, const SoftwareList& list);

// The category combo's completion of what the user typed.
struct CategoryCompletion {
  std::vector<std::string> entries;  // "Category" first, then categories
  int active = -1;                   // entry to select; -1 keeps the typed text
};
CategoryCompletion CompleteCategory(const std::string& typed, const std::vector<std::string>& categories,
                                    const std::string& category_word);

// --- rows ------------------------------------------------------------------------

// The hint over a row: "Drag the file " + NameISO + line break + "To assign
// ISO at" + Name.
std::string HoverHint(const Software& item);

// --- popup menus -----------------------------------------------------------------

struct PopupListState {
  std::string check_caption;  // "Select" / "Deselect"
  bool check_enabled = false; // only with an image
  bool download_visible = true;
  std::string select_iso_caption;  // "Change ISO" / "Search ISO"
  bool modify_extra_visible = false;
  bool open_iso_visible = false;
  bool remove_visible = false;
  bool uninstall_enabled = false;
  bool delete_visible = false;
};
// `tab` is the active tab (Antivirus to Extra).
PopupListState PopupListStateFor(const Software& item, bool ticked, CatalogueTab tab);

struct PopupSoftEngState {
  std::string check_caption;
  bool check_enabled = false;
  std::string select_iso_caption;
  bool remove_enabled = false;
};
PopupSoftEngState PopupSoftEngStateFor(const Software& item, bool ticked);

// A link that may be handed to the desktop's browser: "http://" or
// "https://" followed by a host, with no blank or control character.
bool IsWebLink(const std::string& link);

}  // namespace velno
