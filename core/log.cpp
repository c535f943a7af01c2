#include "core/log.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/shown_path.h"
#include "core/target_path.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// The program folder held for root's writes once the start admitted it, and
// ProgramFolder as it named it then.
std::mutex g_program_folder_mutex;
int g_program_folder_fd = -1;
std::string g_program_folder_path;

bool RunsAsRoot() { return ::geteuid() == 0; }

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Writes text whole to fd; false with errno when it cannot.
bool WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void AdmitProgramFolder() {
  const std::string folder = WithoutTrailingSlashes(ProgramFolder);
  // The check has just vouched for every folder and link on the way: only
  // root and the person who started the program can change them.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::lock_guard<std::mutex> lock(g_program_folder_mutex);
  if (g_program_folder_fd >= 0) ::close(g_program_folder_fd);
  g_program_folder_fd = fd;
  g_program_folder_path = fd >= 0 ? folder : std::string();
}

void WithdrawProgramFolder() {
  const std::lock_guard<std::mutex> lock(g_program_folder_mutex);
  if (g_program_folder_fd >= 0) ::close(g_program_folder_fd);
  g_program_folder_fd = -1;
  g_program_folder_path.clear();
}

bool ProgramFolderWritable() {
  if (!RunsAsRoot()) return true;
  const std::lock_guard<std::mutex> lock(g_program_folder_mutex);
  return g_program_folder_fd >= 0 && g_program_folder_path == WithoutTrailingSlashes(ProgramFolder);
}

bool InProgramFolder(const std::string& path) {
  const std::string folder = WithoutTrailingSlashes(ProgramFolder);
  if (folder.empty()) return false;
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The identity the program's own files are made with: the person who
// started the program where the program folder is his (so that what is made
// there is his), else the program's own.
std::shared_ptr<const Account> ProgramFilesAccount() { return ProgramFolderAccount(); }

namespace {

int OpenBeneathAs(const Account* account, int folder, const std::string& rel, const struct open_how& how) {
  const ActingAs as(account);
  if (!as.Taken()) return -1;
  for (;;) {
    const long r = ::syscall(SYS_openat2, folder, rel.c_str(), &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

}  // namespace

int OpenInProgramFolder(const std::string& rel, int flags, mode_t mode) {
  if (!RunsAsRoot()) return ::open(ProgramPath(rel).c_str(), flags | O_CLOEXEC, mode);
  const std::lock_guard<std::mutex> lock(g_program_folder_mutex);
  if (g_program_folder_fd < 0 || g_program_folder_path != WithoutTrailingSlashes(ProgramFolder)) {
    errno = EACCES;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (flags & O_CREAT) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::shared_ptr<const Account> owner = ProgramFilesAccount();
  const int fd = OpenBeneathAs(owner.get(), g_program_folder_fd, rel, how);
  // Where he may not (a folder an earlier run left as root's), the program's own.
  if (fd < 0 && owner && (errno == EACCES || errno == EPERM))
    return OpenBeneathAs(nullptr, g_program_folder_fd, rel, how);
  return fd;
}

namespace {

// Makes the program folder's sub-folder rel (one part) where it is missing,
// as root beneath the held folder (a link at its name is left alone).
void MakeProgramSubFolder(const std::string& rel) {
  if (!RunsAsRoot()) {
    std::error_code ec;
    std::filesystem::create_directory(ProgramPath(rel), ec);  // a failure shows in the open that follows
    return;
  }
  const std::lock_guard<std::mutex> lock(g_program_folder_mutex);
  if (g_program_folder_fd < 0 || g_program_folder_path != WithoutTrailingSlashes(ProgramFolder)) return;
  const ActingAs as(ProgramFilesAccount());
  if (as.Taken()) ::mkdirat(g_program_folder_fd, rel.c_str(), 0755);
}

}  // namespace

void AppendToProgramFile(const std::string& rel, std::string_view text) {
  const std::string shown = ProgramPath(rel);
  const int fd = OpenInProgramFolder(rel, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + shown);
  // O_APPEND makes each write land at the end as one piece.
  if (!WriteAll(fd, text)) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot write " + shown);
  }
  ::close(fd);
}

LogWords MsgWords(std::string_view name) { return LogWords(Msg(name), LogWords::Trusted{}); }

LogWords GuardedWords(std::string_view name, std::string_view signature, LogWords fallback_english) {
  const std::string& text = Msg(name);
  if (CheckFormatText(text, signature)) return LogWords(text, LogWords::Trusted{});
  return fallback_english;
}

bool MsgFits(std::string_view name, std::string_view signature) { return CheckFormatText(Msg(name), signature); }

// A held place's /proc name reads as the place the user knows (core/shown_path.h).
LogValue::LogValue(std::string_view s) : text_(EscapeControls(ShownPaths(s))) {}
LogValue::LogValue(const LogLine& own) : text_(own.text()) {}

LogLine::LogLine(LogWords words, std::initializer_list<LogValue> values) {
  std::vector<FmtArg> args;
  args.reserve(values.size());
  for (const auto& v : values) args.emplace_back(v.text());
  text_ = FormatMsg(words.text(), args);
}

std::optional<LogLine> GuardedLineOrNone(std::string_view name, std::string_view signature,
                                         std::initializer_list<LogValue> values) {
  if (!MsgFits(name, signature)) return std::nullopt;
  return LogLine(MsgWords(name), values);
}

namespace {

// The message as the log keeps it: the program's own line breaks (and tabs)
// as they are, so a message of several lines spans several lines. Outside
// values were escaped where they entered the LogLine; any other control byte
// left (a carriage return, an escape sequence) is still written escaped, so
// nothing in a log can move the cursor of a terminal that shows it.
void AppendLogText(std::string& out, std::string_view message) {
  size_t start = 0;
  for (size_t i = 0; i <= message.size(); ++i) {
    if (i < message.size() && (message[i] != '\n' && message[i] != '\t')) continue;
    out += EscapeControls(message.substr(start, i - start));
    if (i < message.size()) out += message[i];
    start = i + 1;
  }
}

std::string DayFile(const char* prefix, TimePoint now) {
  return std::string("log/") + prefix + FormatLocalTime(now, "%Y-%m-%d") + ".log";
}

void WriteDated(const char* prefix, std::string_view message, bool stamp) {
  TimePoint now = Now();
  std::string line;
  line.reserve(message.size() + 24);
  if (stamp) {
    line += FormatLocalTime(now, "%d-%m-%Y:%H:%M:%S");
    line += " - ";
  }
  AppendLogText(line, message);
  line += '\n';
  if (!ProgramFolderWritable()) {
    // Root before the start's check passed: the program folder is not
    // written; the line goes to standard error.
    const std::string out = std::string(prefix) + ": " + line;
    std::fwrite(out.data(), 1, out.size(), stderr);
    return;
  }
  MakeProgramSubFolder("log");
  AppendToProgramFile(DayFile(prefix, now), line);
}

bool ContainsNoCase(const std::string& s, std::string_view what) {
  return LowerAscii(s).find(what) != std::string::npos;
}

// Reads "DD/MM/YY" as a calendar day at local midnight; false when it is none.
bool ParseShortDate(const std::string& text, TimePoint now, std::chrono::sys_days& day) {
  if (text.size() != 8 || text[2] != '/' || text[5] != '/') return false;
  auto two = [&](size_t at) { return static_cast<int>(ReadDecimal(text.substr(at, 2), 0, 99).value_or(-1)); };
  int d = two(0);
  int m = two(3);
  int yy = two(6);
  if (d < 0 || m < 0 || yy < 0) return false;
  // The two-digit year lies within 50 years of the current year.
  int current = LocalTime(now).tm_year + 1900;
  int century = current - current % 100;
  int y = century + yy;
  if (y > current + 50) y -= 100;
  if (y < current - 50) y += 100;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  day = std::chrono::sys_days{ymd};
  return true;
}

}  // namespace

void WriteLog(const LogLine& line) { WriteDated("log_", line.text(), true); }
void TryWriteLog(const LogLine& line) noexcept {
  try {
    WriteLog(line);
  } catch (...) {
  }
}

void WriteCriticalLog(const LogLine& line) { WriteDated("critical_log_", line.text(), true); }
void WriteSpecLog(const LogLine& line) { WriteDated("log_spec_", line.text(), false); }

void AppendErrorLog(const std::string& folder, const LogLine& line) {
  std::string text;
  AppendLogText(text, line.text());
  text += '\n';
  const int fd = OpenErrorLogBeneath(folder);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder + "error.log");
  if (!WriteAll(fd, text)) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot write " + folder + "error.log");
  }
  ::close(fd);
}

std::string OsVersionText() { return "Linux Kernel "; }

std::string LogTimeStamp() { return FormatLocalTime(Now(), "%d-%m-%Y:%H:%M:%S"); }

void DeleteOldLog() {
  if (!ProgramFolderWritable()) return;
  const int folder = OpenInProgramFolder("log", O_RDONLY | O_DIRECTORY);
  if (folder < 0) return;
  const std::vector<std::string> names = NamesIn(folder);
  TimePoint now = Now();
  // "Now" as a local wall-clock moment, so that whole days count from local midnight.
  std::tm tm = LocalTime(now);
  std::chrono::sys_days today{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  auto local_now = today + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) +
                   std::chrono::seconds(tm.tm_sec);

  const ActingAs as(ProgramFilesAccount());
  for (const std::string& name : names) {
    struct stat st;
    // Only a plain file of that name goes; a link is never followed.
    if (!as.Taken() || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    std::string date_text;
    if (name.size() >= 4 && name.ends_with(".log")) {
      if (ContainsNoCase(name, "log_spec_")) {
        date_text = name.size() > 9 ? name.substr(9, 10) : "";
      } else if (ContainsNoCase(name, "log_")) {
        date_text = name.size() > 4 ? name.substr(4, 10) : "";
      } else {
        continue;
      }
    } else if (name.ends_with(".inc") && ContainsNoCase(name, "log")) {
      date_text = name.size() > 3 ? name.substr(3, 8) : "";
    } else {
      continue;
    }
    std::chrono::sys_days day;
    if (!ParseShortDate(ConvertDateText(date_text), now, day)) continue;
    auto diff = std::chrono::duration_cast<std::chrono::hours>(local_now - day).count();
    long days = static_cast<long>((diff < 0 ? -diff : diff) / 24);
    if (days > 7) ::unlinkat(folder, name.c_str(), 0);  // a file that will not go stays
  }
  ::close(folder);
}

}  // namespace velno
