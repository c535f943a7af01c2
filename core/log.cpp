#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/shown_path.h"

namespace velno {

namespace fs = std::filesystem;

void AppendToFile(const std::string& path, std::string_view text) {
  // The log is the program's own, whatever identity the thread works with;
  // a new one beneath the program folder of the person who started the
  // program is made as him (core/fs_identity.h), so that it is his.
  const ActingAs own(nullptr);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    {
      const ActingAs maker(ProgramFolderAccountFor(path));
      if (maker.Taken()) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    // Where he cannot make it (a folder an earlier run left as root's), the program's own.
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // O_APPEND makes each write land at the end as one piece.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + path);
    }
    p += n;
    left -= static_cast<size_t>(n);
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

std::string LogFolder() { return ProgramPath("log"); }

std::string DayFile(const char* prefix, TimePoint now) {
  return LogFolder() + "/" + prefix + FormatLocalTime(now, "%Y-%m-%d") + ".log";
}

void WriteDated(const char* prefix, std::string_view message, bool stamp) {
  TimePoint now = Now();
  std::error_code ec;
  if (!fs::is_directory(LogFolder(), ec)) {
    const ActingAs maker(ProgramFolderAccountFor(LogFolder()));
    if (!maker.Taken() || !fs::create_directory(LogFolder(), ec)) {
      const ActingAs own(nullptr);
      fs::create_directory(LogFolder(), ec);  // a failure shows in the open below
    }
  }
  std::string line;
  line.reserve(message.size() + 24);
  if (stamp) {
    line += FormatLocalTime(now, "%d-%m-%Y:%H:%M:%S");
    line += " - ";
  }
  AppendLogText(line, message);
  line += '\n';
  AppendToFile(DayFile(prefix, now), line);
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
  AppendToFile(folder + "error.log", text + "\n");
}

std::string OsVersionText() { return "Linux Kernel "; }

std::string LogTimeStamp() { return FormatLocalTime(Now(), "%d-%m-%Y:%H:%M:%S"); }

void DeleteOldLog() {
  std::error_code ec;
  const std::string folder = LogFolder();
  if (!fs::is_directory(folder, ec)) return;
  TimePoint now = Now();
  // "Now" as a local wall-clock moment, so that whole days count from local midnight.
  std::tm tm = LocalTime(now);
  std::chrono::sys_days today{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  auto local_now = today + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) +
                   std::chrono::seconds(tm.tm_sec);

  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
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
    if (days > 7) fs::remove(entry.path(), ec);  // a file that will not go stays
  }
}

}  // namespace velno
