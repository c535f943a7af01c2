// The program's four logs. Every call appends its message in a single write,
// so lines of different threads never mix. The message's line breaks are
// written as they are (a message of several lines spans several lines, with
// one time stamp); outside text in a message (a file, member or server text)
// must be escaped with EscapeControls where it enters it, so that it can never
// start a line of its own. Other control bytes (CR, ESC, ...) are written
// escaped as EscapeControls gives them ("\r", "\x1B").
//   log/log_<YYYY-MM-DD>.log           "DD-MM-YYYY:hh:nn:ss - message"
//   log/critical_log_<YYYY-MM-DD>.log  same form, faults also shown to the user
//   log/log_spec_<YYYY-MM-DD>.log      the message alone
//   <folder>error.log                  the line alone (install-script steps)
// The log folder lies in the program folder; folders and files are created on
// first write. Input/output errors are not caught (std::system_error).
#pragma once

#include <string>
#include <string_view>

namespace velno {

void WriteLog(std::string_view message);
// WriteLog for callers that must go on when the log cannot be written (the
// start-up checks that report exactly that problem): errors are swallowed.
void TryWriteLog(std::string_view message) noexcept;
void WriteCriticalLog(std::string_view message);
void WriteSpecLog(std::string_view message);
// folder ends with "/".
void AppendErrorLog(const std::string& folder, std::string_view line);

// Operating-system text of the start-up header.
std::string OsVersionText();

// "DD-MM-YYYY:hh:nn:ss" of the current local time.
std::string LogTimeStamp();

// Deletes the daily and special logs and the dated "*.inc" files of the log
// folder whose date lies more than seven whole days back; critical logs stay.
void DeleteOldLog();

// Appends text to a file in one write (creating the file and its folder).
void AppendToFile(const std::string& path, std::string_view text);

}  // namespace velno
