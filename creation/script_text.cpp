/*
 * Holds the text helpers of the install-script commands. One quote-aware splitter serves both the
 * parameter form and the field form through a separator test. Replacement scans left to right past
 * each inserted text. Files are read whole and written anew below a root, so a round trip of read,
 * SplitLines, JoinLines and write turns every line end into a line feed.
 */
#include "creation/script_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/helpers.h"
#include "core/target_path.h"

namespace velno::scripttext {

namespace {

// Inside a quote run every character, separators included, is copied until the same quote ends it.
// With sep ' ', a "b c" d gives a, "b c" and d. An unclosed quote keeps the rest of the text in
// the last piece and clears closed.
SplitResult Split(std::string_view text, bool (*is_sep)(char, char), char sep) {
  SplitResult r;
  std::string cur;
  bool started = false;  // blanks at the start of a piece are skipped
  char quote = 0;
  for (char c : text) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (is_sep(c, sep)) {
      if (!cur.empty()) r.parts.push_back(cur);
      cur.clear();
      started = false;
      continue;
    }
    // This is reached only for characters that are not separators, so with sep ' ' it never acts;
    // with '|', " a |b" gives "a " and "b".
    if (!started && c == ' ') continue;
    started = true;
    cur += c;
    if (c == '"' || c == '\'') quote = c;
  }
  if (!cur.empty()) r.parts.push_back(cur);
  r.closed = quote == 0;
  return r;
}

bool ParamSep(char c, char) { return c == '|' || c == '\r' || c == '\n'; }
bool CharSep(char c, char sep) { return c == sep; }

char Low(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

SplitResult SplitScriptParams(std::string_view text) { return Split(text, ParamSep, '|'); }

SplitResult SplitFields(std::string_view text, char sep) { return Split(text, CharSep, sep); }

// A match skips past itself, so inserted text is never scanned again and overlapping matches go to
// the leftmost: replacing "aa" with "b" in "aaa" gives "ba".
std::string ReplaceAllNoCase(std::string_view text, std::string_view what, std::string_view with) {
  // An empty pattern would match at every position without advancing, so the text comes back
  // unchanged instead.
  if (what.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool match = i + what.size() <= text.size();
    for (size_t k = 0; match && k < what.size(); ++k)
      if (Low(text[i + k]) != Low(what[k])) match = false;
    if (match) {
      out += with;
      i += what.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t p = text.find(what, i);
    if (p == std::string_view::npos) break;
    out.append(text.substr(i, p - i));
    out.append(with);
    i = p + what.size();
  }
  out.append(text.substr(i));
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return LowerAscii(a) == LowerAscii(b); }

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(cur);
      cur.clear();
      // CR LF counts as one line end, so "a\r\n\nb" gives a, an empty line and b.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // Only a non-empty tail is kept: "a\n" gives one line, and an empty text gives none.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::optional<std::string> ReadFileBeneath(const std::string& root, const std::string& rel) {
  int fd = OpenBeneath(root, rel, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view text) {
  // The exclusive create succeeds only once the old entry is gone, so the file is always made anew
  // rather than written into.
  RemoveFileBeneath(root, rel);
  int fd = OpenBeneath(root, rel, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + RootWithSlash(root) + rel);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + RootWithSlash(root) + rel);
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + rel);
}

}  // namespace velno::scripttext
