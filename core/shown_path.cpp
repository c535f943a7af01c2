#include "core/shown_path.h"

#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>

namespace velno {

namespace {

struct Entry {
  std::string tool_path;
  std::string shown;
};

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

// By id: a later registration of the same name wins.
std::map<uint64_t, Entry>& Entries() {
  static std::map<uint64_t, Entry> e;
  return e;
}

uint64_t next_id = 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the name ends at text[end]: a name that ends in a digit must not
// go on with one ("/proc/self/fd/1" is no part of "/proc/self/fd/12").
bool EndsThere(std::string_view text, size_t end, std::string_view name) {
  return end >= text.size() || name.empty() || !IsDigit(name.back()) || !IsDigit(text[end]);
}

// "/proc/self/fd/N" or "/proc/<this pid>/fd/N" at text[at]: its length, and
// the descriptor in *fd; 0 when none is there.
size_t OwnFdName(std::string_view text, size_t at, int* fd) {
  std::string_view rest = text.substr(at + 6);  // after "/proc/"
  const std::string pid = std::to_string(::getpid());
  size_t skip;
  if (rest.substr(0, 5) == "self/") {
    skip = 5;
  } else if (rest.substr(0, pid.size() + 1) == pid + "/") {
    skip = pid.size() + 1;
  } else {
    return 0;
  }
  if (rest.substr(skip, 3) != "fd/") return 0;
  size_t i = skip + 3, digits = 0;
  long n = 0;
  while (i < rest.size() && IsDigit(rest[i]) && digits < 9) {
    n = n * 10 + (rest[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || (i < rest.size() && IsDigit(rest[i]))) return 0;
  *fd = static_cast<int>(n);
  return 6 + i;
}

// Where the descriptor leads now, when that is a path ("" for a pipe, a
// socket or something deleted).
std::string PathOfFd(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  if (path[0] != '/' || path.ends_with(" (deleted)")) return "";
  return path;
}

}  // namespace

ShownAs::ShownAs(const std::string& tool_path, const std::string& shown) {
  // A tool that inherits the descriptor names it by the other form (the
  // process runner hands a confined tool "/proc/self/fd/N").
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/", self = "/proc/self/fd/";
  std::vector<std::string> names{tool_path};
  if (tool_path.starts_with(own)) names.push_back(self + tool_path.substr(own.size()));
  if (tool_path.starts_with(self)) names.push_back(own + tool_path.substr(self.size()));
  std::lock_guard<std::mutex> lock(Mutex());
  for (const std::string& name : names) {
    const uint64_t id = next_id++;
    Entries()[id] = Entry{name, shown};
    ids_.push_back(id);
  }
}

ShownAs ShownAs::Fd(int fd, const std::string& shown) {
  if (fd < 0) return ShownAs();
  return ShownAs("/proc/self/fd/" + std::to_string(fd), shown);
}

ShownAs::ShownAs(ShownAs&& other) noexcept : ids_(std::move(other.ids_)) { other.ids_.clear(); }

ShownAs& ShownAs::operator=(ShownAs&& other) noexcept {
  if (this != &other) {
    Drop();
    ids_ = std::move(other.ids_);
    other.ids_.clear();
  }
  return *this;
}

ShownAs::~ShownAs() { Drop(); }

void ShownAs::Drop() {
  if (ids_.empty()) return;
  std::lock_guard<std::mutex> lock(Mutex());
  for (uint64_t id : ids_) Entries().erase(id);
  ids_.clear();
}

std::string ShownPaths(std::string_view text) {
  if (text.find("/proc/") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::lock_guard<std::mutex> lock(Mutex());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find("/proc/", i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    // The longest registered name there; the latest registration of it.
    const Entry* best = nullptr;
    for (auto it = Entries().rbegin(); it != Entries().rend(); ++it) {
      const Entry& e = it->second;
      if (text.substr(at, e.tool_path.size()) != e.tool_path) continue;
      if (!EndsThere(text, at + e.tool_path.size(), e.tool_path)) continue;
      if (!best || e.tool_path.size() > best->tool_path.size()) best = &e;
    }
    size_t length = 0;
    std::string shown;
    if (best) {
      length = best->tool_path.size();
      shown = best->shown;
    } else {
      int fd = -1;
      length = OwnFdName(text, at, &fd);
      if (length) shown = PathOfFd(fd);
      if (shown.empty()) length = 0;
    }
    if (!length) {
      out.append("/proc/");
      i = at + 6;
      continue;
    }
    // "<held>/" + "/rest" of a root with its slash: one slash between them.
    size_t next = at + length;
    if (!shown.empty() && shown.back() == '/') {
      while (next < text.size() && text[next] == '/') ++next;
    } else if (next + 1 < text.size() && text[next] == '/' && text[next + 1] == '/') {
      while (next + 1 < text.size() && text[next + 1] == '/') ++next;
    }
    out.append(shown);
    i = next;
  }
  return out;
}

}  // namespace velno
