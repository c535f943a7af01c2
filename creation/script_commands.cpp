// Shared parts of the script commands: the path rule with its log line, the
// error lines, existence tests and the copies below the target root.
#include "creation/script_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"

namespace velno {

// root_ is taken once, when the object is made, so a change of the job's mode or mount point later
// on does not reach it.
ScriptCommands::ScriptCommands(CreateJob& job) : job_(job), root_(job.TargetRoot()) {}

bool ScriptCommands::Resolve(const std::string& command, const std::string& param, PathUse use, TargetPath* out) {
  *out = ResolveTargetPath(root_, param, use);
  if (out->ok) return true;
  // One error.log line, after which the caller ends its line.
  LogRefusedPath(root_, command, param);
  return false;
}

void ScriptCommands::ErrorLine(const std::string& message, const std::string& arg) {
  if (auto line = GuardedLineOrNone(message, "%s", {arg})) AppendErrorLogBeneath(root_, *line);
}

bool ScriptCommands::IsRegular(const std::string& rel) {
  struct stat st;
  // An empty rel would name the root itself, so it is never counted as a regular file.
  return !rel.empty() && StatBeneath(root_, rel, &st, true) && S_ISREG(st.st_mode);
}

bool ScriptCommands::IsFolder(const std::string& rel) {
  struct stat st;
  return StatBeneath(root_, rel, &st, true) && S_ISDIR(st.st_mode);
}

bool ScriptCommands::Exists(const std::string& rel) {
  struct stat st;
  return StatBeneath(root_, rel, &st, false);
}

void ScriptCommands::WaitNotInUse(const std::string& path, int step_ms) {
  // Bounded: a file some other program keeps open must not stop the job.
  WaitFileFree(path, step_ms, 100);
}

namespace {

// Fail reads errno as the failed call left it, so it must come right after that call.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void PlainCopy(int in, int out) {
  // Truncating first makes sure a longer old destination keeps no tail beyond the copied bytes.
  if (::ftruncate(out, 0) != 0) Fail("copy: truncate");
  CopyFdBlocks(in, out);
}

}  // namespace

void ScriptCommands::CopyBeneath(const std::string& src_root, const std::string& src_rel, const std::string& dst_rel,
                                 bool progress, bool keep_time) {
  const int in = OpenBeneath(src_root, src_rel, O_RDONLY);
  // The source is closed on every path, and a failed copy is rethrown to the caller.
  if (in < 0) Fail("copy: cannot open " + RootWithSlash(src_root) + src_rel);
  try {
    CopyFdBeneath(in, RootWithSlash(src_root) + src_rel, dst_rel, progress, keep_time);
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

void ScriptCommands::CopyFdBeneath(int in, const std::string& source, const std::string& dst_rel, bool progress,
                                   bool keep_time) {
  int out = OpenBeneath(root_, dst_rel, O_RDWR | O_CREAT, 0644);
  if (out < 0) Fail("copy: cannot create " + root_ + dst_rel);
  struct stat a, b;
  // Device and inode decide whether both descriptors are the same file. If either fstat fails, the
  // copy goes ahead.
  bool same = ::fstat(in, &a) == 0 && ::fstat(out, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  try {
    // A file copied onto itself is left as it is.
    if (!same) {
      // Rewinding is needed because a descriptor handed in by the caller may already have been
      // read.
      if (::lseek(in, 0, SEEK_SET) < 0) Fail("copy: cannot read " + source);
      if (progress)
        job_.CopyFdProgress(in, out);
      else
        PlainCopy(in, out);
      if (keep_time) {
        // The access and modification times come from the source's stat, taken before the copy.
        struct timespec times[2] = {a.st_atim, a.st_mtim};
        ::futimens(out, times);
      }
    }
  } catch (...) {
    ::close(out);
    throw;
  }
  // Write errors that the kernel delays can first show at close, so a failed close counts as a
  // failed copy.
  if (::close(out) != 0) Fail("copy: cannot write " + root_ + dst_rel);
}

}  // namespace velno
