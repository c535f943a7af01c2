/*
 * Sets up the open-image dialog for a catalogue item and remembers the user's pick per item in
 * CFG/ISO-Name.ini. Each item's section is named by its identifier and holds Default (the
 * catalogue's name) and Select (the chosen file). BuildImageDialog reads these keys to offer the
 * recorded names as filters, RecordImageChoice writes them after a choice, and ImageFileSize
 * measures the chosen file.
 */
#include "catalogue/image_assign.h"

#include <sys/stat.h>

#include "catalogue/loaders.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"

namespace velno {

// When the pattern does not start with '*', the first piece must begin the name, compared without
// regard to ASCII case. Each later piece is searched with case, after the end of the previous
// match, and text after the last piece is allowed. Example: "Ubuntu*amd64" against
// "ubuntu-live-amd64.iso" matches.
bool MatchImagePattern(const std::string& pattern, const std::string& name) {
  const std::vector<std::string> pieces = SplitList(pattern, '*');
  bool result = true;
  size_t pos = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (i == 0 && !pattern.empty() && pattern[0] != '*') {
      if (LowerAscii(name.substr(0, piece.size())) != LowerAscii(piece)) {
        result = false;
      } else {
        pos = piece.size();
      }
    } else if (result) {
      const size_t found = name.find(piece, pos);
      if (found == std::string::npos) {
        result = false;
      } else {
        pos = found + piece.size();
      }
    }
  }
  return result;
}

std::string IsoNameIniPath() { return ProgramFolder + "/CFG/ISO-Name.ini"; }

ImageDialogSpec BuildImageDialog(const Software& item, const std::string& iso_folder) {
  ImageDialogSpec spec;
  spec.folder = !item.GetPathIso().empty() ? item.GetPathIso() : iso_folder;
  spec.title = GuardedMsg("rsopenfile", "%s", "Open file %s", {item.GetNameISO()});
  const std::string& name_iso = item.GetNameISO();
  if (!item.GetIsoFile().empty()) {
    std::string select, def;
    // Recorded names are read only for identifiers that IsSafeIdentifier accepts; for any other
    // identifier, both stay empty.
    if (IsSafeIdentifier(item.GetID())) {
      IniFile ini(IsoNameIniPath());
      select = ini.ReadString(item.GetID(), "Select");
      def = ini.ReadString(item.GetID(), "Default");
    }
    // When the chosen file differs from the catalogue name, the filters are the name, then the
    // file. When they are equal and a record exists, they are Default, then Select. Otherwise only
    // the name is offered. "*.iso" always comes last.
    if (name_iso != item.GetIsoFile()) {
      spec.filters = {{"Disk Image", name_iso}, {"Disk Image", item.GetIsoFile()}, {"Disk Image", "*.iso"}};
    } else if (!def.empty() || !select.empty()) {
      spec.filters = {{"Disk Image", def}, {"Disk Image", select}, {"Disk Image", "*.iso"}};
    } else {
      spec.filters = {{"Disk Image", name_iso}, {"Disk Image", "*.iso"}};
    }
  } else {
    spec.filters = {{"Disk Image", name_iso}, {"Disk Image", "*.iso"}};
  }
  spec.proposed_name = name_iso == "*.iso" ? std::string() : name_iso;
  // ZAM_SOF catalogues replace these filters; the preselected filter follows the name's last three
  // characters, with case as written: "setup.img" gives 2, "tool.iso" gives 1, and "tool.ISO"
  // gives 0.
  if (ContainsNoCase(item.GetCatalogueFile(), "ZAM_SOF")) {
    spec.filters = {{"Executable", "*.exe"}, {"Disk image", "*.iso"}, {"Disk Image", "*.img"}, {"File", "*.*"}};
    const std::string tail = name_iso.size() >= 3 ? name_iso.substr(name_iso.size() - 3) : name_iso;
    spec.selected_filter = tail == "iso" ? 1 : tail == "img" ? 2 : 0;
  }
  return spec;
}

void RecordImageChoice(const Software& item) {
  if (item.GetIsoFile() == item.GetNameISO()) return;
  if (item.GetID().empty() || !IsSafeIdentifier(item.GetID())) {
    WriteLog("Image choice not recorded, identifier not usable: %s", {item.GetID()});
    return;
  }
  IniFile ini(IsoNameIniPath());
  const std::string def = ini.ReadString(item.GetID(), "Default");
  // Choosing the recorded default again erases the item's section, so no record is kept.
  if (!def.empty() && def == item.GetIsoFile()) {
    ini.EraseSection(item.GetID());
    return;
  }
  ini.Batch([&](IniFile& f) {
    // Default is written only once, so it keeps the first catalogue name seen; Select always gets
    // the latest choice.
    if (def.empty()) f.WriteString(item.GetID(), "Default", item.GetNameISO());
    f.WriteString(item.GetID(), "Select", item.GetIsoFile());
  });
}

int64_t ImageFileSize(const Software& item) {
  // Folder and file name are joined as they stand, with no separator added; -1 means missing or
  // not a regular file, so an empty file still reports 0.
  const std::string path = item.GetPathIso() + item.GetIsoFile();
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace velno
