/*
 * Small text and file helpers with little state between them. The strict integer parser behind
 * ParseIntOrMinusOne and IsNumeric is shared by both. FormatByteSize writes the form that
 * ParseDecimal can read back: a point, never the locale's comma. ExtraImageTargetName gives a name
 * made of plain characters, and ResolveExtraImageName writes a given name in place of a
 * placeholder. BusyIndicatorText advances two counters at file scope, which ResetBusyIndicator
 * sets back to the start. TestArchive runs 7z and then waits through WaitFileFree, which polls
 * lsof through IsFileInUse.
 */
#include "core/helpers.h"
#include "core/regular_file.h"

#include <dirent.h>
#include <fnmatch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "core/globals.h"
#include "core/process.h"

namespace velno {

// Only the bytes A to Z change, so bytes of 0x80 and above, and with them UTF-8 sequences, pass
// unchanged.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty needle is always found.
bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  return LowerAscii(haystack).find(LowerAscii(needle)) != std::string::npos;
}

// Every byte up to 0x20, control characters included, counts as blank; an all-blank text gives "".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return std::string(s.substr(b, e - b));
}

// Joins the lines of each paragraph with spaces and keeps blank lines between paragraphs as they
// were. A line starting "- " or "* " starts a new line. Example: "a\nb\n\nc" gives "a b\n\nc\n":
// "b" joins "a" with a space, the blank line sets pending_breaks to 1, and "c" is preceded by two
// newlines.
std::string JoinParagraphLines(std::string_view text) {
  std::string out;
  bool in_paragraph = false;
  int pending_breaks = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Lines ending in CRLF lose the CR as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) {
      // Blank lines before the first text are never counted. Blank lines after the last text are
      // counted but never written.
      if (in_paragraph || pending_breaks > 0) ++pending_breaks;
      in_paragraph = false;
      continue;
    }
    const bool list_item = line.starts_with("- ") || line.starts_with("* ");
    if (pending_breaks > 0) {
      out.append(pending_breaks + 1, '\n');
    } else if (in_paragraph) {
      out += list_item ? '\n' : ' ';
    }
    pending_breaks = 0;
    // A paragraph's first line and a list item keep their indentation, while continuation lines
    // are trimmed before joining.
    out += list_item || !in_paragraph ? std::string(line) : Trim(line);
    in_paragraph = true;
  }
  if (!out.empty()) out += '\n';
  return out;
}

// Splits at sep and drops each piece's leading spaces but not its trailing ones. Empty pieces are
// dropped, so "a, b," gives {"a", "b"} and "" gives an empty list.
std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Each byte outside letters, digits and ".-_+~" becomes '_', so a multi-byte UTF-8 character
// becomes several underscores. Once anything changed, a hash of the original bytes is inserted as
// "-" and eight hex digits, so that two names differing only in replaced bytes still differ.
// Example: "my file.iso" becomes "my_file-" plus eight hex digits plus ".iso".
std::string ExtraImageTargetName(std::string_view file_name) {
  std::string out(file_name);
  bool changed = false;
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || c == '+' || c == '~';
    if (!keep) {
      c = '_';
      changed = true;
    }
  }
  if (!changed) return out;
  // FNV-1a over the original bytes: fixed here, unlike std::hash, so that a
  // later build names the copy as an earlier one did.
  uint32_t hash = 2166136261u;
  for (unsigned char c : file_name) hash = (hash ^ c) * 16777619u;
  char digits[10];
  // Ten bytes hold the '-', eight hex digits and the terminating NUL.
  std::snprintf(digits, sizeof digits, "-%08x", hash);
  size_t dot = out.rfind('.');
  // With no dot, or only a leading one as in ".x y", the hash goes at the end: "._x_y-" plus eight
  // hex digits.
  if (dot == std::string::npos || dot == 0) dot = out.size();
  out.insert(dot, digits);
  return out;
}

// Replaces each occurrence of the placeholder, in any case, with target_name. It searches the
// lowered copy, which has the same length and offsets as text, and copies from the original, so
// the rest keeps its case. Where the placeholder follows a '/' at the start or after a space or
// tab, "Extra/" goes in: "boot /NAME_ISO" gives "boot /Extra/" plus target_name.
std::string ResolveExtraImageName(std::string_view text, std::string_view target_name) {
  static constexpr std::string_view kPlaceholder = "name_iso";
  const std::string lower = LowerAscii(text);
  std::string out;
  size_t pos = 0;
  for (size_t hit = lower.find(kPlaceholder); hit != std::string::npos; hit = lower.find(kPlaceholder, pos)) {
    out.append(text.substr(pos, hit - pos));
    const bool word_path =
        hit >= 1 && text[hit - 1] == '/' && (hit == 1 || text[hit - 2] == ' ' || text[hit - 2] == '\t');
    if (word_path) out += "Extra/";
    out.append(target_name);
    pos = hit + kPlaceholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Accepts leading spaces, an optional sign, an optional '$' for hexadecimal, then digits only,
// with nothing after them. The bound of 2^32 at each digit keeps the int64 from overflowing.
// "$FFFFFFFF" gives -1 through the two's complement branch. "4294967295" fails the int32 range,
// and "-2147483648" gives INT32_MIN.
bool TryParseInt32(std::string_view text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i >= text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    if (value > static_cast<int64_t>(UINT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (base == 16 && !negative && value <= UINT32_MAX) {
    // Hexadecimal texts may denote the full 32 bits (as two's complement).
    out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
  }
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

// A failed parse and a text meaning -1, such as "-1" or "$FFFFFFFF", give the same result.
int32_t ParseIntOrMinusOne(std::string_view text) {
  int32_t value;
  return TryParseInt32(text, value) ? value : -1;
}

// After trimming blank bytes, only plain digits are accepted, with no sign. from_chars refuses
// values beyond 2^64-1, and both bounds are inclusive.
std::optional<uint64_t> ReadDecimal(std::string_view text, uint64_t min_value, uint64_t max_value) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min_value || value > max_value) return std::nullopt;
  return value;
}

// The descriptor is opened with O_NONBLOCK so that opening a FIFO does not wait for a writer. The
// type is then checked by fstat on that same descriptor. *err gets errno, EISDIR for a folder,
// EINVAL for another non-regular file, or EFBIG. The size is checked again while reading, since
// the file may grow after fstat.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, int* err) {
  auto fail = [&](int e) -> std::optional<std::string> {
    if (err) *err = e;
    return std::nullopt;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0)
    refused = errno;
  else if (!S_ISREG(st.st_mode))
    refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (static_cast<uint64_t>(st.st_size) > max_bytes)
    refused = EFBIG;
  if (refused != 0) {
    ::close(fd);
    return fail(refused);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) {
      ::close(fd);
      return fail(EFBIG);
    }
  }
  ::close(fd);
  return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] and its code point;
// 0 when the bytes there are no such sequence.
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t len;
  uint32_t min;
  // Lead bytes C0, C1 and F5 to FF are refused here. Example: C3 A9 gives length 2 and code point
  // 0xE9, that is (0x03 << 6) | 0x29.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is no sequence.
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char t = static_cast<unsigned char>(text[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  // Refuses overlong forms, values above U+10FFFF and the UTF-16 surrogate range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // The C1 controls (U+0080 to U+009F, NEL among them) and the line and
      // paragraph separators break lines in some viewers: written "\uXXXX".
      // A byte that is no part of well-formed UTF-8 and would read as a C1
      // control in a one-byte character set is written "\xHH".
      uint32_t cp = 0;
      const size_t len = Utf8Sequence(text, i, cp);
      if (len == 0) {
        if (c <= 0x9F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
      } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        // Skips the sequence's remaining bytes.
        i += len - 1;
      } else {
        out.append(text.substr(i, len));
        i += len - 1;
      }
    } else if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Checks the text in chunks of nine characters, each within int32 range, so a digit string of any
// length passes: "1234567890" is read as "123456789" and "0". Each chunk is parsed on its own by
// TryParseInt32, so it may start with spaces, a sign or '$'.
bool IsNumeric(std::string_view text) {
  if (text.empty()) return false;
  int32_t ignored;
  for (size_t i = 0; i < text.size(); i += 9)
    if (!TryParseInt32(text.substr(i, 9), ignored)) return false;
  return true;
}

// "YYYY-MM-DD" becomes "DD/MM/YY". Eight characters read as YYYYMMDD give the same form, with the
// digits left unchecked. Any other length, or a ten-character text not split so, gives "".
std::string ConvertDateText(std::string_view text) {
  if (text.size() == 10) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t dash = text.find('-', start);
      parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (parts.size() == 3 && parts[0].size() == 4 && parts[1].size() == 2 && parts[2].size() == 2)
      return std::string(parts[2]) + "/" + std::string(parts[1]) + "/" + std::string(parts[0].substr(2, 2));
    return "";
  }
  if (text.size() == 8)
    return std::string(text.substr(6, 2)) + "/" + std::string(text.substr(4, 2)) + "/" +
           std::string(text.substr(2, 2));
  return "";
}

// Divides by 1024 until below 1024 or at "Tb", then writes two decimals: 1536 gives "1.50 Kb", and
// 2^50 stays "1024.00 Tb".
std::string FormatByteSize(double bytes) {
  static const char* const kUnits[] = {" b", " Kb", " Mb", " Gb", " Tb"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  // Stored in list files and read back by ParseByteSize: never the locale's
  // decimal comma.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, bytes, std::chars_format::fixed, 2);
  // to_chars fails only when the buffer is too short.
  if (ec != std::errc()) return "0.00" + std::string(kUnits[unit]);
  return std::string(buf, end) + kUnits[unit];
}

// Accepts one comma as the decimal point, but not together with a dot, and also accepts a leading
// '+'. "1,5" gives 1.5, while "1,5.0" and "1,2,3" fail. The fixed format reads no exponent,
// infinities are refused, and value is untouched on failure.
bool ParseDecimal(std::string_view text, double& value) {
  std::string number(text);
  size_t comma = number.find(',');
  if (comma != std::string::npos) {
    if (number.find('.') != std::string::npos || number.find(',', comma + 1) != std::string::npos) return false;
    number[comma] = '.';
  }
  const char* first = number.data();
  const char* last = number.data() + number.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return false;
  value = v;
  return true;
}

namespace {
// The state of BusyIndicatorText, shared by every caller in the process.
int g_busy_arrows = 0;
int g_busy_phase = 0;
}  // namespace

void ResetBusyIndicator() {
  g_busy_arrows = 0;
  g_busy_phase = 0;
}

// Each call returns the current arrows plus one spinner character. After eight calls one more
// arrow shows, and after 64 calls the text starts again with no arrows.
std::string BusyIndicatorText() {
  static const char* const kArrows[] = {"",
                                        "-> ",
                                        "-> -> ",
                                        "-> -> ->",
                                        "-> -> -> ->",
                                        "-> -> -> -> ->",
                                        "-> -> -> -> -> ->",
                                        "-> -> -> -> -> -> ->"};
  static const char kSpinner[] = {'/', '-', '\\', '|', '/', '-', '\\', '|'};
  if (g_busy_arrows == 8) g_busy_arrows = 0;
  std::string text = kArrows[g_busy_arrows];
  text += kSpinner[g_busy_phase];
  if (g_busy_phase == 7) {
    g_busy_phase = 0;
    ++g_busy_arrows;
  } else {
    ++g_busy_phase;
  }
  return text;
}

// Appends the full paths of regular files whose names match mask as an fnmatch pattern. Names
// starting with '.' are skipped. Subfolders are entered only after all files of the folder, in
// readdir order, and an unreadable folder adds nothing.
void ListFilesRecursive(std::vector<std::string>& list, std::string folder, const std::string& mask,
                        bool recursive) {
  // An empty folder becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::vector<std::string> subfolders;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.empty() || name[0] == '.') continue;
      // A linked folder is never entered (a link loop would never end); a
      // link to a file still lists the file.
      struct stat st;
      if (::lstat((folder + name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        subfolders.push_back(name);
        continue;
      }
      // A link is followed to its file. A broken link, or one to a folder, is neither listed nor
      // entered.
      if (S_ISLNK(st.st_mode) && ::stat((folder + name).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && ::fnmatch(mask.c_str(), name.c_str(), 0) == 0) {
        list.push_back(folder + name);
      }
    }
    ::closedir(dir);
  }
  if (!recursive) return;
  for (const std::string& sub : subfolders) ListFilesRecursive(list, folder + sub, mask, true);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// lstat, so a dangling link counts as present.
bool PathPresent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A link to a folder does not count.
bool IsRealFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Output that lacks the path, for whatever reason, counts as not in use.
bool IsFileInUse(const std::string& path) {
  // The whole output is searched: a name split across two reads still counts.
  ProcessResult r = RunProcess("lsof", {path});
  return ContainsNoCase(r.output, path);
}

// With max_tries at 0 or below it waits as long as the file stays in use. TestArchive's 50 ms and
// 20 tries wait about a second at most.
bool WaitFileFree(const std::string& path, int pause_ms, int max_tries) {
  for (int i = 0; max_tries <= 0 || i < max_tries; ++i) {
    if (!IsFileInUse(path)) return true;
    SleepMs(pause_ms);
  }
  return false;
}

// The archive counts as sound when 7z's test output contains "everything" in any case. The wait
// for the file to be released runs whether or not it existed, and its result is not used.
bool TestArchive(const std::string& archive) {
  bool sound = false;
  struct stat st;
  if (::stat(archive.c_str(), &st) == 0) {
    ProcessOptions opts;
    opts.workdir = ProgramFolder;
    ProcessResult r = RunProcess(ProgramPath("7z"), {"t", archive}, opts);
    sound = ContainsNoCase(r.output, "everything");
  }
  WaitFileFree(archive, 50, 20);
  return sound;
}

}  // namespace velno
