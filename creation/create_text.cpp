/*
 * Case-blind text replacement, stat-based file checks and whole-file or line-by-line reading for
 * the creation code.
 */
#include "creation/create_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/helpers.h"

namespace velno::create {

namespace {
size_t FindNoCase(const std::string& lower_text, std::string_view what, size_t from) {
  return lower_text.find(LowerAscii(what), from);
}
}  // namespace

std::string ReplaceEveryNoCase(std::string_view text, std::string_view what, std::string_view with) {
  // An empty pattern returns the text unchanged. An empty match would otherwise be found at the
  // same position forever.
  if (what.empty()) return std::string(text);
  // Lowering ASCII keeps every byte in place, so positions found in the lowered copy also index
  // the original text.
  const std::string lower = LowerAscii(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = FindNoCase(lower, what, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    // The search resumes after the match, so replaced text is never searched again. For example,
    // "aAa" with "A" replaced by "x" gives "xxx".
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string ReplaceFirstNoCase(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  size_t hit = FindNoCase(LowerAscii(text), what, 0);
  if (hit == std::string::npos) return std::string(text);
  std::string out(text.substr(0, hit));
  out.append(with);
  out.append(text.substr(hit + what.size()));
  return out;
}

int64_t FileSizeOrMinusOne(const std::string& path) {
  struct stat st {};
  // Folders and other non-regular files also give -1, not their size.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string ImagePath(const Software& item) { return item.GetPathIso() + item.GetIsoFile(); }

bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EIO stands in when the failed open left errno at zero.
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Dropping the trailing CR makes CR LF lines come out like LF lines. An unreadable file simply
    // yields no lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace velno::create
