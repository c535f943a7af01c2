#include "creation/uninstall_record.h"

#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/target_path.h"

namespace velno {
namespace {

// Replaces every occurrence of pattern, compared ignoring ASCII case.
std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern, std::string_view with) {
  if (pattern.empty()) return std::string(text);
  const std::string lower_text = LowerAscii(text);
  const std::string lower_pattern = LowerAscii(pattern);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = lower_text.find(lower_pattern, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + pattern.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string ExtractionFolder(const Software& item) {
  const std::string& dir = item.GetDirEstrazione();
  if (dir.find('|') == std::string::npos) return dir;
  auto parts = SplitList(dir, '|');
  if (parts.size() >= 2) return parts[1];
  return parts.empty() ? std::string() : parts[0];
}

std::string FileNamePart(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    if (j > i) parts.emplace_back(value.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string ResolveUninstallPart(const Software& item, std::string_view part, const std::string& image_name) {
  std::string v(part);
  if (item.GetDerived()) v = ReplaceAllNoCase(v, "DirEstrazione", ExtractionFolder(item));
  v = ReplaceAllNoCase(v, "NomeFileIso", image_name);
  if (item.GetDerived()) v = ReplaceAllNoCase(v, "\\", "/");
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
  return folder[0] != '[' && folder[0] != ';' && folder[0] != '#';
}

bool RecordUninstallFolder(const std::string& root, const std::string& folder, const std::string& id,
                           const std::string& image_name) {
  if (!IsRecordableKey(folder)) {
    WriteLog("Uninstall record: folder \"" + folder + "\" cannot be recorded for " + id);
    return false;
  }
  TargetPath record = ResolveTargetPath(root, std::string(kUninstallRecordRel), PathUse::Write);
  if (!record.ok) {
    WriteLog("Uninstall record refused: " + record.reason);
    return false;
  }
  if (!MakeDirsBeneath(root, "VELNO")) {
    WriteLog("Uninstall record: cannot create " + root + "VELNO");
    return false;
  }
  IniFile ini(record.full);
  ini.Batch([&](IniFile& f) {
    const long long count = f.ValueExists(kRecordFoldersSection, folder)
                          ? static_cast<long long>(f.ReadInteger(kRecordFoldersSection, folder, 1)) + 1
                          : 1;
    f.WriteInteger(kRecordFoldersSection, folder, count);
    if (!image_name.empty()) {
      if (IsRecordableSection(id)) {
        f.WriteString(id, kRecordImageKey, image_name);
      } else {
        WriteLog("Uninstall record: item ID \"" + id + "\" cannot be a section");
      }
    }
  });
  return true;
}

}  // namespace velno
