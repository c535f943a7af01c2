#include "bootmenus/grub_converters.h"

#include <functional>
#include <iostream>
#include <system_error>
#include <vector>

#include "bootmenus/grub_files.h"
#include "bootmenus/grub_text.h"
#include "catalogue/list_files.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/target_path.h"
#include "core/webaddr.h"

namespace velno {
namespace {

// The lines of a source menu, with the drive's boot option in USB mode.
std::vector<std::string> ReadMenuLines(const std::string& text, const std::string& work_mode) {
  std::vector<std::string> lines = SplitFileLines(text);
  if (work_mode == "USB") {
    for (auto& line : lines) line = ReplaceFirstNoCase(line, "boot=cdrom", "boot=usb");
  }
  return lines;
}

// Control characters (a stray CR among them) would end a line for the boot
// loader that reads the file: they become blanks.
std::string NoControls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
  }
  return out;
}

void LogMissingSource(const std::string& root, const std::string& missing) {
  if (auto line = GuardedLineOrNone("rsmenueurnf", "%s", {EscapeControls(missing)})) AppendErrorLog(root, *line);
}

// Both paths of a command through the one path rule; false (and logged) when refused.
bool ResolveBoth(const std::string& root, const std::string& command, const std::string& p1, const std::string& p2,
                 TargetPath& src, TargetPath& dst) {
  src = ResolveTargetPath(root, p1, PathUse::Read);
  if (!src.ok) {
    LogRefusedPath(root, command, p1);
    return false;
  }
  dst = ResolveTargetPath(root, p2, PathUse::Remove);
  if (!dst.ok) {
    LogRefusedPath(root, command, p2);
    return false;
  }
  return true;
}

std::string ParentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// ---- syslinux -> GRUB2 ------------------------------------------------------

struct SyslinuxEntry {
  std::vector<std::string> label_words;   // words after "label"
  std::vector<std::string> title_words;   // words after "menu label" of the last such line
  bool has_title = false;
  bool has_kernel = false;
  std::vector<std::string> kernel_words;  // words after "kernel" or "linux"
  std::vector<std::string> append_words;  // words of the append line without the initrd ones
  std::string initrd_line;                // the later initrd of the entry
  bool has_help = false;
  std::vector<std::string> help_words;    // words of the help block after "texthelp"
  bool complete = false;
};

std::string CategoryOf(const Software& item) {
  const std::string& file = item.GetCatalogueFile();
  if (file == "ZAM_AVR.xml") return "Antivirus";
  if (file == "ZAM_UTI.xml") return "Utility";
  if (file == "ZAM_LNX.xml") return "Linux";
  if (file == kWindowsCatalogueFile) return "Windows";
  if (file == "ZAM_EXT.xml") return "Extra";
  return "";
}

std::string JoinWords(const std::vector<std::string>& words, size_t from, const std::string& prefix_each) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) out += prefix_each + words[i];
  return out;
}

// An append word that gives the initrd line: "initrd=<files>", in any case.
bool IsInitrdWord(const std::string& word) {
  size_t eq = word.find('=');
  return eq != std::string::npos && LowerAscii(word.substr(0, eq)) == "initrd";
}

// GRUB's initrd line for syslinux's comma-separated initrd list: one
// argument per file.
std::string GrubInitrdLine(const std::string& files) {
  std::string line = "    initrd";
  for (const auto& f : SplitList(files, ',')) {
    if (!f.empty()) line += " " + GrubWord(f);
  }
  return line;
}

// The help block starts at a line "TEXT HELP" and ends at a line "ENDTEXT"
// (any case, first words of the line); a word that merely holds these
// letters (legendtext=1, context help) is no help marker.
bool StartsHelp(const std::vector<std::string>& words) {
  return words.size() >= 2 && LowerAscii(words[0]) == "text" && LowerAscii(words[1]) == "help";
}
bool EndsHelp(const std::vector<std::string>& words) { return !words.empty() && LowerAscii(words[0]) == "endtext"; }

std::vector<SyslinuxEntry> ReadSyslinuxEntries(const std::vector<std::string>& lines) {
  std::vector<SyslinuxEntry> entries;
  bool help_mode = false;
  std::vector<std::string> help;
  for (const auto& line : lines) {
    std::vector<std::string> words = MenuWords(line);
    if (StartsHelp(words)) {
      help_mode = true;
      help.clear();
      continue;
    }
    if (EndsHelp(words)) {
      // An ENDTEXT outside a help block ends nothing.
      if (help_mode && !entries.empty()) {
        entries.back().has_help = true;
        entries.back().help_words = help;
      }
      help_mode = false;
      continue;
    }
    if (help_mode) {
      for (auto& w : words) help.push_back(w);
      continue;
    }
    if (words.size() < 2) continue;
    std::string key = LowerAscii(words[0]);
    if (key == "label") {
      SyslinuxEntry e;
      e.label_words.assign(words.begin() + 1, words.end());
      entries.push_back(std::move(e));
      continue;
    }
    // Lines before the first label, and after an entry's append line, join no entry.
    if (entries.empty() || entries.back().complete) continue;
    SyslinuxEntry& e = entries.back();
    if (key == "menu" && LowerAscii(words[1]) == "label") {
      e.has_title = true;
      e.title_words.assign(words.begin() + 2, words.end());
    } else if (key == "kernel" || key == "linux") {
      e.has_kernel = true;
      e.kernel_words.assign(words.begin() + 1, words.end());
    } else if (key == "initrd") {
      std::string files;
      for (size_t i = 1; i < words.size(); ++i) files += (i > 1 ? "," : "") + words[i];
      e.initrd_line = GrubInitrdLine(files);
    } else if (key == "append") {
      e.append_words.clear();
      for (size_t i = 1; i < words.size(); ++i) {
        if (IsInitrdWord(words[i])) {
          e.initrd_line = GrubInitrdLine(words[i].substr(words[i].find('=') + 1));
        } else {
          e.append_words.push_back(words[i]);
        }
      }
      e.complete = true;
    }
  }
  return entries;
}

std::string TitleOf(const SyslinuxEntry& e) {
  const auto& title = (e.has_title && !e.title_words.empty()) ? e.title_words : e.label_words;
  std::string title_text;
  for (size_t i = 0; i < title.size(); ++i) title_text += (i ? " " : "") + title[i];
  return title_text;
}

// Why GRUB could not boot the entry as a linux entry; empty when it can. An
// entry without a kernel, or whose kernel is a syslinux module or menu file,
// has no GRUB form.
std::string WhyNotConvertible(const SyslinuxEntry& e) {
  if (!e.has_kernel || e.kernel_words.empty()) return "no kernel";
  const std::string kernel = LowerAscii(e.kernel_words[0]);
  for (const char* ext : {".c32", ".cfg"}) {
    const size_t n = std::char_traits<char>::length(ext);
    if (kernel.size() >= n && kernel.compare(kernel.size() - n, n, ext) == 0) return "the kernel " + e.kernel_words[0] + " is a syslinux file";
  }
  return "";
}

std::vector<std::string> GrubEntryLines(const SyslinuxEntry& e, const Software& item) {
  std::vector<std::string> out;
  const std::string title_text = TitleOf(e);
  out.push_back("menuentry \"  " + GrubEscapeInQuotes(NoControls(title_text)) + "\" {");
  std::string help = e.has_help ? JoinWords(e.help_words, 0, " ") : item.GetTextHelp();
  out.push_back("    echo \"" + GrubEscapeInQuotes(help) + "\"");
  std::string linux_line = "    linux";
  for (const auto& w : e.kernel_words) linux_line += " " + GrubWord(w);
  for (const auto& w : e.append_words) linux_line += " " + GrubWord(w);
  out.push_back(linux_line);
  out.push_back(e.initrd_line);
  return out;
}

// ---- GRUB2 -> syslinux ------------------------------------------------------

std::string CollapseBlanks(std::string s) {
  s = ReplaceAll(s, "  ", " ");
  return ReplaceAll(s, "  ", " ");
}

std::vector<std::string> SyslinuxHeader(const std::string& site_given) {
  const std::string site = NoControls(site_given.empty() ? WebAddress(WebKind::Site) : site_given);
  return {
      "# File built for VELNO ( " + site + " )",
      "# Euristic Test",
      "#",
      "default /vesamenu.c32",
      "prompt 0",
      "menu title VELNO",
      "MENU SEPARATOR",
      "menu background /VELNO/VELNO.png",
      "MENU RESOLUTION 640 480",
      "MENU TABMSG  F1 Help -  " + site,
      "menu color title\t* #CCCC66 *",
      "menu color border\t* #00000000 #00000000 none",
      "menu color sel\t\t* #ffffffff #003366 *",
      "menu color hotsel\t1;7;37;40 #ffffffff #003366 *",
      "menu color tabmsg\t* #ffffffff #00000000 *",
      "menu color help\t\t37;40 #ffdddd00 #00000000 none",
      "MENU WIDTH 65",
      "MENU MARGIN 5",
      "MENU ROWS 16",
      "MENU TABMSGROW 30",
      "MENU CMDLINEROW 23",
      "MENU ENDROW -1",
      "MENU TIMEOUTROW -8",
      "MENU HIDDENROW -2",
      "MENU HELPMSGROW 26",
      "MENU HSHIFT 1",
      "MENU VSHIFT 1",
      "#",
  };
}

struct LinuxState {
  std::string args;  // argument text of the most recent linux line
};

// The syslinux lines that one GRUB2 line calls for.
std::vector<std::string> SyslinuxLinesFor(const std::string& raw, const Software& item, LinuxState& state) {
  const std::string line = NoControls(raw);
  std::vector<std::string> words = MenuWords(line);
  if (words.size() < 2) return {};
  const std::string key = LowerAscii(words[0]);
  if (key == "menuentry") {
    std::string title = ReplaceAll(line, "DirEstrazione", item.GetDirEstrazione());
    for (const char* gone : {"menuentry =", "$", "\"", "{", "menuentry "}) title = ReplaceAll(title, gone, "");
    title = CollapseBlanks(title);
    return {"#", "label Menu " + title, "Menu label " + title, "MENU INDENT 1"};
  }
  if (key == "linux" || key == "$linux" || key == "linux16") {
    std::string rest = line;
    for (const char* gone : {"$linux ", "linux16 ", "linux "}) rest = ReplaceAll(rest, gone, "");
    rest = CollapseBlanks(rest);
    std::vector<std::string> left = MenuWords(rest);
    std::string path = left.empty() ? std::string() : left[0];
    state.args = path.empty() ? rest : CollapseBlanks(ReplaceAll(rest, path, ""));
    return {ReplaceAll("kernel /" + path, "//", "/")};
  }
  if (key == "initrd" || key == "$initrd") {
    std::string rest = line;
    for (const char* gone : {"$initrd ", "initrd "}) rest = ReplaceAll(rest, gone, "");
    // The indentation of the line (tabs too) goes; the files only ever show it.
    rest = CollapseBlanks(Trim(rest));
    // Several files of one GRUB initrd line are syslinux's comma-separated list.
    std::string files;
    for (const auto& w : MenuWords(rest)) files += (files.empty() ? "" : ",") + w;
    std::vector<std::string> out = {ReplaceAll(CollapseBlanks("initrd " + files), "//", "/")};
    if (!Trim(state.args).empty()) {
      std::string append = ReplaceAll("APPEND " + state.args, " \t ", " ");
      out.push_back(ReplaceAll(CollapseBlanks(append), "//", "/"));
    }
    return out;
  }
  if (key == "echo") {
    // The help text without the leading echo word and the blanks after it.
    size_t start = line.find_first_not_of(" \t");
    start = line.find_first_not_of(" \t", start + 4);
    std::string help = start == std::string::npos ? std::string() : line.substr(start);
    help = CollapseBlanks(ReplaceAll(help, "\"", ""));
    return {"TEXT HELP", help, "ENDTEXT"};
  }
  return {};
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void EuristicoBody(const Software& item, const std::string& p1, const std::string& p2,
                   const std::string& target_root, const std::string& work_mode) {
  const std::string root = RootWithSlash(target_root);
  TargetPath src, dst;
  if (!ResolveBoth(root, "MenuEuristico", p1, p2, src, dst)) return;
  if (ExistsBeneath(root, dst.rel)) return;
  std::string text;
  if (!FileExistsBeneath(root, src.rel) || !ReadFileBeneath(root, src.rel, &text)) {
    LogMissingSource(root, src.full);
    return;
  }
  std::vector<SyslinuxEntry> entries = ReadSyslinuxEntries(ReadMenuLines(text, work_mode));

  const std::string category = CategoryOf(item);
  std::string file_key = category;
  if (!file_key.empty()) file_key[0] = static_cast<char>(LowerAscii(file_key.substr(0, 1))[0]);
  const std::vector<std::string> category_entry = {
      "menuentry \"" + category + "\" {",
      "    echo \"Loading " + category + " menu...\"",
      "    configfile /boot/grub/" + file_key + ".cfg",
      "}",
  };
  std::vector<std::string> out = category_entry;
  out.push_back("");
  bool any = false;
  for (const auto& e : entries) {
    if (!e.complete) continue;
    if (std::string why = WhyNotConvertible(e); !why.empty()) {
      AppendErrorLogBeneath(root, "MenuEuristico: entry \"%s\" of %s not converted: %s", {NoControls(TitleOf(e)), src.full, why});
      continue;
    }
    if (any) {
      out.push_back("}");
      out.push_back("");
    }
    for (auto& l : GrubEntryLines(e, item)) out.push_back(std::move(l));
    any = true;
  }
  if (any) {
    out.push_back("}");
    out.push_back("");
  }
  out.insert(out.end(), category_entry.begin(), category_entry.end());

  // A folder that cannot be made shows as the failed write below.
  MakeDirsBeneath(root, ParentOf(dst.rel));
  try {
    WriteFileBeneath(root, dst.rel, JoinLines(out), false);
  } catch (const std::system_error& e) {
    std::cout << "File handling error occurred. Details: " << e.what() << std::endl;
  }
}

void Grub2ToSyslinuxBody(const Software& item, const std::string& p1, const std::string& p2,
                         const std::string& target_root, const std::string& work_mode, const std::string& site) {
  const std::string root = RootWithSlash(target_root);
  TargetPath src, dst;
  if (!ResolveBoth(root, "MenuGrub2ToSyslinux", p1, p2, src, dst)) return;
  std::string text;
  // The whole source is read first, so a p2 naming the same file loses nothing.
  if (!FileExistsBeneath(root, src.rel) || !ReadFileBeneath(root, src.rel, &text)) {
    LogMissingSource(root, src.full);
    return;
  }
  MakeDirsBeneath(root, ParentOf(dst.rel));
  try {
    WriteFileBeneath(root, dst.rel, JoinLines(SyslinuxHeader(site)), false);
  } catch (const std::system_error& e) {
    std::cout << "File handling error occurred. Details: " << e.what() << std::endl;
    return;
  }
  LinuxState state;
  for (const auto& line : ReadMenuLines(text, work_mode)) {
    if (line.empty()) continue;
    std::vector<std::string> lines = SyslinuxLinesFor(line, item, state);
    if (lines.empty()) continue;
    try {
      WriteFileBeneath(root, dst.rel, JoinLines(lines), true);
    } catch (const std::system_error& e) {
      std::cout << "File handling error occurred. Details: " << e.what() << std::endl;
    }
  }
}

// No menu line of an image ends the creation: a converter that fails
// writes one error.log line and goes on with the script.
void Guarded(const char* command, const std::string& p1, const std::string& target_root,
             const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    AppendErrorLogBeneath(RootWithSlash(target_root), "%s: %s not converted: %s", {command, p1, e.what()});
  }
}

}  // namespace

void MenuEuristico(const Software& item, const std::string& p1, const std::string& p2,
                   const std::string& target_root, const std::string& work_mode) {
  Guarded("MenuEuristico", p1, target_root, [&] { EuristicoBody(item, p1, p2, target_root, work_mode); });
}

void MenuGrub2ToSyslinux(const Software& item, const std::string& p1, const std::string& p2,
                         const std::string& target_root, const std::string& work_mode, const std::string& site) {
  Guarded("MenuGrub2ToSyslinux", p1, target_root,
          [&] { Grub2ToSyslinuxBody(item, p1, p2, target_root, work_mode, site); });
}

}  // namespace velno
