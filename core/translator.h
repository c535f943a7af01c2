// The interface language. Translations are gettext ".po" files in the
// program folder's "languages" folder, one per language, named after the
// program, a dot, the language code and ".po" ("VELNO.it.po"). An entry is
// identified by its context, or else by its first reference ("#: name"):
//   "unitrs.<message name>"                  a text of the message table;
//   "<form>.<component>.<property>"          a text of a window design, such
//                                            as "tformmain.menufileexit.caption".
//   none (no context, no reference)          a text shown by a window, found
//                                            by its English text (msgid), as
//                                            "_Yes" or "Add Extra ISO".
// Identifiers are matched without regard to ASCII letter case. Fuzzy entries
// and empty translations are not used.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velno {

// The program's name in the translation file names.
inline constexpr const char* kTranslationProgram = "VELNO";

// A language code that may become part of a path: 1 to 16 bytes of letters,
// digits, "_", "-" and "@".
bool IsPlainLanguageCode(std::string_view code);

// The language given on the command line: the code after "--lang" or "-l",
// or after "--lang=". Empty when none is given or the code is not plain.
std::string CommandLineLanguage(const std::vector<std::string>& args);
// True when the command line names a language (even one that is not plain).
bool HasCommandLineLanguage(const std::vector<std::string>& args);

// The start-up language: the command line's code, else the LANG value (its
// ".encoding" part dropped; "C" and "POSIX" give none). A code that is not
// plain gives "".
std::string StartupLanguage(const std::vector<std::string>& args, const char* lang_env);

// The items of the language menu: every "*.po" file of the folder (not of its
// sub-folders), in listing order, whose file name splits at "." (empty pieces
// dropped) into exactly three pieces gives its second piece. Only the name is
// split, so a folder path holding dots lists the same codes. Empty when the
// folder does not exist.
std::vector<std::string> LanguageMenuCodes(const std::string& languages_folder);

struct PoEntry {
  std::string context;                  // msgctxt, "" when absent
  std::vector<std::string> references;  // "#:" references (file part)
  std::string msgid;
  std::string msgstr;
  bool fuzzy = false;
  bool obsolete = false;
};
// Reads a ".po" file; throws std::runtime_error when it cannot be read or parsed.
using PoReader = std::function<std::vector<PoEntry>(const std::string& path)>;

// The identifier of an entry (context, else first reference), lower-cased.
std::string PoEntryId(const PoEntry& entry);

class Translator {
 public:
  explicit Translator(PoReader reader);

  // The translation file of the code in PF/languages: "VELNO.<code>.po", or,
  // for a code with a region ("pt_BR"), "VELNO.<language>.po".
  std::optional<std::string> FindFile(const std::string& code) const;

  // Translates the message table and keeps the window texts of the code's
  // file. A code that is not plain, or has no file, changes nothing and
  // gives false. A file that cannot be read changes nothing, is logged and
  // gives false; so is a named pipe, a device or anything else that stands
  // in the file's place (LogRefusedFile).
  bool Apply(const std::string& code);

  // When something that is no regular file stands where the code's
  // translation file would be (a named pipe, a device, a folder, a link to
  // nothing), writes its path and what it is to the daily log and gives
  // true; else gives false and logs nothing.
  bool LogRefusedFile(const std::string& code) const;

  // Back to the built-in English texts.
  void Reset();

  // The translated window text of an identifier such as
  // "tformmain.menufileexit.caption" (case-insensitive), or nullopt.
  std::optional<std::string> WindowText(std::string_view id) const;
  // The translation of a window text by its English text (an entry without
  // context and reference), or nullopt.
  std::optional<std::string> Text(std::string_view english) const;
  const std::string& CurrentCode() const { return code_; }

 private:
  PoReader reader_;
  std::map<std::string, std::string> window_texts_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::string code_;
};

// The program's translator (installed by the program with the real reader).
Translator* CurrentTranslator();
void SetTranslator(Translator* translator);

}  // namespace velno
