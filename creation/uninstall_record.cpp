/*
 * Reads and writes the drive's uninstall record and turns an item's Uninstall rule into record
 * keys. A rule value is split at blanks, then each part has its placeholders replaced without
 * regard to case, so installation and removal derive the same key from the same text.
 * RecordUninstallFolder raises a folder's shared count in the Folders section and writes the
 * item's pending mark and image name in one batched write. SettleUninstallRecord later drops the
 * marks of items the inventory lists. Both pass the record path through the target path rule below
 * root before opening it.
 */
#include "creation/uninstall_record.h"

#include <sys/stat.h>

#include "core/atomic_file.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/target_path.h"

namespace velno {
namespace {

// Replaces every occurrence of pattern, compared ignoring ASCII case.
std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern, std::string_view with) {
  // An empty pattern would match at every position without advancing pos, so the loop would never
  // end; the text comes back unchanged instead.
  if (pattern.empty()) return std::string(text);
  // Positions found in the lowered copies are used to cut the original text, so unmatched text
  // keeps its case; both must have the same length for this to line up.
  const std::string lower_text = LowerAscii(text);
  const std::string lower_pattern = LowerAscii(pattern);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = lower_text.find(lower_pattern, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    // Matches never overlap: the search resumes after the replaced text, so replacing "aa" in
    // "aaa" with "b" gives "ba".
    pos = hit + pattern.size();
  }
  out.append(text.substr(pos));
  return out;
}

// With a "|" the second part wins, e.g. "a|b|c" gives "b"; with fewer than two parts the first one
// is used, or an empty text when there is none.
std::string ExtractionFolder(const Software& item) {
  const std::string& dir = item.GetDirEstrazione();
  if (dir.find('|') == std::string::npos) return dir;
  auto parts = SplitList(dir, '|');
  if (parts.size() >= 2) return parts[1];
  return parts.empty() ? std::string() : parts[0];
}

// Both slash kinds separate, so "dir\x.iso" and "dir/x.iso" both give "x.iso".
std::string FileNamePart(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leading or trailing blanks are refused because the trimmed name would not match the name that
// was written.
bool IsRecordableSection(std::string_view name) {
  return !name.empty() && name.find_first_of("\r\n]") == std::string_view::npos && Trim(name) == name;
}

}  // namespace

std::vector<std::string> SplitUninstallRule(std::string_view value) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    size_t j = i;
    while (j < value.size() && value[j] != ' ') ++j;
    // Runs of spaces produce no empty parts, so "a  b" gives "a" and "b"; only the space character
    // separates, and a tab stays inside a part.
    if (j > i) parts.emplace_back(value.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string ResolveUninstallPart(const Software& item, std::string_view part, const std::string& image_name) {
  std::string v(part);
  // DirEstrazione is replaced before the backslash step, so backslashes inside the extraction
  // folder also become "/" for derived items.
  if (item.GetDerived()) v = ReplaceAllNoCase(v, "DirEstrazione", ExtractionFolder(item));
  v = ReplaceAllNoCase(v, "NomeFileIso", image_name);
  if (item.GetDerived()) v = ReplaceAllNoCase(v, "\\", "/");
  // Only the file-name part is used here, e.g. image_name "isos/x.iso" gives "x.iso".
  if (item.GetCatalogueFile() == "ZAM_EXT.xml") v = ReplaceAllNoCase(v, "name_iso", FileNamePart(image_name));
  return v;
}

std::vector<std::string> ResolveUninstallRule(const Software& item, std::string_view value,
                                              const std::string& image_name) {
  std::vector<std::string> out;
  for (const std::string& part : SplitUninstallRule(value)) out.push_back(ResolveUninstallPart(item, part, image_name));
  return out;
}

bool IsRecordableKey(std::string_view folder) {
  if (folder.empty() || Trim(folder) != folder) return false;
  if (folder.find_first_of("\r\n=") != std::string_view::npos) return false;
  // A first "[", ";" or "#" is refused because INI text reads such lines as section headers or
  // comments.
  return folder[0] != '[' && folder[0] != ';' && folder[0] != '#';
}

std::string PendingKey(std::string_view folder) { return std::string(kRecordPendingPrefix) + std::string(folder); }

bool RecordUninstallFolder(const std::string& root, const std::string& folder, const std::string& id,
                           const std::string& image_name, int occurrence) {
  if (!IsRecordableKey(folder)) {
    WriteLog("Uninstall record: folder \"%s\" cannot be recorded for %s", {folder, id});
    return false;
  }
  // The path is checked before VELNO/ is created, so a refused record leaves the drive untouched.
  TargetPath record = ResolveTargetPath(root, std::string(kUninstallRecordRel), PathUse::Write);
  if (!record.ok) {
    WriteLog("Uninstall record refused: %s", {record.reason});
    return false;
  }
  if (!MakeDirsBeneath(root, "VELNO")) {
    WriteLog("Uninstall record: cannot create %sVELNO", {root});
    return false;
  }
  // Without a section of its own the item can hold no mark: its folders are counted as they come.
  const bool has_section = IsRecordableSection(id);
  if (!has_section) WriteLog("Uninstall record: item ID \"%s\" cannot be a section", {id});
  bool counted_before = false;
  IniFile ini(record.full);
  ini.Batch([&](IniFile& f) {
    // A mark at or above occurrence means a stopped job already counted this naming of the folder.
    // With mark 2, occurrences 1 and 2 are skipped and occurrence 3 is counted.
    if (has_section && f.ReadInteger(id, PendingKey(folder), 0) >= occurrence) {
      counted_before = true;
      return;
    }
    // A missing key starts at 1, and an existing count of 3 becomes 4.
    const long long count = f.ValueExists(kRecordFoldersSection, folder)
                          ? static_cast<long long>(f.ReadInteger(kRecordFoldersSection, folder, 1)) + 1
                          : 1;
    f.WriteInteger(kRecordFoldersSection, folder, count);
    // Without a section, no mark is written, so a later job counts the folder again.
    if (!has_section) return;
    f.WriteInteger(id, PendingKey(folder), occurrence);
    if (!image_name.empty()) f.WriteString(id, kRecordImageKey, image_name);
  });
  if (counted_before)
    WriteLog("Uninstall record: %s of %s was counted by a job that stopped before the inventory", {folder, id});
  return true;
}

void SettleUninstallRecord(const std::string& root, const std::vector<std::string>& listed_ids) {
  const TargetPath record = ResolveTargetPath(root, std::string(kUninstallRecordRel), PathUse::Write);
  struct stat st;
  // When there is no record, or it is no regular file, there are no marks to settle and nothing is
  // opened.
  if (!record.ok || !StatBeneath(root, record.rel, &st) || !S_ISREG(st.st_mode)) return;
  const std::string prefix = LowerAscii(kRecordPendingPrefix);
  IniFile ini(record.full);
  ini.Batch([&](IniFile& f) {
    for (const std::string& id : listed_ids) {
      if (!IsRecordableSection(id) || !f.SectionExists(id)) continue;
      bool marks = false, other_keys = false;
      for (const std::string& key : f.ReadSection(id)) {
        // The prefix is compared in lower case, so "pending:x" counts as a mark too.
        if (LowerAscii(key).rfind(prefix, 0) == 0) {
          f.DeleteKey(id, key);
          marks = true;
        } else {
          other_keys = true;
        }
      }
      // The section goes only when every key in it was a mark; a section that still holds
      // NomeFileISO stays, without its marks.
      if (marks && !other_keys) f.EraseSection(id);
    }
  });
}

void RemoveDriveTemporaries(const std::string& root) {
  struct stat st;
  // Only a directory VELNO below root is swept; when it is missing or of another kind, the
  // function returns without logging.
  if (!StatBeneath(root, "VELNO", &st) || !S_ISDIR(st.st_mode)) return;
  if (const int stale = RemoveStaleTemporaries(root + "VELNO"); stale > 0)
    WriteLog("Removed %s leftover temporary files from %sVELNO", {std::to_string(stale), root});
}

}  // namespace velno
