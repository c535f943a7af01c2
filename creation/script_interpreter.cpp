/*
 * Turns one install-script line into a call of one file command. RunScriptCommand first rewrites
 * the rule's name and, for most commands, its backslashes. It looks the name up in
 * ScriptCommandNames, whose index must match the Cmd values, and skips the line when there is no
 * target root or the input holds NUL bytes. It then splits the text, checks the count against
 * ArityOf and pads the parts to four. Last it dispatches to a ScriptCommands method, to Extract7z,
 * or to one of the two menu converters, which SetMenuConverters can replace.
 */
#include "creation/script_interpreter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "bootmenus/grub_converters.h"
#include "core/target_path.h"
#include "creation/extract7z.h"
#include "creation/image_source.h"
#include "creation/script_commands.h"
#include "creation/script_text.h"

namespace velno {

using namespace scripttext;

namespace {

// Both converters start as the boot menus' own; SetMenuConverters swaps them, and a nullptr brings
// these defaults back.
MenuConverter g_euristico = MenuEuristico;
SyslinuxConverter g_grub2_to_syslinux = MenuGrub2ToSyslinux;

// The order here must match ScriptCommandNames one to one, since FindScriptCommand returns a table
// index and the switch compares it with these values.
enum Cmd {
  kExtract, kTestoDaSost, kFileCopy, kDirCreate, kDirMove, kDirRemove, kExtractFromFile, kCercaVolume,
  kCopyIDFromFile, kCopyImage, kIsoHybrid, kCopyFilesDaCartellaISO, kFileMove, kEseguiBatch, kPrendiValore,
  kFileRename, kFileRemove, kScriviIni, kDirMovei386, kPreparaMiniISO, kAggiungiTesto, kDeleteINI,
  kExtractFromFileTemp, kMiniIsoXP, kSostituisciVolume, kMenuEuristico, kCreaPersistenza, kMenuGrub2ToSyslinux,
  kExtractToPartition
};

// Least and most parameters a command reads (-1: no bound); whole-text commands are not split.
struct Arity {
  int min;
  int max;
};

// For example, TestoDaSost needs exactly four parts and ExtractFromFile two to four, and any
// command not listed needs at least two.
Arity ArityOf(int cmd) {
  switch (cmd) {
    case kExtract: return {2, -1};
    case kTestoDaSost: return {4, 4};
    case kExtractFromFile:
    case kExtractFromFileTemp: return {2, 4};
    case kCercaVolume:
    case kDeleteINI:
    case kAggiungiTesto:
    case kCreaPersistenza:
    case kEseguiBatch: return {3, -1};
    case kScriviIni: return {4, -1};
    case kCopyFilesDaCartellaISO: return {1, -1};
    case kPreparaMiniISO:
    case kMiniIsoXP:
    case kExtractToPartition:
    case kDirCreate:
    case kDirRemove:
    case kCopyImage:
    case kFileRemove: return {0, -1};
    default: return {2, -1};
  }
}

// These four take the whole parameter text as one path, so the arity check is skipped for them and
// their cases pass text rather than split parts.
bool WholeText(int cmd) { return cmd == kDirCreate || cmd == kDirRemove || cmd == kCopyImage || cmd == kFileRemove; }

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool HasWildName(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.find('*') != std::string::npos;
}

// The name file of the drive inventory: the image's name on the target, one line.
void WriteIsoNameFile(const std::string& name) {
  MakeDirsBeneath(ProgramFolder, "CFG");
  std::string text = name + "\n";
  // The old file is removed and the new one opened with O_EXCL, so the write never goes through an
  // entry already at that name.
  RemoveFileBeneath(ProgramFolder, "CFG/TestoNomeISO.txt");
  int fd = OpenBeneath(ProgramFolder, "CFG/TestoNomeISO.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    TryWriteLog("CFG/TestoNomeISO.txt not written");
    return;
  }
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    TryWriteLog("CFG/TestoNomeISO.txt not written");
  ::close(fd);
}

// Bytes that no script text holds: a line carrying them is damaged.
bool Damaged(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

const std::vector<std::string>& ScriptCommandNames() {
  static const std::vector<std::string> names = {
      "Extract", "TestoDaSost", "FileCopy", "DirCreate", "DirMove", "DirRemove", "ExtractFromFile", "CercaVolume",
      "CopyIDFromFile", "CopyImage", "IsoHybrid", "CopyFilesDaCartellaISO", "FileMove", "EseguiBatch",
      "PrendiValore", "FileRename", "FileRemove", "ScriviIni", "DirMovei386", "PreparaMiniISO", "AggiungiTesto",
      "DeleteINI", "ExtractFromFileTemp", "MiniIsoXP", "SostituisciVolume", "MenuEuristico", "CreaPersistenza",
      "MenuGrub2ToSyslinux", "ExtractToPartition"};
  return names;
}

// Linear search where the first match wins; the index is the Cmd value.
int FindScriptCommand(const std::string& name) {
  const auto& names = ScriptCommandNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (EqualsNoCase(names[i], name)) return static_cast<int>(i);
  return -1;
}

void SetMenuConverters(MenuConverter euristico, SyslinuxConverter grub2_to_syslinux) {
  g_euristico = euristico ? euristico : MenuEuristico;
  g_grub2_to_syslinux = grub2_to_syslinux ? grub2_to_syslinux : MenuGrub2ToSyslinux;
}

bool RunScriptCommand(CreateJob& job, Software& item, const std::string& name_in, const std::string& text_in) {
  bool result = true;
  const std::string image_name = item.GetIsoFile();
  const std::string image_path = item.GetPathIso() + image_name;
  // Persistence counts only when the job turns it on and the item carries a persistence value.
  const bool persistence = job.PersistenceOn && !item.GetPersistence().empty();

  // Names are rewritten as the table below finds them, in any letter case:
  // "creapersistenza" is the persistence command too, and stays off with it.
  std::string name = name_in;
  // With persistence off, "TestoDaSostPer" stays unknown and "_CreaPersistenza" matches no table
  // name, so FindScriptCommand gives -1 and either line is skipped with true.
  if (EqualsNoCase(name, "TestoDaSostPer") && persistence) name = "TestoDaSost";
  if (EqualsNoCase(name, "CreaPersistenza") && !persistence) name = "_CreaPersistenza";
  if (EqualsNoCase(name, "EseguiBatch1") || EqualsNoCase(name, "EseguiBatch2")) name = "EseguiBatch";

  std::string text = text_in;
  // These five keep backslashes as written, and every other command has each '\' turned to '/'.
  // The comparison is exact, so one of these names written in another letter case still has its
  // text converted.
  if (name != "TestoDaSost" && name != "EseguiBatch" && name != "ScriviIni" && name != "CercaVolume" &&
      name != "AggiungiTesto")
    text = Slashes(text);

  const int cmd = FindScriptCommand(name);
  if (cmd < 0) return true;

  ScriptCommands run(job);
  const std::string root = run.Root();
  // A root of "/" is how Root reports a job without a target, and writing there is never
  // attempted.
  if (root == "/") {
    // A job without a drive folder or working tree has no target to write to.
    TryWriteLog("%s: no target folder, line skipped", {name});
    return true;
  }
  auto bad = [&] {
    // One script line gives one log line, whatever bytes it holds.
    const LogLine line("%s: bad parameters: %s", {name, text_in});
    AppendErrorLogBeneath(root, line);
    TryWriteLog(line);
    return true;
  };
  // The raw name and text are checked, before any rewriting could hide a NUL byte.
  if (Damaged(name_in) || Damaged(text_in)) return bad();

  SplitResult split = SplitScriptParams(text);
  std::vector<std::string> p = split.parts;
  if (!WholeText(cmd)) {
    Arity a = ArityOf(cmd);
    if (static_cast<int>(p.size()) < a.min || (a.max >= 0 && static_cast<int>(p.size()) > a.max))
      return bad();
  }
  const size_t n = p.size();
  // Padding lets the cases read p[0] to p[3] without bounds checks, while n keeps the real count
  // where a missing part matters. For example, Extract with two parts passes "" as its third.
  p.resize(std::max<size_t>(n, 4));

  switch (cmd) {
    case kExtract:
      // The item's image as the job opened it for all its rules.
      result = Extract7z(job, *job.ItemImage(ReplacePathUsb(image_path, root)), p[0], p[1], n == 3 ? p[2] : "");
      break;
    case kTestoDaSost: {
      p[0] = Slashes(p[0]);
      p[1] = Slashes(p[1]);
      // The placeholders are replaced in all four parts, but only the first two have their slashes
      // turned.
      for (int i = 0; i < 4; ++i) {
        p[i] = ReplaceAllNoCase(p[i], "NomeFileISO", image_name);
        p[i] = ReplaceAllNoCase(p[i], "NomeSoftware", item.GetName());
      }
      if (HasWildName(p[0]))
        run.TestoDaSostWild(p[0], p[1], p[2], p[3]);
      else
        run.TestoDaSost(p[0], p[1], p[2], p[3]);
      break;
    }
    case kFileCopy: run.FileCopy(p[0], p[1]); break;
    case kDirCreate: run.DirCreate(text); break;
    case kDirMove: run.DirMove(p[0], p[1]); break;
    case kDirRemove: run.DirRemove(text); break;
    case kExtractFromFile: {
      // The archive is read only below the target root or the item's image folder.
      std::string archive = ReplacePathUsb(p[0], root);
      std::string folder = item.GetPathIso();
      TargetPath t;
      std::string base;
      // The archive must lie under the target root or under the item's image folder. The rest of
      // its path is resolved relative to the base that matched, and the file is opened below that
      // same base.
      if (StartsWith(archive, root)) {
        base = root;
        t = ResolveTargetPath(root, archive.substr(root.size()), PathUse::Read);
      } else if (!folder.empty() && StartsWith(archive, RootWithSlash(folder))) {
        base = folder;
        t = ResolveTargetPath(folder, archive.substr(RootWithSlash(folder).size()), PathUse::Read);
      }
      if (!t.ok || t.rel.empty()) {
        LogRefusedPath(root, "ExtractFromFile", p[0]);
        break;
      }
      // Opened beneath the folder it was resolved in, once: 7z reads that file.
      Extract7z(job, *create::OpenImageBeneath(base, t.rel), p[1], p[2], p[3]);
      break;
    }
    case kCercaVolume:
      p[0] = Slashes(p[0]);
      if (HasWildName(p[0]))
        run.CercaVolumeWild(p[0], p[1], p[2]);
      else
        run.CercaVolume(p[0], p[1], p[2]);
      break;
    case kCopyIDFromFile: run.CopyIDFromFile(p[0], p[1]); break;
    // The image path is passed as it is, without the ReplacePathUsb rewrite that Extract applies.
    case kCopyImage: run.CopyImage(*job.ItemImage(image_path), text); break;
    case kIsoHybrid: run.IsoHybrid(item, p[0], p[1]); break;
    case kCopyFilesDaCartellaISO: {
      // A destination is taken only when exactly two parts were given. Otherwise it stays empty.
      std::string dest = n == 2 ? p[1] : "";
      // The literal "NomeFileISO" (exact case) means the item's own image, handed over as the
      // job's opened image. The name file then records it with spaces turned to dashes.
      if (p[0] == "NomeFileISO") {
        run.CopyFilesDaCartellaISO(item.GetPathIso(), image_name, dest, job.ItemImage(image_path).get());
        WriteIsoNameFile(ReplaceAll(image_name, " ", "-"));
      } else {
        run.CopyFilesDaCartellaISO(item.GetPathIso(), p[0], dest);
      }
      break;
    }
    case kFileMove: run.FileMove(p[0], p[1]); break;
    case kEseguiBatch:
      // An empty value (none found yet) cannot change the command line either.
      if ((ContainsNoCase(p[2], "ValoreDevice") && !job.ValoreDevice.empty() &&
           !BatchValueAllowed(job.ValoreDevice)) ||
          (ContainsNoCase(p[2], "ValoreIdentifier") && !job.ValoreIdentifier.empty() &&
           !BatchValueAllowed(job.ValoreIdentifier))) {
        const LogLine line("EseguiBatch: value refused: %s", {text_in});
        AppendErrorLogBeneath(root, line);
        TryWriteLog(line);
        break;
      }
      p[2] = ReplaceAllNoCase(p[2], "ValoreDevice", job.ValoreDevice);
      p[2] = ReplaceAllNoCase(p[2], "ValoreIdentifier", job.ValoreIdentifier);
      // A fourth argument is passed only when more than three parts were given.
      run.EseguiBatch(p[0], p[1], p[2], n == 3 ? "" : p[3]);
      break;
    case kPrendiValore: run.PrendiValore(p[0], p[1]); break;
    case kFileRename: run.FileRename(p[0], p[1]); break;
    case kFileRemove: run.FileRemove(ReplaceAllNoCase(text, "NomeFileIso", image_name)); break;
    case kScriviIni: run.ScriviIni(Slashes(p[0]), p[1], p[2], p[3]); break;
    case kDirMovei386: run.DirMovei386(p[0], p[1]); break;
    case kAggiungiTesto: {
      // The position must be a decimal from 0 to INT32_MAX. Anything else, an empty part included,
      // is passed as -1.
      const std::optional<uint64_t> at = ReadDecimal(p[1], 0, INT32_MAX);
      run.AggiungiTesto(ReplaceAllNoCase(p[0], "NomeFileISO", image_name), at ? static_cast<int32_t>(*at) : -1,
                        ReplaceAllNoCase(p[2], "NomeFileISO", image_name));
      break;
    }
    case kDeleteINI: run.DeleteINI(Slashes(p[0]), p[1], p[2]); break;
    case kExtractFromFileTemp: {
      TargetPath t;
      if (!run.Resolve("ExtractFromFileTemp", p[0], PathUse::Read, &t)) break;
      struct stat st;
      if (t.rel.empty() || !StatBeneath(root, t.rel, &st, true)) {
        run.ErrorLine("rsextracttempfnf", p[0]);
        break;
      }
      std::string dest = p[3];
      // Without a destination the archive's own folder is used, root-relative. For an archive at
      // the root that is "".
      if (dest.empty()) {
        size_t slash = t.rel.rfind('/');
        dest = slash == std::string::npos ? "" : t.rel.substr(0, slash);
      }
      Extract7z(job, *create::OpenImageBeneath(root, t.rel), p[1], p[2], dest);
      break;
    }
    case kSostituisciVolume: run.SostituisciVolume(p[0], p[1]); break;
    case kMenuEuristico:
      // The heuristic menu runs only with UEFI on and a file system other than ntfs, in any letter
      // case.
      if (job.UEFIEnabled && LowerAscii(job.FileSystem) != "ntfs")
        g_euristico(item, p[0], p[1], root, job.UsbMode() ? "USB" : "ISO");
      break;
    case kCreaPersistenza: {
      std::string file = p[0];
      // A file name holding "overlay" gets "-VELNO-" and the drive's serial appended. For example,
      // "overlay" with serial "ABC" becomes "overlay-VELNO-ABC".
      if (ContainsNoCase(file, "overlay")) file += "-VELNO-" + job.SerialUSB;
      run.CreaPersistenza(file, item.GetPersistence(), p[1], p[2], item.GetOverwrite());
      break;
    }
    case kMenuGrub2ToSyslinux:
      g_grub2_to_syslinux(item, p[0], p[1], root, job.UsbMode() ? "USB" : "ISO", job.MenuSite);
      break;
    // Only PreparaMiniISO, MiniIsoXP and ExtractToPartition reach this branch.
    default: break;  // recognised, nothing to do
  }
  // Only the Extract case changes result, so every other line returns true.
  return result;
}

}  // namespace velno
