/*
 * Turns arbitrary text into GRUB2 script that GRUB reads as literal text, and holds the
 * line-splitting and replacing helpers. GrubQuote wraps GrubEscapeInQuotes, GrubPath falls back to
 * GrubQuote, and GrubWord escapes one argument word of the kind MenuWords cuts from a menu line,
 * keeping its balanced quotes. The no-case replacers match on ASCII-lowercased copies but copy the
 * original text to the output.
 */
#include "bootmenus/grub_text.h"

#include "core/helpers.h"

namespace velno {

std::string GrubEscapeInQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // No control byte (NUL, CR, LF, ESC ...) reaches a GRUB file: GRUB's
    // parser stops at some of them and reads others as line ends.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      // Backslash, double quote and dollar are the characters escaped inside double quotes, so a$b
      // becomes a\$b.
      if (c == '\\' || c == '"' || c == '$') out += '\\';
      out += c;
    }
  }
  return out;
}

std::string GrubQuote(std::string_view text) { return "\"" + GrubEscapeInQuotes(text) + "\""; }

std::string GrubPath(std::string_view path) {
  // An empty path is never plain, so it comes out quoted as "". One character outside the allowed
  // set quotes the whole path, as with a blank in /boot/my menu.cfg.
  bool plain = !path.empty();
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.' || c == '/' || c == '+' || c == '~';
    if (!ok) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(path) : GrubQuote(path);
}

std::string GrubWord(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 8);
  char quote = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      out += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '$' || c == '\\') {
        out += '\\';
      }
      out += c;
    } else if ((c == '"' || c == '\'') && word.find(c, i + 1) != std::string_view::npos) {
      // A quoted run that closes within the word stays quoted.
      quote = c;
      out += c;
    } else {
      // The character # is escaped only when it comes first, where GRUB would read a comment. A
      // blank, including one made from a control byte, is escaped too, so the word stays one
      // argument.
      bool special = c == '\\' || c == '$' || c == ';' || c == '{' || c == '}' || c == '|' || c == '&' ||
                     c == '<' || c == '>' || c == '"' || c == '\'' || c == ' ' || (c == '#' && i == 0);
      if (special) out += '\\';
      out += c;
    }
  }
  return out;
}

std::vector<std::string> MenuWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    // Outside quotes a blank or tab ends the current word, and inside quotes it is kept. A quote
    // without a partner keeps the rest of the line in one word: a "b c gives a and "b c.
    if (!quote && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
    cur += c;
    in_word = true;
  }
  if (in_word) words.push_back(cur);
  return words;
}

std::vector<std::string> SplitFileLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // An empty text gives no lines, and a final LF ends the loop without adding a line. Two LFs at
  // the end still give one empty line: a\n\n gives a and "".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

namespace {
size_t FindNoCase(std::string_view text, std::string_view what, size_t from) {
  if (what.empty() || what.size() > text.size()) return std::string_view::npos;
  std::string lt = LowerAscii(text), lw = LowerAscii(what);
  return lt.find(lw, from);
}
}  // namespace

std::string ReplaceAllNoCase(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  std::string lt = LowerAscii(text), lw = LowerAscii(what);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = lt.find(lw, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string ReplaceFirstNoCase(std::string_view text, std::string_view what, std::string_view with) {
  size_t hit = FindNoCase(text, what, 0);
  if (hit == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, hit));
  out.append(with);
  out.append(text.substr(hit + what.size()));
  return out;
}

}  // namespace velno
