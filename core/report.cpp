/*
 * Builds the report's text lines and saves them: a search of the catalogue's lists by name, and a
 * summary of the settings file together with the total size of the selected ISO files for each
 * catalogue. Captions are looked up in the current translator and fall back to their English form.
 * SaveReport writes the lines to a new file in the program's log folder, created under the account
 * that ProgramFolderAccountFor picks for that folder, and throws std::system_error when it cannot.
 */
#include "core/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/translator.h"

namespace velno {

namespace {

// A caption of the report's own lines in the interface language.
std::string Caption(const char* english) {
  // With no current translator, or no translation for this caption, the English text is returned
  // as given.
  if (Translator* t = CurrentTranslator())
    if (auto text = t->Text(english)) return *text;
  return english;
}

// A heading and the dashes under it, as long as the heading (in characters).
void Heading(std::vector<std::string>& out, const char* english) {
  std::string heading = Caption(english);
  size_t chars = 0;
  // Counts UTF-8 characters: every byte that is not a continuation byte (10xxxxxx) starts one, so
  // a heading of 9 bytes holding one two-byte letter gets 8 dashes.
  for (unsigned char c : heading) chars += (c & 0xC0) != 0x80;
  out.push_back(heading);
  out.emplace_back(chars, '-');
}

}  // namespace

// The text must already be lowered by the caller; each name is lowered with LowerAscii and matched
// as a substring. Null items are skipped, names are returned as stored and in list order, and an
// empty text matches every item.
std::vector<std::string> SearchInListaSoft(const std::string& lowered_text, const SoftwareList& list) {
  std::vector<std::string> names;
  for (const auto& item : list) {
    if (!item) continue;
    if (LowerAscii(item->GetName()).find(lowered_text) != std::string::npos) names.push_back(item->GetName());
  }
  return names;
}

std::vector<std::string> SearchAllLines(const std::string& typed, const CatalogueService& catalogue) {
  using L = CatalogueService::List;
  // The order of this table fixes the order of the sections in the result.
  const std::pair<L, const char*> groups[] = {
      {L::AV, "Antivirus"}, {L::UT, "Utility"}, {L::LNX, "Linux"},
      {L::WIN, "Windows"},  {L::EX, "Extra"},   {L::SOF, "Useful softwares"},
  };
  const std::string text = LowerAscii(typed);
  std::vector<std::vector<std::string>> found;
  size_t total = 0;
  for (const auto& g : groups) {
    found.push_back(SearchInListaSoft(text, catalogue.Items(g.first)));
    total += found.back().size();
  }
  std::vector<std::string> lines;
  // The total counts matches across all six groups; the summary line is added only when
  // GuardedMsgOrNone yields a text.
  if (auto summary = GuardedMsgOrNone("rsfoundiso", "%d %s", {total, typed})) lines.push_back(*summary);
  lines.emplace_back();
  // A group without matches gets no heading, and every section shown ends with an empty line.
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].empty()) continue;
    lines.push_back("--- " + Caption(groups[i].second) + " ---");
    lines.insert(lines.end(), found[i].begin(), found[i].end());
    lines.emplace_back();
  }
  return lines;
}

// Each line that ends in "\n" loses one trailing '\r', so "a\r\nb" becomes "a\nb" once escaped;
// the last line, which has no '\n', keeps its '\r' for EscapeControls.
std::string ReportEntryText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += EscapeControls(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// stat follows links, so a link reports the size of its target; -1 when stat fails.
int64_t FileSizeOrMinusOne(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> SettingsSummaryLines(bool efi_on, const SoftwareList& selection) {
  std::vector<std::string> out;
  // Without a settings file there is no summary at all, not even the headings.
  if (!SettingsFileExists()) return out;
  IniFile ini = OpenSettings();
  const std::string pf = ProgramFolder;
  const std::string& yes = Msg("rsyes");
  const std::string& no = Msg("rsno");
  auto yn = [&](const char* section, const char* key, bool def) { return ini.ReadBool(section, key, def) ? yes : no; };
  auto size = [](int64_t bytes) { return FormatByteSize(static_cast<double>(bytes)); };
  auto line = [&out](const char* caption, const std::string& value) { out.push_back(Caption(caption) + ": " + value); };

  // Totals in bytes by the item's catalogue file; an item whose catalogue matches none of these
  // names is added to no total.
  int64_t av = 0, ut = 0, lnx = 0, win = 0, ex = 0, sof = 0;
  for (const auto& item : selection) {
    if (!item) continue;
    // The ISO's place is the item's ISO path and file name joined as they are, with no separator
    // added.
    int64_t bytes = FileSizeOrMinusOne(item->GetPathIso() + item->GetIsoFile());
    const std::string& cat = item->GetCatalogueFile();
    if (cat == "ZAM_AVR.xml")
      av += bytes;
    else if (cat == "ZAM_UTI.xml")
      ut += bytes;
    else if (cat == "ZAM_LNX.xml")
      lnx += bytes;
    else if (cat == kWindowsCatalogueFile)
      win += bytes;
    else if (cat == "ZAM_EXT.xml")
      ex += bytes;
    else if (ContainsNoCase(cat, "ZAM_SOF"))
      sof += bytes;
  }

  out.emplace_back();
  Heading(out, "Settings");
  // The tools' total is one of two fixed sizes, chosen by efi_on, rather than a size read from
  // disk.
  out.push_back(Caption("TOT VELNO tools") + " ---> " + size(efi_on ? 39583744 : 14696448));
  out.push_back(Caption("TOT ANTIVIRUS") + " --> " + size(av));
  out.push_back(Caption("TOT UTILITY") + " --> " + size(ut));
  out.push_back(Caption("TOT LINUX") + " --> " + size(lnx));
  out.push_back(Caption("TOT WINDOWS") + " --> " + size(win));
  out.push_back(Caption("TOT EXTRA") + " --> " + size(ex));
  out.push_back(Caption("TOT USEFUL SOFTWARE") + " --> " + size(sof));
  out.emplace_back();
  line("Path lists", ini.ReadString("File", "ListFolder", pf));
  line("Path ISO", ini.ReadString(setting::IsoDirectory.section, setting::IsoDirectory.key,
                                  SettingDefault(setting::IsoDirectory)));
  line("Language", ini.ReadString("Settings", "language", "en"));
  out.emplace_back();
  Heading(out, "ISO Settings");
  // The timeout's number is shown only while its use flag is on; otherwise the line reads the "no"
  // word.
  line("Timeout ISO", ini.ReadBool("ISO", "TimeoutUseISO", true)
                          ? std::to_string(ini.ReadInteger("ISO", "TimeoutISO", 400))
                          : no);
  line("Shutdown ISO", yn("ISO", "Shutdown", false));
  line("Path ISO VELNO", ini.ReadString("ISO", "ISO_VELNO", pf + "/ISO"));
  out.emplace_back();
  Heading(out, "USB Settings");
  line("Timeout USB", ini.ReadBool("USB", "TimeoutUseUSB", true)
                          ? std::to_string(ini.ReadInteger("USB", "TimeoutUSB", 400))
                          : no);
  line("Shutdown USB", yn("USB", "Shutdown", false));
  line("Enable NTFS FileSystem", yn("USB", "NTFS", false));
  line("Enable direct extraction", yn("USB", "directEx", false));
  line("Rewrite ISO (if present)", yn("USB", "RWiso", true));
  line("Temp folder", ini.ReadString("USB", "TempFolder", pf + "/Temp"));
  out.emplace_back();
  Heading(out, "Download");
  line("Number of Simultaneous downloads", std::to_string(ini.ReadInteger("Download", "numDL", 3)));
  line("Show 'Add download' message box", yn("Download", "msgBox", false));
  line("Proxy enable", yn("Download", "proxy", true));
  out.emplace_back();
  Heading(out, "Font");
  // A font size appears only when the key is present in the file; otherwise the translated word
  // "default" is shown.
  if (ini.ValueExists(setting::TextSize.section, setting::TextSize.key))
    line("Font size", std::to_string(ini.ReadInteger(setting::TextSize.section, setting::TextSize.key,
                                                     SettingDefault(setting::TextSize))));
  else
    line("Font size", Caption("default"));
  out.emplace_back();
  Heading(out, "QEmu");
  line("Use QEmu x64", yn("Qemu", "64bit", true));
  line("Enable F12 in menu", yn("Qemu", "F12menu", false));
  line("Qemu memory RAM", std::to_string(ini.ReadInteger("QEmu", "memoryRAM", 1024)) + "Mb");
  line("Qemu VGA", ini.ReadString("QEmu", "VGA", "cirrus"));
  bool vhd = ini.ReadBool("Qemu", "EnableVHD", false);
  line("Enable Virtual HD", vhd ? yes : no);
  // The position line is shown only while the virtual disk is enabled and a position is set.
  if (vhd) {
    std::string where = ini.ReadString("Qemu", "PositionVirtualHD", "");
    if (!where.empty()) line("Position of Virtual HD", where);
  }
  line("Use Virtual HD", yn("Qemu", "UseVHDhda", false));
  return out;
}

std::string SaveReport(const std::vector<std::string>& lines) {
  const std::string folder = ProgramPath("log");
  std::string path = folder + "/log_report.txt";
  int fd = -1;
  // Stays EPERM when the identity cannot be taken, because the loop then never opens anything.
  int err = EPERM;  // the identity could not be taken
  {
    // In the program folder of the person who started the program, his (core/fs_identity.h).
    const ActingAs maker(ProgramFolderAccountFor(folder));
    // O_EXCL never overwrites an existing report: the names tried are log_report.txt, then
    // log_report(2).txt, log_report(3).txt and so on, until one is created or an error other than
    // EEXIST stops the loop.
    for (int n = 2; maker.Taken(); ++n) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      err = errno;
      if (fd >= 0 || err != EEXIST) break;
      path = folder + "/log_report(" + std::to_string(n) + ").txt";
    }
  }
  if (fd < 0) throw std::system_error(err, std::generic_category(), "cannot create " + path);
  std::string text;
  // Every line is escaped and ended with '\n', so the file always ends with a newline.
  for (const auto& l : lines) text += EscapeControls(l) + "\n";
  size_t done = 0;
  // Short writes resume at the first unwritten byte and EINTR retries; any other error closes the
  // file and throws.
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + path);
    }
    done += static_cast<size_t>(w);
  }
  // A failing close is reported as well, since written data may still be lost at that point.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  return path;
}

}  // namespace velno
