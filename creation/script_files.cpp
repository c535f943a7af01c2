// File and folder commands.
#include <sys/stat.h>

#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "creation/script_commands.h"
#include "creation/script_text.h"
#include "creation/script_util.h"

namespace velno {

using namespace scripttext;

namespace {

// True only when both paths stat beneath root and share device and inode. Two spellings of one
// entry (another letter case on a case-ignoring file system, or two hard links) compare equal, and
// a failed stat of either gives false.
bool SameEntry(const std::string& root, const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return StatBeneath(root, a, &sa) && StatBeneath(root, b, &sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An empty folder stands for the root, so every path is inside it. The "/" appended before the
// prefix test keeps "ab" from counting as inside "a", while "a/b" does.
bool Inside(const std::string& rel, const std::string& folder) {
  return rel == folder || folder.empty() || StartsWith(rel, folder + "/");
}

// Renames an entry onto another name of itself (a change of letter case on a
// file system that ignores case) through a temporary name.
bool RenameInPlace(const std::string& root, const std::string& from, const std::string& to) {
  if (from == to) return true;
  // The temporary name sits in the source's own folder, so both renames stay on one file system,
  // and the process id keeps two running processes from picking the same name.
  std::string tmp = JoinRel(ParentOf(from), ".velno-rename-" + std::to_string(::getpid()));
  if (!RenameBeneath(root, from, tmp)) return false;
  if (RenameBeneath(root, tmp, to)) {
    // Two hard links of one file: the second rename does nothing, the spare name goes.
    struct stat st;
    if (StatBeneath(root, tmp, &st)) RemoveFileBeneath(root, tmp);
    return true;
  }
  // When the second rename fails, the entry is put back under its first name. That result is not
  // checked, and false is returned either way.
  RenameBeneath(root, tmp, from);
  return false;
}

}  // namespace

// The source must resolve for reading and be a regular file. The destination, trimmed, resolves as
// a removable path, its missing parent folders are made, and after the copy the method waits on
// the new file through WaitNotInUse.
void ScriptCommands::FileCopy(const std::string& source, const std::string& destination) {
  WriteLog("Copying file");
  TargetPath src, dst;
  if (!Resolve("FileCopy", source, PathUse::Read, &src)) return;
  if (!IsRegular(src.rel)) {
    ErrorLine("rsfilecopyfnf", root_ + source);
    return;
  }
  if (!Resolve("FileCopy", Trim(destination), PathUse::Remove, &dst)) return;
  MakeDirsBeneath(root_, ParentOf(dst.rel));
  CopyBeneath(root_, src.rel, dst.rel, false);
  WaitNotInUse(dst.full, 70);
}

void ScriptCommands::FileMove(const std::string& source, const std::string& destination) {
  TargetPath src, dst;
  // The source resolves with PathUse::Remove because the move deletes it.
  if (!Resolve("FileMove", source, PathUse::Remove, &src)) return;
  if (!IsRegular(src.rel)) {
    ErrorLine("rsfilecopyfnf", root_ + source);
    return;
  }
  if (!Resolve("FileMove", destination, PathUse::Remove, &dst)) return;
  // When both names reach one entry, copying and then removing the source would delete the only
  // copy, so a rename through a temporary name is used instead.
  if (src.rel == dst.rel || SameEntry(root_, src.rel, dst.rel)) {
    if (!RenameInPlace(root_, src.rel, dst.rel)) ErrorLine("rsfilerename", root_ + source);
    job_.Tree.Forget(root_, src.rel);  // the job's tree record follows the move
    return;
  }
  // Only one parent level is made here, and the stat below confirms the parent is a folder before
  // anything is copied.
  MakeParentOneLevel(root_, dst.rel);
  struct stat st;
  if (!StatBeneath(root_, ParentOf(dst.rel), &st, true) || !S_ISDIR(st.st_mode)) {
    // The copy cannot be made: the source stays.
    WriteLog("FileMove: folder of %s missing, %s not moved", {destination, source});
    return;
  }
  CopyBeneath(root_, src.rel, dst.rel, false);
  WaitNotInUse(dst.full, 70);
  // The source goes only after the copy and the wait, and the job's tree record then forgets it.
  RemoveFileBeneath(root_, src.rel);
  job_.Tree.Forget(root_, src.rel);
}

void ScriptCommands::FileRename(const std::string& old_path, const std::string& new_path) {
  TargetPath from, to;
  if (!Resolve("FileRename", old_path, PathUse::Remove, &from)) return;
  if (!Resolve("FileRename", new_path, PathUse::Remove, &to)) return;
  // A missing source makes the rename do nothing, without the error line that FileMove writes.
  if (!Exists(from.rel)) return;
  if (from.rel == to.rel || SameEntry(root_, from.rel, to.rel)) {
    if (!RenameInPlace(root_, from.rel, to.rel)) ErrorLine("rsfilerename", root_ + old_path);
    job_.Tree.Forget(root_, from.rel);  // the job's tree record follows the rename
    return;
  }
  // Removing a folder that holds the entry to rename would lose both.
  if (Inside(from.rel, to.rel)) {
    ErrorLine("rsfilerename", root_ + old_path);
    return;
  }
  struct stat st;
  // An entry already at the new name is removed first (a folder with its whole tree) and forgotten
  // in the job's tree, so the rename lands on a free name.
  if (StatBeneath(root_, to.rel, &st)) {
    if (S_ISDIR(st.st_mode))
      RemoveTreeBeneath(root_, to.rel);
    else
      RemoveFileBeneath(root_, to.rel);
    job_.Tree.Forget(root_, to.rel);
  }
  if (!RenameBeneath(root_, from.rel, to.rel)) ErrorLine("rsfilerename", root_ + old_path);
  job_.Tree.Forget(root_, from.rel);
}

void ScriptCommands::FileRemove(const std::string& file) {
  TargetPath t;
  if (!Resolve("FileRemove", file, PathUse::Remove, &t)) return;
  struct stat st;
  // A missing path is ignored quietly. A folder, or a file that can't be removed, gives the error
  // line.
  if (!StatBeneath(root_, t.rel, &st)) return;
  if (S_ISDIR(st.st_mode) || !RemoveFileBeneath(root_, t.rel)) ErrorLine("rsfileremovefnf", root_ + file);
  job_.Tree.Forget(root_, t.rel);
}

void ScriptCommands::DirCreate(const std::string& path) {
  std::string joined;
  // Each piece of the path is rejoined behind a '/', so "a/b" becomes "/a/b" before it is resolved
  // for writing.
  for (const std::string& piece : SplitList(path, '/')) joined += "/" + piece;
  TargetPath t = ResolveTargetPath(root_, joined, PathUse::Write);
  if (!t.ok) {
    LogRefusedPath(root_, "DirCreate", path);
    return;
  }
  MakeDirsBeneath(root_, t.rel);
}

// Gives false when a path is refused or the source is not a folder, and true once the loop ends,
// whatever the single copies did.
bool ScriptCommands::DirCopy(const std::string& source, const std::string& destination) {
  TargetPath src, dst;
  if (!Resolve("DirCopy", source, PathUse::Read, &src)) return false;
  if (!IsFolder(src.rel)) {
    ErrorLine("rscopyfolderfnf", source);
    return false;
  }
  if (!Resolve("DirCopy", destination, PathUse::Write, &dst)) return false;
  if (auto text = GuardedMsgOrNone("rscopyfilesprogress", "", {})) job_.Panel(*text, 1);
  std::vector<std::string> files = ListFilesBeneath(root_, src.rel);
  const size_t n = files.size();
  for (size_t j = 0; j < n; ++j) {
    // Listed names are relative to root, so the source prefix and its slash are cut off. For
    // example, source "a/b" with file "a/b/c/d.txt" gives "c/d.txt", and an empty source keeps the
    // whole name.
    std::string tail = src.rel.empty() ? files[j] : files[j].substr(src.rel.size() + 1);
    std::string to = JoinRel(dst.rel, tail);
    MakeDirsBeneath(root_, ParentOf(to));
    if (auto text = GuardedMsgOrNone("rscopyingfile", "%d %d %s", {j, n, LastPart(files[j])}))
      job_.Status(" " + *text);
    CopyBeneath(root_, files[j], to, true);
  }
  return true;
}

void ScriptCommands::DirMove(const std::string& source, const std::string& destination) {
  TargetPath src, dst;
  if (!Resolve("DirMove", source, PathUse::Remove, &src)) return;
  if (!Resolve("DirMove", destination, PathUse::Write, &dst)) return;
  // This is a rename in place only when both exist as folders and are one entry. A different
  // existing destination folder receives the copied files instead.
  if (IsFolder(src.rel) && IsFolder(dst.rel) && SameEntry(root_, src.rel, dst.rel)) {
    // The same folder under another letter case.
    if (!RenameInPlace(root_, src.rel, dst.rel)) ErrorLine("rsfilerename", root_ + source);
    job_.Tree.Forget(root_, src.rel);
    return;
  }
  // A destination equal to or inside the source would have the copy walk into its own output and
  // then lose everything to the removal, so it is refused and logged.
  if (Inside(dst.rel, src.rel)) {
    const LogLine line("DirMove: folder moved into itself refused: %s -> %s", {source, destination});
    AppendErrorLogBeneath(root_, line);
    TryWriteLog(line);
    return;
  }
  // The move is a copy of the whole tree followed by removal of the source, and each call resolves
  // its path again.
  DirCopy(source, destination);
  DirRemove(source);
}

void ScriptCommands::DirRemove(const std::string& folder) {
  TargetPath t;
  if (!Resolve("DirRemove", folder, PathUse::Remove, &t)) return;
  struct stat st;
  // Only a folder is removed. A missing path or a file gives the error line, and the tree record
  // is forgotten either way.
  if (StatBeneath(root_, t.rel, &st) && S_ISDIR(st.st_mode))
    RemoveTreeBeneath(root_, t.rel);
  else
    ErrorLine("rserrorremdir", folder);
  job_.Tree.Forget(root_, t.rel);
}

void ScriptCommands::DirMovei386(const std::string& folder, const std::string& new_name) {
  TargetPath from, to;
  if (!Resolve("DirMovei386", folder, PathUse::Remove, &from)) return;
  if (!Resolve("DirMovei386", new_name, PathUse::Remove, &to)) return;
  struct stat st;
  // A missing source or one that isn't a folder is skipped without a message.
  if (!StatBeneath(root_, from.rel, &st) || !S_ISDIR(st.st_mode)) return;
  if (Inside(to.rel, from.rel) || !RenameBeneath(root_, from.rel, to.rel)) {
    ErrorLine("rsfilerename", root_ + folder);
    return;
  }
  job_.Tree.Forget(root_, from.rel);
  // After the rename, SETUPLDR.BIN inside the new folder gets mode 0700.
  ChmodBeneath(root_, JoinRel(to.rel, "SETUPLDR.BIN"), 0700);
}

}  // namespace velno
