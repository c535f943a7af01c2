// The plain copies of the creation job: useful software and the user's
// personal files and folders (CFG/extra.ini).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/target_path.h"
#include "creation/create_job.h"
#include "creation/create_text.h"
#include "creation/image_source.h"

namespace velno {

namespace fs = std::filesystem;

void CreationJob::CopyUsefulSoftware() {
  const std::string target = BaseFolder() + "_useful-softwares";
  fs::create_directories(target);
  WriteLog("Extracting list useful software");
  for (const auto& item : UsefulItems) {
    const std::string image = create::ImagePath(*item);
    // An image that is a link is taken only when its owner could read it;
    // otherwise the item fails. What was checked is what is copied.
    const create::OpenedImagePtr opened = create::OpenImage(image);
    if (const std::string& why = opened->LinkRefusal(); !why.empty()) {
      CurrentItem = item->GetName();
      ImageFailed(BaseFolder(), "Copy useful software: " + image + " not copied: " + why);
      CurrentItem.clear();
      throw std::runtime_error(item->GetName() + " not copied: its image may not be taken");
    }
    if (opened->Fd() < 0) continue;  // missing or no regular file
    WriteLog("Found useful software: %s", {item->GetIsoFile()});
    if (auto text = GuardedLineOrNone("rscopyingfilesoft", "%s", {item->GetName()})) Report(*text);
    CopyFromFd(opened->Fd(), image, target + "/" + fs::path(item->GetIsoFile()).filename().string());
  }
  WriteLog("Extracted list useful software");
}

namespace {

// The files below the open folder (relative paths), hidden names left out:
// plain files and links (copied as the link rule allows), the folder's own
// first, then its sub-folders depth first. Sub-folders are opened from the
// folder's handle and never through a link.
void ListFolderFiles(int dirfd, const std::string& prefix, std::vector<std::string>& out) {
  const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return;
  }
  std::vector<std::string> subs;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) subs.push_back(name);
    else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) out.push_back(prefix + name);
  }
  ::closedir(dir);
  for (const std::string& sub : subs) {
    const int fd = ::openat(dirfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    ListFolderFiles(fd, prefix + sub + "/", out);
    ::close(fd);
  }
}

// The plain file rel below the open folder, with no link on the way (-1 otherwise).
int OpenPlainBelow(int dirfd, const std::string& rel) {
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The folder's path without its trailing '/', as the report names it.
std::string Shown(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

constexpr const char* kDestinationSkipped = "Destination skipped: %s (%s)";

// A place of the user's that the job leaves alone, said in the report and the log.
void Skipped(CreateJob& job, LogWords words, const std::string& place, const std::string& why) {
  const LogLine line(words, {place, why});
  job.Report(line);
  TryWriteLog(line);
}

// The folder of the user's at path, where personal copies go: walked once by
// the link rule for a folder written into and held, so that every copy below
// it is made through the handle the walk opened. Not held when nothing is
// there or it is no folder (nothing is copied, as ever), or when the rule
// refuses a link on the way (that is reported).
HeldFolder Destination(CreateJob& job, const std::string& path) {
  if (path.empty()) return {};
  std::string why;
  HeldFolder held = HeldFolder::WalkToWrite(path, &why);
  const int err = errno;
  if (!held && err != ENOENT && err != ENOTDIR) Skipped(job, kDestinationSkipped, Shown(path), why);
  return held;
}

// Why rel below folder could not be made or held as a folder.
std::string NoFolderWhy(const HeldFolder& folder, const std::string& rel) {
  struct stat st;
  if (!folder.Stat(rel, &st)) return errno == ELOOP ? "a link is on the way" : std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISDIR(st.st_mode)) return "it is no folder";
  return "it may not be entered";
}

// Replaces name in folder by the bytes of the open source (a regular file,
// named source in messages): a new file is made beside it under a hidden
// name, written, and renamed over name through the folder, so whatever lay at
// name (a link, a hard link, an older file) is replaced and never written
// through. Throws std::system_error when the file cannot be made, written or
// renamed (shown names the destination).
void ReplaceFile(CreateJob& job, int in, const std::string& source, const HeldFolder& folder, const std::string& name,
                 const std::string& shown) {
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    Fail("copy: " + source + " is not a regular file");
  }
  std::string temp;
  int out = folder.CreateTemp(".velno-copy-", &temp, 0644);
  if (out < 0) Fail("copy: open " + shown);
  try {
    job.CopyFdProgress(in, out);
    const int closing = std::exchange(out, -1);
    if (::close(closing) != 0) Fail("copy: close " + shown);
    if (!folder.Rename(temp, name)) Fail("copy: rename to " + shown);
  } catch (...) {
    if (out >= 0) ::close(out);
    folder.Remove(temp);
    throw;
  }
}

// The user's file at source, walked by the link rule as CopyLinkedFile walks
// it (a link anywhere on the way followed only to a file its owner may read,
// else skipped with "Link skipped"), copied into folder under name.
void CopyPersonalFile(CreateJob& job, const std::string& source, const HeldFolder& folder, const std::string& name,
                      const std::string& shown) {
  const create::OpenedImagePtr opened = create::OpenImage(source);
  if (const std::string& refusal = opened->LinkRefusal(); !refusal.empty()) {
    const mode_t mode = opened->St().st_mode;  // 0 when the walk reached nothing
    Skipped(job, "Link skipped: %s (%s)", source,
            mode == 0        ? "its target is missing"
            : S_ISDIR(mode)  ? "it points to a folder"
            : !S_ISREG(mode) ? "it points to no regular file"
                             : refusal);
    return;
  }
  if (opened->Fd() < 0) {
    // No link on the way: missing or no regular file, as a plain copy says it.
    errno = opened->Missing() ? ENOENT : EINVAL;
    Fail(opened->Missing() ? "copy: open " + source : "copy: " + source + " is not a regular file");
  }
  ReplaceFile(job, opened->Fd(), source, folder, name, shown);
}

// The user's folder, walked by the link rule and read through the handle that
// walk opened (a linked folder its owner could not read is not copied), copied
// into a folder of its last name in into (into itself when it has none), whose
// path in messages is shown. Every folder below into is made and held with no
// link followed; one that is a link or no folder is skipped with its files.
// A folder gone meanwhile is noted in error_root's error.log.
void CopyPersonalFolder(CreationJob& job, const std::string& folder, const HeldFolder& into, const std::string& shown,
                        const std::string& error_root) {
  const create::OpenedFolder opened = create::OpenFolder(folder);
  if (!opened.refusal.empty()) {
    Skipped(job, "Folder skipped: %s (%s)", folder, opened.refusal);
    return;
  }
  if (opened.fd < 0) {
    if (auto line = GuardedLineOrNone("rscopyfolderfnf", "%s", {EscapeControls(folder)}))
      AppendErrorLogBeneath(error_root, *line);
    return;
  }
  const size_t slash = folder.rfind('/');
  const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  if (!name.empty() && !into.MakeFolder(name)) {
    Skipped(job, kDestinationSkipped, shown + "/" + name, NoFolderWhy(into, name));
    return;
  }
  const HeldFolder top = into.Sub(name);
  const std::string shown_top = name.empty() ? shown : shown + "/" + name;
  if (!top) {
    Skipped(job, kDestinationSkipped, shown_top, NoFolderWhy(into, name));
    return;
  }
  job.Panel(Msg("rscopyfilesprogress"), 1);
  std::vector<std::string> rels;
  {
    const ActingAs as(opened.acts_as);
    if (as.Taken()) ListFolderFiles(opened.fd, "", rels);
  }
  const std::string listed = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
  // The folder of the files being copied, held while they are (files come folder by folder).
  std::optional<std::string> here_rel;
  HeldFolder here;
  const int n = static_cast<int>(rels.size());
  for (int j = 0; j < n; ++j) {
    const std::string& rel = rels[j];
    const size_t cut = rel.rfind('/');
    const std::string dir = cut == std::string::npos ? "" : rel.substr(0, cut);
    const std::string file = cut == std::string::npos ? rel : rel.substr(cut + 1);
    if (here_rel != dir) {
      here_rel = dir;
      here = dir.empty() || top.MakeFolders(dir) ? top.Sub(dir) : HeldFolder();
      if (!here) Skipped(job, kDestinationSkipped, shown_top + "/" + dir, NoFolderWhy(top, dir));
    }
    if (!here) continue;
    if (auto text = GuardedMsgOrNone("rscopyingfileextra2", "%s %d %d", {file, j, n})) job.Status(" " + *text);
    int in = -1;
    {
      const ActingAs as(opened.acts_as);
      in = as.Taken() ? OpenPlainBelow(opened.fd, rel) : -1;
    }
    if (in < 0) {
      // A link (or what became one): followed as the link rule allows.
      CopyPersonalFile(job, listed + rel, here, file, shown_top + "/" + rel);
      continue;
    }
    try {
      ReplaceFile(job, in, listed + rel, here, file, shown_top + "/" + rel);
    } catch (...) {
      ::close(in);
      throw;
    }
    ::close(in);
  }
}

}  // namespace

// Every copy goes into a folder walked once by the link rule and held: the
// tree's (or the drive's) Extra, or the destination the user gave.
void CreationJob::CopyPersonalExtra() {
  const std::string base = BaseFolder();
  const std::string extra = base + "Extra/";
  fs::create_directories(extra);
  const IniFile& ini = StartExtra();
  const HeldFolder extra_held = Destination(*this, extra);
  std::vector<std::string> list;
  if (ini.ValueExists("Extra", "personal_files")) {
    list = SplitList(ini.ReadString("Extra", "personal_files"), '|');
    for (const std::string& file : list) {
      if (!fs::is_regular_file(file) || !extra_held) continue;
      if (auto text = GuardedMsgOrNone("rscopyingfileextra", "%s", {file})) Status(" " + *text);
      const std::string name = fs::path(file).filename().string();
      CopyPersonalFile(*this, file, extra_held, name, extra + name);
    }
  }
  if (ini.ValueExists("Extra", "Personal_folder")) {
    for (const std::string& folder : SplitList(ini.ReadString("Extra", "Personal_folder"), '|')) list.push_back(folder);
    for (const std::string& folder : list)
      if (fs::is_directory(folder) && extra_held) CopyPersonalFolder(*this, folder, extra_held, Shown(extra), base);
  }
  for (int n = 0; n <= 500; ++n) {
    const std::string section = "Extra2pFile" + std::to_string(n);
    if (!ini.ValueExists(section, "Personal_file")) continue;
    const std::string file = ini.ReadString(section, "Personal_file");
    if (!fs::is_regular_file(file)) continue;
    const std::string dest = ini.ReadString(section, "Destination_file");
    if (const HeldFolder into = Destination(*this, dest)) {
      const std::string name = fs::path(file).filename().string();
      CopyPersonalFile(*this, file, into, name, Shown(dest) + "/" + name);
    }
  }
  for (int n = 0; n <= 500; ++n) {
    const std::string section = "Extra2pFolder" + std::to_string(n);
    if (!ini.ValueExists(section, "Personal_folder")) continue;
    const std::string folder = ini.ReadString(section, "Personal_folder");
    if (!fs::is_directory(folder)) continue;
    const std::string dest = ini.ReadString(section, "Destination_folder");
    if (const HeldFolder into = Destination(*this, dest))
      CopyPersonalFolder(*this, folder, into, Shown(dest), into.ToolPath() + "/");
  }
}

}  // namespace velno
