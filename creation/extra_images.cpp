#include "creation/extra_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "core/atomic_file.h"
#include "core/cipher.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/target_path.h"
#include "creation/inventory.h"
#include "creation/uninstall_record.h"

namespace velno {
namespace {

std::string FileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsPlainFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The image is missing: one line in the tree's error log.
void ReportMissingImage(const CreateJob& job, const std::string& image) {
  if (auto line = GuardedMsgOrNone("rscopyfilesdacartfnf", "%s", {image})) AppendErrorLogBeneath(job.TargetRoot(), *line);
}

// Panel 1 and the status line of an image copy; the status text (with its
// leading blank) when the message passed its guard.
std::optional<std::string> ShowCopyStart(CreateJob& job, const std::string& image) {
  if (auto panel = GuardedMsgOrNone("rscopyisoprogress", "", {})) job.Panel(*panel, 1);
  auto status = GuardedMsgOrNone("rscopyingfile", "%d %d %s", {1, 1, FileNamePart(image)});
  if (!status) return std::nullopt;
  std::string text = " " + *status;
  job.Status(text);
  return text;
}

// Copies the image into <tree root><folder>/, under the name that the boot
// loaders read whole, without leaving the tree.
void CopyImageInto(CreateJob& job, const std::string& image, const std::string& folder) {
  const std::string tree = job.TargetRoot();
  const std::string rel = folder + "/" + ExtraImageTargetName(FileNamePart(image));
  int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::system_error(errno, std::generic_category(), "copy: open " + image);
  int out = OpenBeneath(tree, rel, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw std::system_error(e, std::generic_category(), "copy: open " + tree + rel);
  }
  try {
    job.CopyFdProgress(in, out);
  } catch (...) {
    ::close(in);
    ::close(out);
    throw;
  }
  ::close(in);
  if (::close(out) != 0) throw std::system_error(errno, std::generic_category(), "copy: close " + tree + rel);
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
    TryWriteLog(std::string("Automenu: ") + e.what());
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
    TryWriteLog(std::string("Uninstall record not copied into the tree: ") + e.what());
  }
}

}  // namespace

void CopyExtraISO(CreateJob& job, const std::string& image) {
  WriteLog("Copy extra: " + image);
  if (!IsPlainFile(image)) {
    ReportMissingImage(job, image);
    return;
  }
  ShowCopyStart(job, image);
  const std::string tree = job.TargetRoot();
  MakeDirsBeneath(tree, "Extra");
  WriteLog("Copy file in " + tree + "/Extra");
  CopyImageInto(job, image, "Extra");
}

void CopyExtraAutoMenu(CreateJob& job, const std::string& image) {
  const std::string tree = job.TargetRoot();
  ProcessOptions options;
  options.workdir = ProgramFolder;
  options.out = Stream::Discard;
  RunProcess(ProgramPath("7z"), {"x", "VELNO_1", "-y", "-ssc-", kAutoMenuTree, "-o" + tree}, options);
  struct stat st;
  const TargetPath cod = ResolveTargetPath(tree, kAutoMenuCoded, PathUse::Read);
  if (cod.ok && StatBeneath(tree, cod.rel, &st) && S_ISREG(st.st_mode)) WriteAutoMenuFile(tree);

  WriteLog("Copy extra AutoMenu: " + image);
  if (!IsPlainFile(image)) {
    ReportMissingImage(job, image);
    return;
  }
  std::optional<std::string> status = ShowCopyStart(job, image);
  MakeDirsBeneath(tree, kAutoMenuTree);
  WriteLog("Copy file in " + tree + "/" + kAutoMenuTree);
  job.Report("");
  if (status) {
    job.Report(*status);
    WriteLog(status->substr(1));
  }
  job.Report("");
  CopyImageInto(job, image, kAutoMenuTree);
}

void AddUninstallRecords(CreateJob& job, const Software& item) {
  if (!job.UsbMode()) return;
  const std::string root = job.DriveRoot();
  WriteLog("Adding uninstall for " + item.GetName());
  // An Extra image copied whole lies on the drive under its target name: the
  // record names that file, and a removal resolves the rule with the recorded
  // name (a drive written before keeps the name it recorded then).
  const bool copied_whole = !item.GetDerived() && item.GetCatalogueFile() == "ZAM_EXT.xml";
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
  WriteLog("Get ready _uninstall Start " + id);
  RecordUninstallFolder(root, folder, id, image_name, occurrence);
  CopyRecordIntoTree(job, root);
  WriteLog("Get ready _uninstall Stop " + id);
}

void SettleUninstallRecords(CreateJob& job) {
  if (!job.UsbMode()) return;
  const std::string root = job.DriveRoot();
  struct stat st;
  if (!StatBeneath(root, kInventoryFile, &st) || !S_ISREG(st.st_mode)) return;  // a job without items writes none
  SettleUninstallRecord(root, LoadDriveSoftwareList(root));
  CopyRecordIntoTree(job, root);
}

}  // namespace velno
