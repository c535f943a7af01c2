/*
 * Shares one DriveTools instance and runs or starts programs as root with the stored sudo
 * password. CommandText renders a command line for display. PrivateHelperCopy copies a helper
 * program into a fresh private folder under the system temp folder and removes that folder when it
 * is destroyed.
 */
#include "drives/tools.h"

#include "core/globals.h"

namespace velno {

// A function-local static, built on the first call and shared by every caller after it.
DriveTools& Tools() {
  static DriveTools tools;
  return tools;
}

ProcessResult RunRoot(const std::string& program, const std::vector<std::string>& args,
                      ProcessOptions options) {
  return RunAsRoot(program, args, SudoPassword, std::move(options));
}

Process StartRoot(const std::string& program, const std::vector<std::string>& args, ProcessOptions options) {
  return StartAsRoot(program, args, SudoPassword, std::move(options));
}

std::string CommandText(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& a : args) {
    text += ' ';
    // Only empty arguments or ones with blanks or quotes are wrapped: "mkfs" with {"-n", "My
    // Disk"} gives mkfs -n "My Disk".
    if (a.empty() || a.find_first_of(" \t\"'") != std::string::npos) text += '"' + a + '"';
    else text += a;
  }
  return text;
}

}  // namespace velno

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace velno {

// Any failed step returns early, leaving path_ empty, and that empty path is how callers see the
// failure.
PrivateHelperCopy::PrivateHelperCopy(const std::string& source) {
  temp_ = HeldFolder::SystemTemp();
  if (!temp_) return;
  folder_ = HeldFolder::MakeOwn(temp_, "velno-helper-");
  if (!folder_) return;
  const std::string name = std::filesystem::path(source).filename().string();
  // The source lies in the program folder, which only root can change.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const int out = folder_.CreateNew(name, 0700);
  bool copied = out >= 0;
  while (copied) {
    // With null offsets both descriptors' file positions advance, so the loop copies in 1 MiB
    // chunks until 0 signals the end.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) copied = false;
  }
  ::close(in);
  // Set to 0700 explicitly after creation; path_ is set only when the copy, the mode change and
  // the close all succeeded.
  if (out >= 0) copied = ::fchmod(out, 0700) == 0 && ::close(out) == 0 && copied;
  if (copied) path_ = folder_.ToolPath(name);
}

PrivateHelperCopy::~PrivateHelperCopy() {
  if (!folder_) return;
  // The contents go first, since the folder is removed only while it is empty.
  folder_.RemoveContents();
  const std::string name = std::filesystem::path(folder_.Path()).filename().string();
  // Only while it is an empty folder: whatever took its name meanwhile stays.
  temp_.RemoveFolder(name);
}

}  // namespace velno
