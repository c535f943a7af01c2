/*
 * Turns catalogue items into what the tabs show and decides which items a tab lists. Every
 * function takes its inputs and returns a plain value, keeping no state between calls.
 * BuildRowContent fills a row's columns and ImageDateText gives its date text. FilterTab applies
 * the state, category and search tests in that order. CompleteCategory builds the category combo's
 * entries. The two popup state functions set their menu items mostly from whether the item has an
 * image path.
 */
#include "catalogue/tab_rows.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "catalogue/image_assign.h"
#include "core/helpers.h"
#include "core/messages.h"

namespace velno {

// The test looks for the text in the item's catalogue file name through ContainsNoCase, not in the
// item's own name.
bool IsUsefulSoftware(const Software& item) { return ContainsNoCase(item.GetCatalogueFile(), "ZAM_SOF"); }

std::string ImageDateText(const std::string& path) {
  struct stat st;
  // A failed stat, such as a missing or unreadable file, gives the empty text, so the Date column
  // stays blank.
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm tm{};
  const time_t t = st.st_mtime;
  // localtime_r fills the local `tm` rather than a shared static buffer, so the conversion uses
  // the local time zone.
  localtime_r(&t, &tm);
  char buf[32];
  // A stamp of exactly 00:00:00 prints only "dd/mm/yyyy"; one second later gives the full
  // "dd/mm/yyyy hh:mm:ss" (19 characters, well inside the 32-byte buffer).
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)
    std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
  else
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
  return buf;
}

RowContent BuildRowContent(const Software& item, CatalogueTab tab) {
  RowContent r;
  r.name = item.GetName();
  // An image counts as assigned whenever PathIso is non-empty, whatever IsoFile holds. The path
  // column joins PathIso and IsoFile with no separator added.
  const bool has_image = !item.GetPathIso().empty();
  r.image = has_image ? RowIcon::ImageAssigned : RowIcon::NoImage;
  if (has_image) {
    r.path = item.GetPathIso() + item.GetIsoFile();
    r.size = FormatByteSize(static_cast<double>(ImageFileSize(item)));
  }
  r.version = item.GetVersion();
  // Windows rows show the globe in column 6, move the on-drive mark into column 7 and leave column
  // 8 and the date empty.
  if (tab == CatalogueTab::Windows) {
    r.link = RowIcon::Globe;
    r.col7 = item.GetInstalled() ? RowIcon::OnDrive : RowIcon::None;
    r.col8 = RowIcon::None;
    return r;
  }
  r.link = item.GetLinkDownload().empty() ? RowIcon::NoDownload : RowIcon::Download;
  r.col7 = RowIcon::Globe;
  // Only useful-software items with an IsoFile get a date, read from the same joined path as
  // column 3.
  if (IsUsefulSoftware(item) && !item.GetIsoFile().empty())
    r.date = ImageDateText(item.GetPathIso() + item.GetIsoFile());
  r.col8 = item.GetInstalled() ? RowIcon::OnDrive : RowIcon::None;
  return r;
}

// --- filters -------------------------------------------------------------------

bool ComboStatus(int index, const Software& item, const SoftwareList& selection) {
  // Index 0 (kStateAll) and any unknown index reach the default and pass.
  switch (index) {
    case kStateAvailable: return !item.GetPathIso().empty();
    case kStateUnavailable: return item.GetPathIso().empty();
    case kStateSelected:
      // Membership compares IDs, not pointers, so a different object carrying the same ID counts
      // as selected.
      return std::any_of(selection.begin(), selection.end(),
                         [&](const SoftwarePtr& s) { return s->GetID() == item.GetID(); });
    case kStateInstalled: return item.GetInstalled();
    default: return true;
  }
}

bool NameMatches(const std::string& name, const std::string& lowered_text) {
  // An empty text skips the lower-casing and matches at once.
  if (lowered_text.empty()) return true;
  return LowerAscii(name).find(lowered_text) != std::string::npos;
}

namespace {

bool HasCategory(const Software& item, const std::string& category) {
  const auto& cats = item.GetCategorie();
  // An unset category collection counts as no match.
  return cats && std::find(cats->begin(), cats->end(), category) != cats->end();
}

}  // namespace

SoftwareList FilterTab(CatalogueTab tab, const SoftwareList& list, const std::vector<std::string>& categories,
                       const TabFilter& filter, const SoftwareList& selection) {
  // Partial text, or the combo's "Category" word, is not in the list, so the category filter stays
  // off and every item passes that step.
  const bool category_on = std::find(categories.begin(), categories.end(), filter.category) != categories.end();
  const std::string search = LowerAscii(filter.search);
  // On these tabs an item without categories of its own keeps the result of the state test. The
  // other tabs drop it.
  const bool lenient = tab == CatalogueTab::Utility || tab == CatalogueTab::Linux || tab == CatalogueTab::Windows;
  SoftwareList out;
  for (const auto& item : list) {
    // State 0 passes without calling ComboStatus.
    bool pass = filter.state == 0 || ComboStatus(filter.state, *item, selection);
    if (pass && category_on) {
      if (lenient) {
        if (item->GetHasCategoria()) pass = HasCategory(*item, filter.category);
      } else {
        // A flagged item whose category collection is unset still fails here, because HasCategory
        // returns false.
        pass = item->GetHasCategoria() && HasCategory(*item, filter.category);
      }
    }
    // The search runs last and only on items that passed so far, and it uses the already
    // lower-cased text.
    if (pass && !search.empty()) pass = NameMatches(item->GetName(), search);
    if (pass) out.push_back(item);
  }
  return out;
}

SoftwareList SearchInList(const std::string& lowered_text, const SoftwareList& list) {
  SoftwareList out;
  for (const auto& item : list)
    if (NameMatches(item->GetName(), lowered_text)) out.push_back(item);
  return out;
}

CategoryCompletion CompleteCategory(const std::string& typed, const std::vector<std::string>& categories,
                                    const std::string& category_word) {
  CategoryCompletion c;
  c.entries.push_back(category_word);
  const std::string lowered = LowerAscii(typed);
  // Empty text or the category word itself gives the full list with entry 0, the word, selected.
  if (lowered.empty() || lowered == LowerAscii(category_word)) {
    c.entries.insert(c.entries.end(), categories.begin(), categories.end());
    c.active = 0;
    return c;
  }
  for (size_t i = 0; i < categories.size(); ++i) {
    if (LowerAscii(categories[i]) == lowered) {
      c.entries.insert(c.entries.end(), categories.begin(), categories.end());
      // Entry 0 is the category word, so category i sits at i + 1. With categories
      // {"Backup","Disk"}, typing "disk" selects entry 2.
      c.active = static_cast<int>(i) + 1;
      return c;
    }
  }
  for (const auto& cat : categories)
    if (LowerAscii(cat.substr(0, lowered.size())) == lowered) c.entries.push_back(cat);
  // Exactly one prefix match is selected. None or several leave -1, so the typed text stays.
  if (c.entries.size() == 2) c.active = 1;
  return c;
}

// --- rows and menus ----------------------------------------------------------------

std::string HoverHint(const Software& item) {
  return Msg("rsdragfile") + item.GetNameISO() + "\n" + Msg("rsassigniso") + item.GetName();
}

PopupListState PopupListStateFor(const Software& item, bool ticked, CatalogueTab tab) {
  PopupListState s;
  const bool has_image = !item.GetPathIso().empty();
  // These captions are fixed literals, not taken from Msg.
  s.check_caption = ticked ? "Deselect" : "Select";
  s.check_enabled = has_image;
  s.download_visible = tab != CatalogueTab::Windows;
  s.select_iso_caption = has_image ? Msg("rschangeiso") : Msg("rssearchiso");
  s.modify_extra_visible = tab == CatalogueTab::Extra;
  s.open_iso_visible = has_image;
  s.remove_visible = has_image;
  s.uninstall_enabled = item.GetInstalled();
  s.delete_visible = tab == CatalogueTab::Windows || tab == CatalogueTab::Extra;
  return s;
}

PopupSoftEngState PopupSoftEngStateFor(const Software& item, bool ticked) {
  PopupSoftEngState s;
  const bool has_image = !item.GetPathIso().empty();
  s.check_caption = ticked ? "Deselect" : "Select";
  s.check_enabled = has_image;
  s.select_iso_caption = has_image ? Msg("rschangeiso") : Msg("rssearchiso");
  s.remove_enabled = has_image;
  return s;
}

bool IsWebLink(const std::string& link) {
  size_t rest = 0;
  if (link.rfind("http://", 0) == 0) rest = 7;
  else if (link.rfind("https://", 0) == 0) rest = 8;
  else return false;
  if (link.size() <= rest || link[rest] == '/') return false;
  for (unsigned char c : link)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace velno
