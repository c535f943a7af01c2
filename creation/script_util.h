// Small path helpers shared by the script commands (relative paths below a root).
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/target_path.h"

namespace velno {

inline std::string ParentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

inline std::string LastPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string JoinRel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// Creates the parent folder of rel when it is missing and its own parent
// exists (that one level only).
inline void MakeParentOneLevel(const std::string& root, const std::string& rel) {
  std::string parent = ParentOf(rel);
  if (parent.empty()) return;
  struct stat st;
  if (StatBeneath(root, parent, &st, true)) return;
  if (StatBeneath(root, ParentOf(parent), &st, true) && S_ISDIR(st.st_mode)) MakeDirsBeneath(root, parent);
}

// The name matches a one-star pattern: at least as long as the pattern, with
// the text before the first "*" in front and the rest at its end.
inline bool MatchesStar(const std::string& name, const std::string& pattern) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return name == pattern;
  std::string before = pattern.substr(0, star), after = pattern.substr(star + 1);
  return name.size() >= pattern.size() && name.compare(0, before.size(), before) == 0 &&
         name.compare(name.size() - after.size(), after.size(), after) == 0;
}

}  // namespace velno
