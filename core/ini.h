// A small INI file reader and writer for the program's settings file and the
// other INI files the system reads and writes (extra.ini, ISO.ini,
// ISO-Name.ini, uninstalled.ini, banner.ini, the drive's _uninstall and
// test_velno.ini, ...).
//
// File form: "[section]" lines, each followed by "key=value" lines. Section
// and key names are matched without regard to ASCII letter case. Blanks around
// names and values are dropped on reading; values are written as they are
// (no quoting). Lines the class does not understand (comments, blank lines,
// anything else) are kept as they stand. A new section goes to the end of the
// file (after a blank line when the file does not already end with one), a new
// key goes right after the last key line of its section, and a rewritten key
// keeps its place. When a section or key appears twice, readers see the first
// one; EraseSection and DeleteKey remove every copy.
//
// Every write reaches the file at once: the file is read afresh, the change is
// applied and the whole file is written to a temporary file in the same
// folder, flushed and renamed over the old one, so the old content stays
// whole when anything fails. An existing file keeps its permission bits (and,
// where allowed, its owner); a file the class creates gets mode 0644, or 0600
// with CreateMode::OwnerOnly. Batch() groups several writes into one rewrite.
//
// Failures to read an existing file or to write throw IniError.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velno {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A file that cannot be read: path() names it.
  IniError(const std::string& what, std::string path) : std::runtime_error(what), path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

class IniFile {
 public:
  // Permission bits of a file the class creates.
  enum class CreateMode { Normal, OwnerOnly };

  // Reads the file; a missing file reads as empty (it is created by the
  // first write). Throws IniError when an existing file cannot be read.
  explicit IniFile(std::string path, CreateMode mode = CreateMode::Normal);

  const std::string& Path() const { return path_; }

  // The value of the key; `def` when the section or key is absent. A present
  // key with an empty value gives "".
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def = std::string()) const;
  // A decimal number (optional sign); anything else, also an empty value or
  // a number outside the int range, gives `def`.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // Absent or empty gives `def`; a value whose first character is "1" is
  // true, any other value false ("true" reads false, "10" reads true).
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Key names of the section in file order (first spelling, no repeats).
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Key/value pairs of the section in file order (first copy of each key).
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view section) const;
  // Section names in file order (first spelling, no repeats).
  std::vector<std::string> ReadSections() const;

  // Writes key=value. An empty section or key name changes nothing, but the
  // file is still written (so it exists afterwards). Line breaks in a value
  // become blanks so that a value can never add lines to the file. Throws
  // IniError for a name that cannot be stored (a line break in it, "=" in a
  // key name, "]" in a section name) and when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, long long value);
  // "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Removes the section header and every line up to the next section.
  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);

  // Runs fn, holding back the writes it makes on this object, and then
  // writes the file once. Reads inside fn see the pending writes. When fn
  // throws, its writes are dropped and the exception passes on. Throws
  // IniError when the file cannot be written.
  void Batch(const std::function<void(IniFile&)>& fn);

 private:
  struct Line {
    enum Kind { Other, Section, Key } kind = Other;
    std::string text;  // the line as stored (without its line end)
    std::string name;  // section or key name, trimmed
    std::string value; // value, trimmed (keys only)
  };

  void Load();
  void Parse(const std::string& content);
  std::string Serialise() const;
  void Save() const;
  // Re-reads the file (unless batching), applies change (which tells whether
  // it altered anything) and writes the file when it did, or, with
  // create_file, when the file does not exist yet.
  void Modify(const std::function<bool()>& change, bool create_file);

  // Index of the first header of the section, or npos.
  size_t FindSection(std::string_view section) const;
  // End of the section body that starts after header index h.
  size_t SectionEnd(size_t h) const;
  size_t FindKey(std::string_view section, std::string_view key) const;

  std::string path_;
  CreateMode mode_;
  std::vector<Line> lines_;
  std::string eol_ = "\n";
  bool bom_ = false;
  bool batching_ = false;
  bool batch_dirty_ = false;
  bool batch_create_ = false;
};

}  // namespace velno
