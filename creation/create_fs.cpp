/*
 * Provides the creation job's file steps. FreeName picks a name not yet taken, and CopyPlainFile
 * streams a file into a new or truncated destination. ArchiveTool places one archive member in a
 * fresh private folder, which its destructor removes. HeldFileSystem keeps a directory descriptor
 * open so that syncfs reports write-back errors; Hold must come before the writes it should cover.
 */
#include "creation/create_fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/globals.h"
#include "core/housekeeping.h"
#include "core/tools_archive.h"

namespace velno::create {

namespace fs = std::filesystem;

std::string FreeName(const std::string& folder, const std::string& stem, const std::string& ext) {
  std::string name = stem + ext;
  std::error_code ec;
  // symlink_status counts a dangling link as taken. With "a.iso" and "a_1.iso" present, stem "a"
  // and ext ".iso" give "a_2.iso".
  for (int i = 1; fs::exists(fs::symlink_status(folder + name, ec)); ++i) name = stem + "_" + std::to_string(i) + ext;
  return name;
}

bool CopyPlainFile(const std::string& from, const std::string& to, bool exclusive) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  // O_NOFOLLOW refuses a link at the destination, and O_EXCL makes an existing file fail the open.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(to.c_str(), flags, 0644);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  while (ok && in) {
    in.read(buf, sizeof buf);
    std::streamsize got = in.gcount();
    // A short write resumes at done, and a zero or failed write stops the copy.
    for (std::streamsize done = 0; ok && done < got;) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(got - done));
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

ArchiveTool::ArchiveTool(const std::string& member) : ArchiveTool(member, std::string()) {}

ArchiveTool::ArchiveTool(const std::string& member, const std::string& staged_file) {
  const std::string tools = ProgramPath("tools");
  std::error_code ec;
  fs::create_directories(tools, ec);
  std::string templ = tools + "/.run-XXXXXX";
  if (!::mkdtemp(templ.data())) return;  // mkdtemp makes it 0700
  folder_ = templ;
  const std::string path = folder_ + "/" + member;
  struct stat staged {};
  // Adoption needs a regular file that is not a link and a rename that succeeds, which works only
  // within one file system; otherwise the member is extracted.
  const bool adopted = !staged_file.empty() && ::lstat(staged_file.c_str(), &staged) == 0 &&
                       S_ISREG(staged.st_mode) && ::rename(staged_file.c_str(), path.c_str()) == 0;
  if (!adopted) ExtractWith7z(ProgramPath("VELNO_1"), member, folder_);
  struct stat st {};
  // folder_ stays set here, so the destructor still removes it while Path() stays "".
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::chmod(path.c_str(), 0700);
  path_ = path;
}

ArchiveTool::~ArchiveTool() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

HeldFileSystem::~HeldFileSystem() { Release(); }

bool HeldFileSystem::Hold(const std::string& folder) {
  Release();
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) folder_ = folder;
  return fd_ >= 0;
}

std::string HeldFileSystem::Flush(const std::string& folder) {
  // If Hold fails, errno still holds the open's error.
  if (fd_ < 0 && !Hold(folder)) return folder + ": " + std::strerror(errno);
  if (::syncfs(fd_) != 0) return folder_ + ": " + std::strerror(errno);
  return "";
}

void HeldFileSystem::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  folder_.clear();
}

}  // namespace velno::create
