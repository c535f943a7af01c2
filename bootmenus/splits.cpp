/*
 * Cuts and cleans menu texts. SplitQuoted is the shared splitter behind SplitMenuValue and
 * SplitNormalEntry, which differ only in whether apostrophes protect. SplitCrlfTokens cuts at
 * @crlf markers, OneLine blanks control bytes, and MenuReplaceNoCase replaces while ignoring ASCII
 * case.
 */
#include "bootmenus/splits.h"

#include <algorithm>

#include "core/helpers.h"

namespace velno {

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

std::vector<std::string> SplitQuoted(std::string_view text, char sep, bool single_quotes) {
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    // flush drops leading blanks (but not tabs) and skips a part that is empty after that, so a||b
    // and a| |b both give a and b.
    size_t i = 0;
    while (i < cur.size() && cur[i] == ' ') ++i;
    if (i < cur.size()) parts.push_back(cur.substr(i));
    cur.clear();
  };
  char quote = 0;  // the quote whose closing partner is still ahead
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsLineBreak(c)) {
      // A line break always ends a part, quoted or not.
      flush();
      quote = 0;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    // With single_quotes on, it's|'x finds a partner apostrophe later on the line, so the whole
    // text stays one part. SplitNormalEntry turns this off, which gives it's and 'x instead.
    if (c == '"' || (single_quotes && c == '\'')) {
      // A quote protects only when its partner follows on the same line.
      for (size_t j = i + 1; j < text.size() && !IsLineBreak(text[j]); ++j)
        if (text[j] == c) {
          quote = c;
          break;
        }
      cur += c;
      continue;
    }
    if (c == sep) {
      flush();
      continue;
    }
    cur += c;
  }
  flush();
  return parts;
}

}  // namespace

std::vector<std::string> SplitMenuValue(std::string_view text, char sep) { return SplitQuoted(text, sep, true); }

std::vector<std::string> SplitNormalEntry(std::string_view text) { return SplitQuoted(text, '|', false); }

std::vector<std::string> SplitCrlfTokens(std::string_view text) {
  static constexpr std::string_view kMarker = "@crlf";
  std::vector<std::string> lines;
  size_t start = 0;      // start of the current line
  bool first = true;
  size_t from = 0;
  for (;;) {
    // A marker at the very end does not cut, so x@crlf stays the one line x@crlf.
    const size_t p = text.find(kMarker, from);
    // A marker counts only when at least one character follows it.
    if (p == std::string_view::npos || p + kMarker.size() >= text.size()) break;
    // The first line keeps the character before its marker, and later lines lose one. Example: a
    // @crlf b @crlf c gives "a ", "b" and "c", since the second cut ends one character before its
    // marker and each next line starts one character past the marker.
    size_t end = first ? p : (p > 0 ? p - 1 : 0);
    if (end < start) end = start;
    lines.emplace_back(text.substr(start, end - start));
    first = false;
    start = std::min(p + kMarker.size() + 1, text.size());
    from = p + kMarker.size();
  }
  lines.emplace_back(text.substr(std::min(start, text.size())));
  return lines;
}

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = ' ';
  }
  return out;
}

std::string MenuReplaceNoCase(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  const std::string lower_text = LowerAscii(text);
  const std::string lower_what = LowerAscii(what);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = lower_text.find(lower_what, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace velno
