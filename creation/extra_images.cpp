#include "creation/extra_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "core/atomic_file.h"
#include "core/cipher.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/shown_path.h"
#include "core/target_path.h"
#include "creation/extract7z.h"
#include "creation/image_source.h"
#include "creation/inventory.h"
#include "creation/uninstall_record.h"

namespace velno {
namespace {

std::string FileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Panel 1 and the status line of an image copy; the status text (with its
// leading blank) when the message passed its guard.
std::optional<LogLine> ShowCopyStart(CreateJob& job, const std::string& image) {
  if (auto panel = GuardedMsgOrNone("rscopyisoprogress", "", {})) job.Panel(*panel, 1);
  auto status = GuardedLineOrNone("rscopyingfile", "%d %d %s", {1, 1, FileNamePart(image)});
  if (!status) return std::nullopt;
  LogLine text = LogLine(" ") + *status;
  job.Status(text.text());
  return text;
}

// Copies the opened image into <tree root><folder>/, under the name that the
// boot loaders read whole, without leaving the tree; "" when it is copied,
// else why not (a copy that this call began is removed again). What is read
// is the file that was opened and checked: an image changed into a link, a
// FIFO or an empty file after its opening is not read.
std::string CopyImageInto(CreateJob& job, const create::OpenedImage& opened, const std::string& folder) {
  const std::string tree = job.TargetRoot();
  const std::string rel = folder + "/" + ExtraImageTargetName(FileNamePart(opened.Path()));
  std::string why = opened.Refusal();
  if (!why.empty()) return why;
  const int in = opened.Fd();
  struct stat there;
  const bool existed = StatBeneath(tree, rel, &there);
  const int out = OpenBeneath(tree, rel, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return std::string("cannot write ") + tree + rel + ": " + std::strerror(errno);
  try {
    job.CopyFdProgress(in, out);
  } catch (const std::system_error& e) {
    // A read or write that failed; a copy that the program's end stopped goes on up.
    why = e.what();
  } catch (...) {
    ::close(out);
    throw;
  }
  if (::close(out) != 0 && why.empty()) why = "cannot write " + tree + rel + ": " + std::strerror(errno);
  if (!why.empty() && !existed) RemoveFileBeneath(tree, rel);
  return why;
}

// The image exists, as a link at least.
bool Present(const std::string& image) {
  struct stat st;
  return ::lstat(image.c_str(), &st) == 0;
}

// The image was not copied: a failure of its item (error.log, the daily log
// and the report, naming the item); the job ends unbuilt.
void NotCopied(CreateJob& job, const char* what, const std::string& image, const std::string& why) {
  job.ImageFailed(job.TargetRoot(), std::string(what) + ": " + image + " not copied: " + why);
}

// VELNO.cod, every line enciphered with the AutoMenu key, becomes the plain
// VELNO.EXT: each deciphered line without its first character.
void WriteAutoMenuFile(const std::string& tree) {
  WriteLog("Automenu 1");
  std::ifstream in(tree + kAutoMenuCoded, std::ios::binary);
  TextCipher cipher(AutoMenuKey());
  std::string line, plain, text;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!cipher.TryDecipher(line, plain)) {
      WriteLog("Automenu: a line that does not decipher is skipped");
      continue;
    }
    text += plain.empty() ? plain : plain.substr(1);
    text += '\n';
  }
  WriteLog("Automenu 2");
  WriteLog("Automenu 3");
  try {
    const TargetPath ext = ResolveTargetPath(tree, kAutoMenuPlain, PathUse::Remove);
    const TargetPath cod = ResolveTargetPath(tree, kAutoMenuCoded, PathUse::Remove);
    if (!ext.ok || !cod.ok) throw std::runtime_error(ext.ok ? cod.reason : ext.reason);
    int fd = OpenBeneath(tree, ext.rel, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + ext.full);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "write " + ext.full);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + ext.full);
    if (!RemoveFileBeneath(tree, cod.rel)) throw std::runtime_error("cannot delete " + cod.full);
  } catch (const std::exception& e) {
    WriteLog("Errore Automenu");
    TryWriteLog("Automenu: %s", {e.what()});
  }
}

// In a USB job without direct extraction the working tree holds a copy of the
// drive's record, so that the tree's later copy onto the drive brings the same
// content; a tree without VELNO/ gets none.
void CopyRecordIntoTree(const CreateJob& job, const std::string& root) {
  if (!job.UsbMode() || job.DirectExtraction) return;
  const std::string tree = job.TempFolder + "/";
  struct stat st;
  const TargetPath copy = ResolveTargetPath(tree, std::string(kUninstallRecordRel), PathUse::Remove);
  const TargetPath record = ResolveTargetPath(root, std::string(kUninstallRecordRel), PathUse::Read);
  if (!copy.ok || !record.ok || !StatBeneath(tree, "VELNO", &st) || !S_ISDIR(st.st_mode)) return;
  std::ifstream in(record.full, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    ReplaceFileAtomically(copy.full, content);
  } catch (const std::exception& e) {
    TryWriteLog("Uninstall record not copied into the tree: %s", {e.what()});
  }
}

bool CopiedWhole(const Software& item) { return !item.GetDerived() && item.GetCatalogueFile() == "ZAM_EXT.xml"; }

// An Extra item that the drive already held when this job copied its image
// again: when its record names the image under another name than the one
// this job gave it (a drive written by an earlier version: "a b.iso", or
// "a_b.iso" for "a b.iso"), the record's folders, its image name and the
// inventory's menu lines move to the new name, and the earlier copy goes
// once no item counts it any more. True when the record changed.
bool MoveEarlierCopy(const std::string& root, const Software& item) {
  const std::string target = ExtraImageTargetName(FileNamePart(item.GetIsoFile()));
  const TargetPath record = ResolveTargetPath(root, std::string(kUninstallRecordRel), PathUse::Write);
  struct stat st;
  if (!record.ok || !StatBeneath(root, record.rel, &st) || !S_ISREG(st.st_mode)) return false;
  IniFile ini(record.full);
  const std::string earlier = ini.ReadString(item.GetID(), kRecordImageKey);
  if (earlier.empty() || earlier == target) return false;
  std::vector<std::pair<std::string, std::string>> moves;  // folder keys: earlier name, new name
  for (const auto& rule : *item.GetRegole()) {
    if (!rule || rule->GetName() != "Uninstall") continue;
    const auto from = ResolveUninstallRule(item, rule->GetValue(), earlier);
    const auto to = ResolveUninstallRule(item, rule->GetValue(), target);
    for (size_t i = 0; i < from.size() && i < to.size(); ++i)
      if (from[i] != to[i] && IsRecordableKey(to[i])) moves.emplace_back(from[i], to[i]);
  }
  std::vector<std::string> unused;  // earlier copies that no item counts any more
  ini.Batch([&](IniFile& f) {
    for (const auto& [from, to] : moves) {
      if (!f.ValueExists(kRecordFoldersSection, from)) continue;
      const int count = f.ReadInteger(kRecordFoldersSection, from, 1);
      if (count <= 1) {
        f.DeleteKey(kRecordFoldersSection, from);
        unused.push_back(from);
      } else {
        f.WriteInteger(kRecordFoldersSection, from, count - 1);
      }
      const long long now = f.ValueExists(kRecordFoldersSection, to)
                              ? static_cast<long long>(f.ReadInteger(kRecordFoldersSection, to, 1)) + 1
                              : 1;
      f.WriteInteger(kRecordFoldersSection, to, now);
    }
    f.WriteString(item.GetID(), kRecordImageKey, target);
  });
  WriteLog("Extra image of %s recorded as %s now lies as %s", {item.GetID(), earlier, target});
  static const SoftwareList kNone;
  RewriteInventoryMenuLines(root, item, kNone);
  for (const std::string& folder : unused) {
    const TargetPath old = ResolveTargetPath(root, folder, PathUse::Remove);
    if (old.ok && StatBeneath(root, old.rel, &st) && S_ISREG(st.st_mode)) {
      if (RemoveFileBeneath(root, old.rel)) WriteLog("Earlier copy removed: %s", {old.full});
      else WriteLog("Earlier copy not removed: %s", {old.full});
    }
  }
  return true;
}

}  // namespace

bool CopiedWholeOnDrive(const Software& item) {
  return ContainsNoCase(item.GetID(), "s-ex-") && !item.GetDerived() && !ContainsNoCase(item.GetCatalogueFile(), "ZAM_SOF");
}

std::string ExtraImageFileOf(const Software& item) {
  return std::string(ContainsNoCase(item.GetID(), "s-ex-AUT-") ? kAutoMenuTree : "Extra") + "/" +
         ExtraImageTargetName(FileNamePart(item.GetIsoFile()));
}

std::string DriveHolderOfExtraImage(const std::string& drive_root, const Software& item) {
  if (!CopiedWholeOnDrive(item)) return "";
  const TargetPath record = ResolveTargetPath(drive_root, std::string(kUninstallRecordRel), PathUse::Read);
  struct stat st;
  if (!record.ok || !StatBeneath(drive_root, record.rel, &st) || !S_ISREG(st.st_mode)) return "";
  std::vector<std::string> listed;
  if (StatBeneath(drive_root, kInventoryFile, &st)) {
    try {
      listed = LoadDriveSoftwareList(drive_root);
    } catch (const InventoryError& e) {
      TryWriteLog("Extra image check: %s", {e.what()});
    }
  }
  const std::string file = LowerAscii(ExtraImageFileOf(item));
  const bool automenu = ContainsNoCase(item.GetID(), "s-ex-AUT-");
  const IniFile ini(record.full);
  for (const std::string& id : ini.ReadSections()) {
    if (id == item.GetID() || !ContainsNoCase(id, "s-ex-") || ContainsNoCase(id, "s-ex-AUT-") != automenu) continue;
    const std::string name = ini.ReadString(id, kRecordImageKey);
    if (name.empty() || LowerAscii(std::string(automenu ? kAutoMenuTree : "Extra") + "/" + name) != file) continue;
    // An item the drive holds, or one whose job stopped before the inventory listed it.
    bool pending = false;
    for (const std::string& key : ini.ReadSection(id))
      pending = pending || LowerAscii(key).rfind(LowerAscii(kRecordPendingPrefix), 0) == 0;
    if (pending || std::find(listed.begin(), listed.end(), id) != listed.end()) return id;
  }
  return "";
}

bool CopyExtraISO(CreateJob& job, const std::string& image) {
  WriteLog("Copy extra: %s", {image});
  // An image gone since it was chosen fails its item as an empty one does.
  if (!Present(image)) return NotCopied(job, "Copy extra", image, "it is missing"), false;
  // Opened once: the copy reads what was checked.
  const create::OpenedImagePtr opened = create::OpenImage(image);
  if (const std::string why = opened->Refusal(); !why.empty())
    return NotCopied(job, "Copy extra", image, why), false;
  ShowCopyStart(job, image);
  const std::string tree = job.TargetRoot();
  MakeDirsBeneath(tree, "Extra");
  WriteLog("Copy file in %s", {ShownPaths(tree + "Extra")});
  if (const std::string why = CopyImageInto(job, *opened, "Extra"); !why.empty())
    return NotCopied(job, "Copy extra", image, why), false;
  return true;
}

bool CopyExtraAutoMenu(CreateJob& job, const std::string& image) {
  const std::string tree = job.TargetRoot();
  // The tools archive's tree: a damaged archive (7z's status 2 or more) fails the item.
  const int code = RunArchiver(job, {"x", "VELNO_1", "-y", "-ssc-", kAutoMenuTree, "-o" + tree}, [](const std::string&) {});
  if (job.Aborted()) return false;
  if (code >= 2 || code < 0) {
    job.ImageFailed(tree, "Copy extra AutoMenu: " + ProgramPath("VELNO_1") + " not extracted: " +
                              (code < 0 ? std::string("7z did not end normally") : "7z exit status " + std::to_string(code)));
    return false;
  }
  struct stat st;
  const TargetPath cod = ResolveTargetPath(tree, kAutoMenuCoded, PathUse::Read);
  if (cod.ok && StatBeneath(tree, cod.rel, &st) && S_ISREG(st.st_mode)) WriteAutoMenuFile(tree);

  WriteLog("Copy extra AutoMenu: %s", {image});
  if (!Present(image)) return NotCopied(job, "Copy extra AutoMenu", image, "it is missing"), false;
  const create::OpenedImagePtr opened = create::OpenImage(image);
  if (const std::string why = opened->Refusal(); !why.empty())
    return NotCopied(job, "Copy extra AutoMenu", image, why), false;
  std::optional<LogLine> status = ShowCopyStart(job, image);
  MakeDirsBeneath(tree, kAutoMenuTree);
  WriteLog("Copy file in %s", {ShownPaths(tree + std::string(kAutoMenuTree))});
  job.Report("");
  if (status) {
    job.Report(*status);
    WriteLog(LogLine("%s", {status->text().substr(1)}));
  }
  job.Report("");
  if (const std::string why = CopyImageInto(job, *opened, kAutoMenuTree); !why.empty())
    return NotCopied(job, "Copy extra AutoMenu", image, why), false;
  return true;
}

void AddUninstallRecords(CreateJob& job, const Software& item) {
  if (!job.UsbMode()) return;
  const std::string root = job.DriveRoot();
  WriteLog("Adding uninstall for %s", {item.GetName()});
  // An Extra image copied whole lies on the drive under its target name: the
  // record names that file, and a removal resolves the rule with the recorded
  // name (a drive written before keeps the name it recorded then).
  const bool copied_whole = CopiedWhole(item);
  const std::string image_name =
      copied_whole ? ExtraImageTargetName(FileNamePart(item.GetIsoFile())) : item.GetIsoFile();
  std::map<std::string, int> named;  // how often the rules named each folder so far
  for (const auto& rule : *item.GetRegole()) {
    if (!rule || rule->GetName() != "Uninstall") continue;
    for (const std::string& folder : ResolveUninstallRule(item, rule->GetValue(), image_name))
      WriteUninstallRecord(job, root, folder, item.GetID(), image_name, ++named[LowerAscii(folder)]);
  }
}

void WriteUninstallRecord(CreateJob& job, const std::string& root, const std::string& folder, const std::string& id,
                          const std::string& image_name, int occurrence) {
  WriteLog("Get ready _uninstall Start %s", {id});
  RecordUninstallFolder(root, folder, id, image_name, occurrence);
  CopyRecordIntoTree(job, root);
  WriteLog("Get ready _uninstall Stop %s", {id});
}

void SettleUninstallRecords(CreateJob& job) {
  if (!job.UsbMode()) return;
  const std::string root = job.DriveRoot();
  struct stat st;
  if (!StatBeneath(root, kInventoryFile, &st) || !S_ISREG(st.st_mode)) return;  // a job without items writes none
  const std::vector<std::string> listed = LoadDriveSoftwareList(root);
  SettleUninstallRecord(root, listed);
  for (const auto& item : job.Items)
    if (item && CopiedWhole(*item) && std::find(listed.begin(), listed.end(), item->GetID()) != listed.end())
      MoveEarlierCopy(root, *item);
  CopyRecordIntoTree(job, root);
}

}  // namespace velno
