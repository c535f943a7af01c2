/*
 * Finds a language's ".po" file, reads it through the given reader and sorts its usable entries
 * three ways: message-table texts go to SetMsgTranslation, window-design texts are kept by
 * lower-cased identifier, and the rest by their English msgid. FindFile must name a readable file
 * before Apply changes anything; when it names none, LogRefusedFile tells what stands in the
 * file's place. The free functions choose the start-up code from the command line or LANG and list
 * the menu's codes. One global pointer, set by SetTranslator, holds the current translator.
 */
#include "core/translator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <stdexcept>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"

namespace velno {

namespace {

// Not owned here; nullptr until SetTranslator is called.
Translator* g_translator = nullptr;

// stat follows links, so a link to a regular file counts as a file.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What stands at path in place of a regular file ("" for a regular file or
// for nothing at all).
std::string NotAFile(const std::string& path) {
  struct stat st;
  // A failed lstat means nothing is there. For a link, the stat below refills st with the target's
  // mode, so the checks that follow classify the target.
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return "a link to nothing";
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISFIFO(st.st_mode)) return "a named pipe, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a regular file";
  if (S_ISDIR(st.st_mode)) return "a folder, not a regular file";
  return "not a regular file";
}

}  // namespace

Translator* CurrentTranslator() { return g_translator; }
void SetTranslator(Translator* translator) { g_translator = translator; }

bool IsPlainLanguageCode(std::string_view code) {
  // The character set keeps a code from adding '.' or '/' to a path: "pt_BR" passes, "pt.BR" and
  // "../x" fail.
  if (code.empty() || code.size() > 16) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '@';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The code the command line gives, as typed; nullopt when it gives none.
std::optional<std::string> CommandLineCode(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A trailing "-l" with no value is passed over; "--lang=" with nothing after it gives "",
    // which still counts as a code given.
    if ((a == "--lang" || a == "-l") && i + 1 < args.size()) return args[i + 1];
    if (a.rfind("--lang=", 0) == 0) return a.substr(7);
  }
  return std::nullopt;
}

}  // namespace

std::string CommandLineLanguage(const std::vector<std::string>& args) {
  auto code = CommandLineCode(args);
  return code && IsPlainLanguageCode(*code) ? *code : std::string();
}

bool HasCommandLineLanguage(const std::vector<std::string>& args) { return CommandLineCode(args).has_value(); }

std::string StartupLanguage(const std::vector<std::string>& args, const char* lang_env) {
  // A code given on the command line wins even when it is not plain: the result is then "" and
  // LANG is not consulted.
  if (HasCommandLineLanguage(args)) return CommandLineLanguage(args);
  std::string code = lang_env ? lang_env : "";
  // "de_DE.UTF-8" becomes "de_DE" and "C.UTF-8" becomes "C", then cleared; anything after the dot,
  // such as an "@" part, goes too.
  size_t dot = code.find('.');
  if (dot != std::string::npos) code.erase(dot);
  if (code == "C" || code == "POSIX") code.clear();
  return IsPlainLanguageCode(code) ? code : std::string();
}

std::vector<std::string> LanguageMenuCodes(const std::string& languages_folder) {
  std::vector<std::string> codes;
  DIR* d = ::opendir(languages_folder.c_str());
  if (!d) return codes;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".po") != 0) continue;
    if (!IsFile(languages_folder + "/" + name)) continue;
    std::vector<std::string> pieces;
    size_t start = 0;
    // "VELNO.pt_BR.po" splits into VELNO, pt_BR, po and gives "pt_BR"; "VELNO.po" has two pieces
    // and is skipped.
    while (start <= name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      if (dot > start) pieces.push_back(name.substr(start, dot - start));
      start = dot + 1;
    }
    if (pieces.size() == 3) codes.push_back(pieces[1]);
  }
  ::closedir(d);
  return codes;
}

std::string PoEntryId(const PoEntry& entry) {
  if (!entry.context.empty()) return LowerAscii(entry.context);
  if (!entry.references.empty()) return LowerAscii(entry.references.front());
  return {};
}

Translator::Translator(PoReader reader) : reader_(std::move(reader)) {}

std::optional<std::string> Translator::FindFile(const std::string& code) const {
  if (!IsPlainLanguageCode(code)) return std::nullopt;
  const std::string folder = ProgramPath("languages") + "/" + kTranslationProgram + ".";
  // For "pt_BR" the full code is tried first, then "pt". A code that starts with '_', '-' or '@'
  // gets no shorter fallback.
  if (IsFile(folder + code + ".po")) return folder + code + ".po";
  size_t cut = code.find_first_of("_-@");
  if (cut != std::string::npos && cut > 0 && IsFile(folder + code.substr(0, cut) + ".po"))
    return folder + code.substr(0, cut) + ".po";
  return std::nullopt;
}

bool Translator::LogRefusedFile(const std::string& code) const {
  if (!IsPlainLanguageCode(code)) return false;
  const std::string folder = ProgramPath("languages") + "/" + kTranslationProgram + ".";
  // The same candidates, in the same order, as FindFile.
  std::vector<std::string> candidates{folder + code + ".po"};
  size_t cut = code.find_first_of("_-@");
  if (cut != std::string::npos && cut > 0) candidates.push_back(folder + code.substr(0, cut) + ".po");
  for (const std::string& path : candidates) {
    const std::string why = NotAFile(path);
    if (why.empty()) continue;
    // A failing log write is swallowed, so the result depends only on what was found.
    try {
      WriteLog("Translation %s not read: %s", {path, why});
    } catch (...) {
    }
    return true;
  }
  return false;
}

bool Translator::Apply(const std::string& code) {
  auto file = FindFile(code);
  if (!file) {
    LogRefusedFile(code);
    return false;
  }
  std::vector<PoEntry> entries;
  try {
    entries = reader_(*file);
  } catch (const std::exception& e) {
    try {
      WriteLog("Translation %s not read: %s", {*file, e.what()});
    } catch (...) {
    }
    return false;
  }
  // Old texts are cleared only after a successful read, so a failed read keeps the previous
  // language.
  ResetTranslations();
  window_texts_.clear();
  texts_.clear();
  for (const auto& entry : entries) {
    if (entry.fuzzy || entry.obsolete || entry.msgstr.empty()) continue;
    std::string id = PoEntryId(entry);
    // The id is already lower-cased, so the message name handed on is lower-cased too. For a
    // repeated id the last window text wins, while emplace keeps the first text for a repeated
    // msgid.
    if (id.rfind(kMsgIdPrefix, 0) == 0)
      SetMsgTranslation(id.substr(kMsgIdPrefix.size()), entry.msgstr);
    else if (!id.empty())
      window_texts_[id] = entry.msgstr;
    else
      texts_.emplace(entry.msgid, entry.msgstr);
  }
  code_ = code;
  return true;
}

void Translator::Reset() {
  ResetTranslations();
  window_texts_.clear();
  texts_.clear();
  code_.clear();
}

std::optional<std::string> Translator::WindowText(std::string_view id) const {
  // Stored identifiers were lower-cased by PoEntryId, so the key is lower-cased to match.
  auto it = window_texts_.find(LowerAscii(id));
  if (it == window_texts_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Translator::Text(std::string_view english) const {
  // The transparent comparator lets a string_view be looked up without a copy; the match is
  // case-sensitive.
  auto it = texts_.find(english);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velno
