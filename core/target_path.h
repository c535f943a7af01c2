// The one rule for paths that catalogue data (install scripts, menu rules,
// removal records) names below a target folder. Such a path is relative to the
// target root; a leading "/" means the root and "\" counts as "/". A path is
// refused when it climbs above the root, when it names the root itself for a
// removal, rename or overwrite, or when it passes through an existing symbolic
// link that leads out of the root. The operations below work through file
// descriptors of the root (openat2 with RESOLVE_BENEATH), so a link planted
// after the check cannot lead them out either; deletions, renames and listings
// never follow links. Each call works with the identity of the root it is
// given: a root reached through another account's link, or the /proc name of
// a held folder that works as him (core/held_place.h), is worked in as him
// (core/link_walk.h), so the kernel keeps root to his rights there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace velno {

enum class PathUse { Read, Write, Remove };  // Remove also covers rename and overwrite: the root itself is refused

struct TargetPath {
  bool ok = false;
  std::string rel;     // normalised: '/'-separated, no leading or trailing '/', no "." parts; "" = the root itself
  std::string full;    // root (ending with '/') + rel
  std::string reason;  // why it was refused (for logs)
};

// Backslashes become '/', a leading '/' means the root. Refused: ".." that climbs above the root, a path
// that passes through an existing symbolic link leading out of the root, the root itself for PathUse::Remove.
// For PathUse::Remove a link as the last part is the thing removed, so it is not followed.
TargetPath ResolveTargetPath(const std::string& root, const std::string& param, PathUse use);
// Writes "<command>: path outside the target refused: <param>" to <root>error.log and the daily log.
void LogRefusedPath(const std::string& root, const std::string& command, const std::string& param);

// Link-safe operations below root (openat2 with RESOLVE_BENEATH; deletions, renames, listings never follow links).
// rel is a normalised relative path (TargetPath::rel); "" is the root itself.
int OpenBeneath(const std::string& root, const std::string& rel, int flags, mode_t mode = 0644);  // -1 when refused/failed
bool MakeDirsBeneath(const std::string& root, const std::string& rel, mode_t mode = 0755);
bool RemoveTreeBeneath(const std::string& root, const std::string& rel);  // rel must not be "" (root)

// Further link-safe helpers used by the script commands and their neighbours.
// lstat of the entry below root (the last part is not followed): false when it cannot be reached.
bool StatBeneath(const std::string& root, const std::string& rel, struct stat* st, bool follow_last = false);
// Removes one file or link (not a folder); the last part is never followed.
bool RemoveFileBeneath(const std::string& root, const std::string& rel);
// Renames from -> to inside the same root (renameat through the parents; links are not followed).
bool RenameBeneath(const std::string& root, const std::string& from, const std::string& to);
// Sets the mode of an entry; a link as the last part is left alone (false).
bool ChmodBeneath(const std::string& root, const std::string& rel, mode_t mode);
// Relative paths (to root) of the plain files below rel, not hidden, links never followed, the
// folder's own files first and then its sub-folders depth first.
std::vector<std::string> ListFilesBeneath(const std::string& root, const std::string& rel, bool recursive = true);
// "Open to all users" for a tree: a+rX,u+w on every entry, links neither followed nor changed;
// an entry already open is not written to. depth limits the walk: 0 the entry rel alone, 1 also
// the entries of that folder, below 0 the whole tree. An empty root or "/" changes nothing.
void OpenTreeToAllBeneath(const std::string& root, const std::string& rel, int depth = -1);

// Reads a whole regular file below root (links are followed only while they
// stay below root). A FIFO, device, socket or folder is refused at once
// without waiting for a writer, as is a file larger than max_bytes; then
// nothing is returned and *error (when given) says why.
std::optional<std::string> ReadRegularFileBeneath(const std::string& root, const std::string& rel,
                                                  std::string* error = nullptr,
                                                  size_t max_bytes = 64u * 1024 * 1024);

// <root>error.log opened to append (made 0644 when missing) with the root's
// identity: the root walked by the link rule, then the name opened beneath
// it with no link followed; a link, or anything but a plain file, at the
// name is refused (-1, errno set). The one way every error.log is opened.
int OpenErrorLogBeneath(const std::string& root);
// Appends one line to <root>error.log, opened as above (when it cannot be,
// the line goes to the daily log only).
void AppendErrorLogBeneath(const std::string& root, const LogLine& line);
inline void AppendErrorLogBeneath(const std::string& root, LogWords words,
                                  std::initializer_list<LogValue> values = {}) {
  AppendErrorLogBeneath(root, LogLine(words, values));
}

// The root with exactly one trailing '/'.
std::string RootWithSlash(const std::string& root);

}  // namespace velno
