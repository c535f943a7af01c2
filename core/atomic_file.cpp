#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "core/fs_identity.h"
#include "core/helpers.h"
#include "core/log.h"

namespace velno {

namespace {

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Creates a new, empty temporary file beside target and returns its descriptor.
int CreateTemporary(const std::string& folder, const std::string& base, std::string& temp_path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = folder + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                "-" + std::to_string(rng() & 0xFFFFFF);
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) ThrowErrno(errno, "cannot create " + folder + "/" + base);
  }
  ThrowErrno(EEXIST, "cannot create " + folder + "/" + base);
}

}  // namespace

void ReplaceFileAtomically(const std::string& path, std::string_view content,
                           std::optional<mode_t> new_file_mode) {
  // The program's own files are written with its own identity.
  const ActingAs own(nullptr);
  // Root writes into the program folder only once the start's check passed,
  // and there never through a link: the name itself is replaced.
  const bool program_file = ::geteuid() == 0 && InProgramFolder(path);
  if (program_file && !ProgramFolderWritable())
    ThrowErrno(EACCES, "the program folder is not written before its check passed: cannot write " + path);
  std::string target = path;
  struct stat lst {};
  if (!program_file && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  struct stat old {};
  // In the program folder a link at the name lends the new file nothing.
  const bool exists = program_file ? ::lstat(target.c_str(), &old) == 0 && !S_ISLNK(old.st_mode)
                                   : ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) ThrowErrno(EISDIR, "cannot write " + path);

  std::string temp_path;
  int fd = CreateTemporary(folder, base, temp_path);
  auto fail = [&](int err, const std::string& what) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_path.c_str());
    ThrowErrno(err, what + " " + path);
  };
  if (exists) {
    (void)::fchmod(fd, old.st_mode & 07777);
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)::fchown(fd, old.st_uid, old.st_gid);
      (void)::fchmod(fd, old.st_mode & 07777);  // a change of owner may clear set-id bits
    }
  } else {
    // A new file in a folder of the person who started the program is his,
    // as if he had made it (core/fs_identity.h); the mode is set after.
    struct stat in {};
    if (::stat(folder.c_str(), &in) == 0) (void)GiveToStarter(fd, in);
    if (new_file_mode) (void)::fchmod(fd, *new_file_mode);
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) fail(errno, "cannot write");
  if (::close(fd) != 0) {
    fd = -1;
    fail(errno, "cannot write");
  }
  fd = -1;
  if (::rename(temp_path.c_str(), target.c_str()) != 0) fail(errno, "cannot replace");
  // Make the rename itself lasting; best effort.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

bool WriteOrRemoveRecord(const std::string& path, std::string_view content, mode_t new_file_mode,
                         std::string* why) {
  const ActingAs own(nullptr);
  if (!own.Taken()) {
    if (why) *why = "the program's own identity cannot be taken";
    return false;
  }
  if (content.empty()) {
    if (::geteuid() == 0 && InProgramFolder(path) && !ProgramFolderWritable()) {
      if (why) *why = "the program folder is not written before its check passed";
      return false;
    }
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (why) *why = std::strerror(errno);
    return false;
  }
  try {
    ReplaceFileAtomically(path, content, new_file_mode);
  } catch (const std::system_error& e) {
    if (why) *why = e.what();
    return false;
  }
  return true;
}

int RemoveStaleTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 2 || name[0] != '.') continue;
    const size_t mark = name.find(".tmp-");
    if (mark == std::string::npos || mark < 2) continue;
    const size_t dash = name.find('-', mark + 5);
    const std::string pid_text = name.substr(mark + 5, dash == std::string::npos ? std::string::npos : dash - mark - 5);
    const std::optional<uint64_t> pid_value = ReadDecimal(pid_text, 1, 999999999);
    if (!pid_value) continue;
    const pid_t pid = static_cast<pid_t>(*pid_value);
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;  // its writer still runs
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace velno
