/*
 * Loads an INI file into a vector of lines, each kept with its original text and classed as a
 * section header, a key or anything else, with trimmed names and values for lookups. Every lookup
 * is a linear scan that compares names without ASCII case. Every change goes through Modify, which
 * reloads the file, applies the change to the lines and saves the whole file through
 * ReplaceFileAtomically when it did something. Batch turns off the reload and save for a group of
 * changes and saves once at the end, and one process-wide recursive mutex keeps these cycles from
 * overlapping.
 */
#include "core/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/atomic_file.h"
#include "core/helpers.h"
#include "core/regular_file.h"

namespace velno {

namespace {

// One read-change-write cycle at a time in this process, so that two objects
// on the same file (on different threads) never lose each other's writes.
std::recursive_mutex& WriteMutex() {
  // The mutex is recursive because Batch holds it while fn calls WriteString, whose Modify locks
  // it again on the same thread.
  static std::recursive_mutex m;
  return m;
}

// Only A–Z are folded, so "Key" equals "kEY", but bytes outside ASCII must match exactly; strings
// of different lengths fail at once.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Used only to decide whether a create_file write is still needed; stat follows links.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The "not found" index from FindSection and FindKey, compared against their results.
constexpr size_t npos = static_cast<size_t>(-1);
// The settings, the Extra settings and every other INI file of the program
// hold a few lines per item: none comes near this, and a larger one (a
// damaged or planted file) is refused unread instead of parsed for a minute.
constexpr size_t kMaxIniBytes = size_t{4} << 20;

}  // namespace

// Loading in the constructor means reads work without any write, and a read failure throws from
// here.
IniFile::IniFile(std::string path, CreateMode mode) : path_(std::move(path)), mode_(mode) { Load(); }

// Resetting first means a reload after the file has vanished leaves no lines, "\n" endings and no
// byte-order mark.
void IniFile::Load() {
  lines_.clear();
  eol_ = "\n";
  bom_ = false;
  // Only a regular file is read, and the open never waits: a folder, a FIFO
  // or a device in the file's place is an error, never a hang.
  int err = 0;
  std::optional<std::string> content = ReadRegularFile(path_, kMaxIniBytes, &err);
  if (!content) {
    // ENOTDIR covers a path component that is a file rather than a folder.
    if (err == ENOENT || err == ENOTDIR) return;  // a missing file reads as empty
    throw IniError(err == EINVAL ? "cannot read " + path_ + ": not a regular file" : ErrnoText("cannot read", path_, err),
                   path_);
  }
  Parse(*content);
}

void IniFile::Parse(const std::string& content) {
  std::string_view rest(content);
  // The UTF-8 byte-order mark is dropped before parsing and remembered so Serialise writes it
  // back.
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
    bom_ = true;
    rest.remove_prefix(3);
  }
  // The file's own line end is kept for the whole file: the first line break
  // decides.
  size_t first = rest.find('\n');
  // first > 0 guards the index: "a\r\nb" gives "\r\n", while "\nb" and a file with no line break
  // keep "\n".
  if (first != std::string_view::npos && first > 0 && rest[first - 1] == '\r') eol_ = "\r\n";

  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // A trailing "\n" ends the loop without adding an empty line, so "a\nb\n" gives two lines;
    // "a\nb" also gives two and gains a final line end when saved.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (eol_ == "\r\n" && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    Line line;
    line.text = std::string(raw);
    std::string t = Trim(raw);
    // "[name" without "]" stays an Other line, and text after "]" is ignored, so "[a] x" is
    // section "a".
    if (!t.empty() && t[0] == '[') {
      size_t close = t.find(']');
      if (close != std::string::npos) {
        line.kind = Line::Section;
        line.name = Trim(std::string_view(t).substr(1, close - 1));
      }
    } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
      size_t eq = t.find('=');
      if (eq != std::string::npos) {
        std::string name = Trim(std::string_view(t).substr(0, eq));
        if (!name.empty()) {
          line.kind = Line::Key;
          line.name = std::move(name);
          // Only the first "=" splits, so "a=b=c" has the value "b=c".
          line.value = Trim(std::string_view(t).substr(eq + 1));
        }
      }
    }
    lines_.push_back(std::move(line));
  }
}

// Every line gets the file's line end, including the last one.
std::string IniFile::Serialise() const {
  std::string out;
  if (bom_) out += "\xEF\xBB\xBF";
  for (const Line& l : lines_) {
    out += l.text;
    out += eol_;
  }
  return out;
}

void IniFile::Save() const {
  try {
    ReplaceFileAtomically(path_, Serialise(), mode_ == CreateMode::OwnerOnly ? 0600 : 0644);
  } catch (const std::system_error& e) {
    // The error code's value is reported as an errno for strerror.
    throw IniError(ErrnoText("cannot write", path_, e.code().value()));
  }
}

void IniFile::Modify(const std::function<bool()>& change, bool create_file) {
  std::lock_guard<std::recursive_mutex> lock(WriteMutex());
  // Inside a batch there is no reload or save; the change goes to the lines in memory and the
  // flags are left for Batch.
  if (batching_) {
    if (change()) batch_dirty_ = true;
    if (create_file) batch_create_ = true;
    return;
  }
  // Reloading first keeps changes written by other objects or processes since the last read; the
  // mutex only covers this process.
  Load();
  bool changed = change();
  // With create_file, the unchanged content is still written when the file is missing, so the file
  // exists afterwards.
  if (changed || (create_file && !PathExists(path_))) Save();
}

void IniFile::Batch(const std::function<void(IniFile&)>& fn) {
  std::lock_guard<std::recursive_mutex> lock(WriteMutex());
  if (batching_) {  // nested: part of the outer batch
    fn(*this);
    return;
  }
  // Loading before batching starts means the pending writes apply to the file's current content.
  Load();
  batching_ = true;
  batch_dirty_ = false;
  batch_create_ = false;
  try {
    fn(*this);
  } catch (...) {
    // When fn throws, its changes are discarded by reloading; if that reload also fails, the lines
    // are cleared so no half-applied change remains, and fn's exception is rethrown.
    batching_ = false;
    try {
      Load();
    } catch (...) {
      lines_.clear();
    }
    throw;
  }
  batching_ = false;
  // The single save for the whole batch.
  if (batch_dirty_ || (batch_create_ && !PathExists(path_))) Save();
}

size_t IniFile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Line::Section && EqualNoCase(lines_[i].name, section)) return i;
  return npos;
}

// Returns the next header's index or lines_.size(); blank and comment lines before the next header
// count as part of the section.
size_t IniFile::SectionEnd(size_t h) const {
  size_t i = h + 1;
  while (i < lines_.size() && lines_[i].kind != Line::Section) ++i;
  return i;
}

size_t IniFile::FindKey(std::string_view section, std::string_view key) const {
  for (size_t h = 0; h < lines_.size(); ++h) {
    // Every copy of the section is searched, so a key under a second "[s]" is found when the first
    // copy lacks it.
    if (lines_[h].kind != Line::Section || !EqualNoCase(lines_[h].name, section)) continue;
    size_t end = SectionEnd(h);
    for (size_t i = h + 1; i < end; ++i)
      if (lines_[i].kind == Line::Key && EqualNoCase(lines_[i].name, key)) return i;
  }
  return npos;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const {
  size_t k = FindKey(section, key);
  return k == npos ? def : lines_[k].value;
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  size_t k = FindKey(section, key);
  if (k == npos) return def;
  std::string_view v = lines_[k].value;
  // from_chars does not accept "+", so it is removed here; "+-5" is refused rather than read as
  // -5.
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v[0] == '-') return def;
  }
  if (v.empty()) return def;
  long long n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // "12abc" stops early and "3000000000" is outside int, so both give def.
  if (ec != std::errc() || ptr != v.data() + v.size() || n < INT_MIN || n > INT_MAX) return def;
  return static_cast<int>(n);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  size_t k = FindKey(section, key);
  if (k == npos || lines_[k].value.empty()) return def;
  return lines_[k].value[0] == '1';
}

bool IniFile::SectionExists(std::string_view section) const { return FindSection(section) != npos; }

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) != npos;
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t h = 0; h < lines_.size(); ++h) {
    if (lines_[h].kind != Line::Section || !EqualNoCase(lines_[h].name, section)) continue;
    size_t end = SectionEnd(h);
    for (size_t i = h + 1; i < end; ++i) {
      if (lines_[i].kind != Line::Key) continue;
      bool seen = false;
      // Earlier keys are rescanned for each line, so the first spelling of a name wins.
      for (const auto& kv : out) seen = seen || EqualNoCase(kv.first, lines_[i].name);
      if (!seen) out.emplace_back(lines_[i].name, lines_[i].value);
    }
  }
  return out;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> out;
  for (auto& kv : ReadSectionValues(section)) out.push_back(std::move(kv.first));
  return out;
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> out;
  for (const Line& l : lines_) {
    if (l.kind != Line::Section) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || EqualNoCase(s, l.name);
    if (!seen) out.push_back(l.name);
  }
  return out;
}

void IniFile::WriteString(std::string_view section_in, std::string_view key_in, std::string_view value_in) {
  std::string section = Trim(section_in);
  std::string key = Trim(key_in);
  // The names are checked after trimming: "]" would end the header early, "=" would split the key,
  // and a leading "[", ";" or "#" would be read back as a header or comment.
  if (section.find_first_of("\r\n]") != std::string::npos)
    throw IniError("section name cannot be stored in " + path_ + ": " + section);
  if (key.find_first_of("\r\n=") != std::string::npos || (!key.empty() && (key[0] == '[' || key[0] == ';' || key[0] == '#')))
    throw IniError("key name cannot be stored in " + path_ + ": " + key);
  std::string value(value_in);
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';

  Modify([&]() -> bool {
    // Empty names change nothing, but Modify still creates a missing file because create_file is
    // true.
    if (section.empty() || key.empty()) return false;
    size_t k = FindKey(section, key);
    if (k != npos) {
      Line& l = lines_[k];
      // The stored spelling of the key is kept and the blanks around "=" are dropped; identical
      // text means nothing is written.
      std::string text = l.name + "=" + value;
      if (l.text == text) return false;
      l.text = std::move(text);
      l.value = Trim(value);
      return true;
    }
    Line kl;
    kl.kind = Line::Key;
    kl.name = key;
    kl.value = Trim(value);
    kl.text = key + "=" + value;
    size_t h = FindSection(section);
    if (h != npos) {
      size_t end = SectionEnd(h);
      // at moves past the last key line, so trailing blank or comment lines stay at the end of the
      // section; in an empty section the key goes right after the header.
      size_t at = h + 1;
      for (size_t i = h + 1; i < end; ++i)
        if (lines_[i].kind == Line::Key) at = i + 1;
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(kl));
      return true;
    }
    // A blank line separates the new section unless the file is empty or already ends with a blank
    // line.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(Line{});
    Line hl;
    hl.kind = Line::Section;
    hl.name = section;
    hl.text = "[" + section + "]";
    lines_.push_back(std::move(hl));
    lines_.push_back(std::move(kl));
    return true;
  }, true);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, long long value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::EraseSection(std::string_view section) {
  Modify([&]() -> bool {
    bool changed = false;
    size_t h;
    // The search starts again after each erase, so every copy of the section goes.
    while ((h = FindSection(section)) != npos) {
      size_t end = SectionEnd(h);
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(h), lines_.begin() + static_cast<std::ptrdiff_t>(end));
      changed = true;
    }
    return changed;
  }, false);
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  Modify([&]() -> bool {
    bool changed = false;
    size_t k;
    // Each erase shifts the indexes, so FindKey runs again until no copy of the key remains.
    while ((k = FindKey(section, key)) != npos) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(k));
      changed = true;
    }
    return changed;
  }, false);
}

}  // namespace velno
