// The program's four logs. Every call appends its message in a single write,
// so lines of different threads never mix. A message is the program's own
// words (a literal or a text of the message table, LogWords) with outside
// values (names, links, file and member names, paths, drive data, process
// output, server and exception texts) given apart as LogValue arguments: the
// writer escapes each value where it fills its placeholder ("%s", "%d", as the
// message table's FormatMsg reads them), so a value can never start a line of
// its own. The program's own line breaks are written as they are (a message
// of several lines spans several lines, with one time stamp); other control
// bytes (CR, ESC, ...) are written escaped as EscapeControls gives them
// ("\r", "\x1B"). There is no writer that takes a finished std::string: text
// built at run time reaches a log only as a LogLine, which is built the same
// way.
//   log/log_<YYYY-MM-DD>.log           "DD-MM-YYYY:hh:nn:ss - message"
//   log/critical_log_<YYYY-MM-DD>.log  same form, faults also shown to the user
//   log/log_spec_<YYYY-MM-DD>.log      the message alone
//   <folder>error.log                  the line alone (install-script steps)
// The log folder lies in the program folder; folders and files are created on
// first write. Input/output errors are not caught (std::system_error).
//
// Running as root, the program writes into the program folder (its logs,
// CFG/older, verifica_link.txt) only once the start's check of that folder
// (core/program_folder_check.h) passed and the start admitted it
// (AdmitProgramFolder): until then what the logs would get goes to standard
// error, and the other files are refused. Once admitted, every such file is
// opened beneath the program folder held then, with no link followed on any
// part (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a link laid there
// before or after the check is never written through. Running as an ordinary
// user, the program folder is his own affair: the files are opened by path
// as they always were.
//
// <folder>error.log is opened beneath its folder walked by the link rule,
// with no link at its name followed and with the folder's identity
// (OpenErrorLogBeneath, core/target_path.h).
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace velno {

class LogLine;
struct Account;  // core/fs_identity.h

// The program's own words: a string literal (or a constant of the program),
// or a text of the message table (MsgWords, GuardedWords). A text made at run
// time cannot become LogWords: the constructor runs at compile time only.
class LogWords {
 public:
  consteval LogWords(const char* literal) : text_(literal) {}
  std::string_view text() const { return text_; }

 private:
  friend LogWords MsgWords(std::string_view name);
  friend LogWords GuardedWords(std::string_view name, std::string_view signature, LogWords fallback_english);
  struct Trusted {};
  LogWords(std::string_view text, Trusted) : text_(text) {}
  std::string_view text_;
};

// The current text of a message of the table (see Msg). Valid while the
// texts do not change (translations are set on the GUI thread only).
LogWords MsgWords(std::string_view name);
// The message's current text when its placeholders fit signature (the format
// guard of GuardedMsg, which logs a refusal), else the caller's English.
LogWords GuardedWords(std::string_view name, std::string_view signature, LogWords fallback_english);
// Whether the message's current text passes the format guard for signature.
bool MsgFits(std::string_view name, std::string_view signature);

// One outside value of a log or report line: a text, escaped with
// EscapeControls where it enters the line, or an integer. A LogLine given as
// a value is the program's own words already and enters as it is.
class LogValue {
 public:
  LogValue(const char* s) : LogValue(std::string_view(s ? s : "")) {}
  LogValue(std::string_view s);
  LogValue(const std::string& s) : LogValue(std::string_view(s)) {}
  LogValue(const LogLine& own);
  LogValue(LogWords own) : text_(own.text()) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T v) {
    if constexpr (std::is_signed_v<T>)
      text_ = std::to_string(static_cast<std::int64_t>(v));
    else
      text_ = std::to_string(static_cast<std::uint64_t>(v));
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A line of the program's own words with outside values filled in, escaped:
// each "%s" / "%d" of words, from left to right, takes the next value (as
// FormatMsg does). Lines join with + (the program's words stay its own).
class LogLine {
 public:
  LogLine(LogWords words, std::initializer_list<LogValue> values = {});
  const std::string& text() const { return text_; }
  LogLine& operator+=(const LogLine& more) {
    text_ += more.text_;
    return *this;
  }
  friend LogLine operator+(LogLine a, const LogLine& b) { return a += b; }
  bool operator==(const LogLine&) const = default;

 private:
  std::string text_;
};

// The table message formatted with escaped values when the format guard
// accepts it for signature, else nothing (GuardedMsgOrNone for lines).
std::optional<LogLine> GuardedLineOrNone(std::string_view name, std::string_view signature,
                                         std::initializer_list<LogValue> values = {});

void WriteLog(const LogLine& line);
inline void WriteLog(LogWords words, std::initializer_list<LogValue> values = {}) { WriteLog(LogLine(words, values)); }
// WriteLog for callers that must go on when the log cannot be written (the
// start-up checks that report exactly that problem): errors are swallowed.
void TryWriteLog(const LogLine& line) noexcept;
inline void TryWriteLog(LogWords words, std::initializer_list<LogValue> values = {}) noexcept {
  try {
    TryWriteLog(LogLine(words, values));
  } catch (...) {
  }
}
void WriteCriticalLog(const LogLine& line);
inline void WriteCriticalLog(LogWords words, std::initializer_list<LogValue> values = {}) {
  WriteCriticalLog(LogLine(words, values));
}
void WriteSpecLog(const LogLine& line);
inline void WriteSpecLog(LogWords words, std::initializer_list<LogValue> values = {}) {
  WriteSpecLog(LogLine(words, values));
}
// folder ends with "/".
void AppendErrorLog(const std::string& folder, const LogLine& line);
inline void AppendErrorLog(const std::string& folder, LogWords words, std::initializer_list<LogValue> values = {}) {
  AppendErrorLog(folder, LogLine(words, values));
}

// Operating-system text of the start-up header.
std::string OsVersionText();

// "DD-MM-YYYY:hh:nn:ss" of the current local time.
std::string LogTimeStamp();

// Deletes the daily and special logs and the dated "*.inc" files of the log
// folder whose date lies more than seven whole days back; critical logs stay.
void DeleteOldLog();

// The program folder (ProgramFolder as it names it now) held for root's
// writes, once the start's check passed; the start calls it then. What was
// held before is let go.
void AdmitProgramFolder();
// Nothing more is written into the program folder as root (the start's
// check refused it, or a test ends).
void WithdrawProgramFolder();
// Whether the program may write into the program folder now: an ordinary
// user always; root once the folder ProgramFolder names was admitted.
bool ProgramFolderWritable();
// Whether path, as the program names its own files (ProgramPath), lies in
// the program folder.
bool InProgramFolder(const std::string& path);
// The identity the program's own files in the program folder are written
// with (null: the program's own). Every writer there takes it with one
// ActingAs(ProgramFilesAccount()).
std::shared_ptr<const Account> ProgramFilesAccount();
// Opens rel (a path below the program folder, as ProgramPath takes it) as
// described above: -1 with errno set when it cannot be (EACCES while root
// may not write there yet, ELOOP for a link on the way).
int OpenInProgramFolder(const std::string& rel, int flags, mode_t mode = 0644);
// Appends text to the program folder's file rel in one write (creating the
// file, not its folder). Throws std::system_error when it cannot.
void AppendToProgramFile(const std::string& rel, std::string_view text);

}  // namespace velno
