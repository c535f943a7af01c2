// The plain copies of the creation job: useful software and the user's
// personal files and folders (CFG/extra.ini).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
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

}  // namespace

void CreationJob::CopyPersonalFolder(const std::string& folder, const std::string& target_prefix,
                                     const std::string& create_first, const std::string& error_folder) {
  fs::create_directories(create_first);
  // The folder is walked by the link rule and read through the handle that
  // walk opened; a linked folder its owner could not read is not copied.
  const create::OpenedFolder opened = create::OpenFolder(folder);
  if (!opened.refusal.empty()) {
    const LogLine line("Folder skipped: %s (%s)", {folder, opened.refusal});
    Report(line);
    TryWriteLog(line);
    return;
  }
  if (opened.fd < 0) {
    if (auto line = GuardedLineOrNone("rscopyfolderfnf", "%s", {EscapeControls(folder)})) AppendErrorLog(error_folder, *line);
    return;
  }
  Panel(Msg("rscopyfilesprogress"), 1);
  std::vector<std::string> rels;
  ListFolderFiles(opened.fd, "", rels);
  const std::string listed = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
  const int n = static_cast<int>(rels.size());
  for (int j = 0; j < n; ++j) {
    const std::string source = listed + rels[j];
    const std::string dest = create::ReplaceFirstNoCase(source, folder, target_prefix);
    fs::create_directories(fs::path(dest).parent_path());
    if (auto text = GuardedMsgOrNone("rscopyingfileextra2", "%s %d %d", {fs::path(rels[j]).filename().string(), j, n}))
      Status(" " + *text);
    const int in = OpenPlainBelow(opened.fd, rels[j]);
    if (in < 0) {
      // A link (or what became one): followed as the link rule allows.
      CopyLinkedFile(source, dest);
      continue;
    }
    try {
      CopyFromFd(in, source, dest);
    } catch (...) {
      ::close(in);
      throw;
    }
    ::close(in);
  }
}

void CreationJob::CopyPersonalExtra() {
  const std::string base = BaseFolder();
  const std::string extra = base + "Extra/";
  fs::create_directories(extra);
  const IniFile& ini = StartExtra();
  std::vector<std::string> list;
  auto last_name = [](const std::string& folder) {
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
  };
  if (ini.ValueExists("Extra", "personal_files")) {
    list = SplitList(ini.ReadString("Extra", "personal_files"), '|');
    for (const std::string& file : list) {
      if (!fs::is_regular_file(file)) continue;
      if (auto text = GuardedMsgOrNone("rscopyingfileextra", "%s", {file})) Status(" " + *text);
      CopyLinkedFile(file, extra + fs::path(file).filename().string());
    }
  }
  if (ini.ValueExists("Extra", "Personal_folder")) {
    for (const std::string& folder : SplitList(ini.ReadString("Extra", "Personal_folder"), '|')) list.push_back(folder);
    for (const std::string& folder : list)
      if (fs::is_directory(folder)) CopyPersonalFolder(folder, extra + last_name(folder), extra, base);
  }
  for (int n = 0; n <= 500; ++n) {
    const std::string section = "Extra2pFile" + std::to_string(n);
    if (!ini.ValueExists(section, "Personal_file")) continue;
    const std::string file = ini.ReadString(section, "Personal_file");
    const std::string dest = ini.ReadString(section, "Destination_file");
    if (fs::is_regular_file(file) && fs::is_directory(dest))
      CopyLinkedFile(file, dest + fs::path(file).filename().string());
  }
  for (int n = 0; n <= 500; ++n) {
    const std::string section = "Extra2pFolder" + std::to_string(n);
    if (!ini.ValueExists(section, "Personal_folder")) continue;
    const std::string folder = ini.ReadString(section, "Personal_folder");
    const std::string dest = ini.ReadString(section, "Destination_folder");
    if (fs::is_directory(folder) && fs::is_directory(dest))
      CopyPersonalFolder(folder, dest + "/" + last_name(folder), dest + "/", dest);
  }
}

}  // namespace velno
