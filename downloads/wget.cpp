#include "downloads/wget.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/job_folder.h"
#include "core/log.h"
#include "core/settings.h"

namespace velno {

namespace {

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && LowerAscii(text.substr(0, prefix.size())) == LowerAscii(prefix);
}

}  // namespace

bool IsDownloadableLink(std::string_view link) {
  for (std::string_view scheme : {"http://", "https://", "ftp://"})
    if (link.size() > scheme.size() && StartsWithNoCase(link, scheme)) return true;
  return false;
}

std::string LinkFileName(const std::string& link) {
  std::string rest = link;
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  // The host part is no file name: a link needs a "/" after it.
  size_t scheme = rest.find("://");
  size_t path = rest.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return "";
  std::string name = rest.substr(rest.rfind('/') + 1);
  if (name == "." || name == "..") return "";
  return name;
}

std::string SpiderLogName(const std::string& item_name) {
  std::string out;
  for (unsigned char c : item_name)
    if (std::isalnum(c) || c == '_' || c == '+' || c == '-') out += static_cast<char>(c);
  if (out.empty()) out = "_";
  return out + ".txt";
}

namespace {

std::vector<std::string> LimitArgs(const WgetLimits& l) {
  std::vector<std::string> args = {"--connect-timeout=" + std::to_string(l.connect_timeout_s),
                                   "--read-timeout=" + std::to_string(l.read_timeout_s),
                                   "--tries=" + std::to_string(l.tries), "--waitretry=" + std::to_string(l.wait_retry_s)};
  if (!l.ca_file.empty()) args.push_back("--ca-certificate=" + l.ca_file);
  return args;
}

}  // namespace

std::vector<std::string> WgetDownloadArgs(const std::string& target, const std::string& link,
                                          const WgetLimits& limits, const std::vector<std::string>& headers) {
  std::vector<std::string> args = {"-c", "-O" + target, "--server-response", "--max-redirect=0"};
  for (std::string& a : LimitArgs(limits)) args.push_back(std::move(a));
  // A header is one line of the request: a line break (or any byte that is
  // no printable ASCII) would start another one.
  for (const std::string& h : headers) {
    const bool printable = !h.empty() && std::all_of(h.begin(), h.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (printable) args.push_back("--header=" + h);
  }
  args.insert(args.end(), {"--", link});
  return args;
}

std::vector<std::string> WgetSpiderArgs(const std::string& log_file, const std::string& link,
                                        const WgetLimits& limits) {
  std::vector<std::string> args = {"--spider", "--output-file=" + log_file, "--server-response", "--max-redirect=0"};
  for (std::string& a : LimitArgs(limits)) args.push_back(std::move(a));
  args.insert(args.end(), {"--", link});
  return args;
}

namespace {

// The length of "scheme:" at the start of text; 0 when it starts with none.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i + 1;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

namespace {

// Percent-encodes the bytes an address may not hold raw; control bytes stay
// for the refusal to see, as does "%" (the server may have encoded already).
std::string EncodeRawBytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool HoldsControlByte(std::string_view text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string UnescapeShownHeader(std::string_view shown) {
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\' || i + 1 == shown.size()) {
      out += shown[i];
      continue;
    }
    const char e = shown[++i];
    if (e >= '0' && e <= '7') {
      int value = 0;
      size_t n = 0;
      for (; n < 3 && i < shown.size() && shown[i] >= '0' && shown[i] <= '7'; ++n, ++i) value = value * 8 + (shown[i] - '0');
      --i;
      out += static_cast<char>(value & 0xff);
      continue;
    }
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: out += e; break;  // "\\" and any other escaped character stand for themselves
    }
  }
  return out;
}

std::string ResolveLocation(const std::string& url, const std::string& raw_location) {
  const std::string location = EncodeRawBytes(raw_location);
  if (SchemeLength(location) > 0) return location;
  const size_t scheme = SchemeLength(url);
  if (scheme == 0 || url.compare(scheme, 2, "//") != 0) return "";
  if (location.rfind("//", 0) == 0) return url.substr(0, scheme) + location;
  const size_t path_at = std::min(url.find_first_of("/?#", scheme + 2), url.size());
  const std::string origin = url.substr(0, path_at);
  std::string path = url.substr(path_at, url.find_first_of("?#", path_at) - path_at);
  if (path.empty()) path = "/";
  if (location.empty() || location[0] == '#') return origin + path;
  if (location[0] == '/') return origin + location;
  if (location[0] == '?') return origin + path + location;
  // Beside the last "/" of the path.
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::string RedirectRefusal(const std::string& from, const std::string& to) {
  if (HoldsControlByte(to))
    return "the address " + from + " redirects to " + to + ", which holds control characters and is not followed";
  if (to.empty() || !IsDownloadableLink(to)) return "the address " + from + " redirects to " + to + ", which is no web address";
  if (StartsWithNoCase(from, "https://") && !StartsWithNoCase(to, "https://"))
    return "the secure address " + from + " redirects to the plain address " + to + ", which is not followed";
  return "";
}

namespace {

// Where the user information of an address lies: from after "scheme://" to
// its last "@" before the path; npos when it has none.
std::pair<size_t, size_t> UserInfoSpan(std::string_view url) {
  const size_t scheme = SchemeLength(url);
  if (scheme == 0 || url.substr(scheme, 2) != "//") return {std::string_view::npos, 0};
  const size_t start = scheme + 2;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  return {start, at};
}

}  // namespace

bool CarriesUserInfo(std::string_view url) { return UserInfoSpan(url).first != std::string_view::npos; }

std::string WithoutUserInfo(const std::string& url) {
  const auto [start, length] = UserInfoSpan(url);
  if (start == std::string::npos) return url;
  return url.substr(0, start) + "***" + url.substr(start + length);
}

RedirectStep FollowRedirect(const std::string& link, const std::string& url, const std::string& location,
                            int followed) {
  RedirectStep step;
  step.next = ResolveLocation(url, location);
  // The user information an address inherits from url (a relative Location)
  // is the item's own; any other came from the server.
  const auto [at, length] = UserInfoSpan(step.next);
  const auto [from_at, from_length] = UserInfoSpan(url);
  const bool inherited = at != std::string::npos && from_at != std::string::npos &&
                         step.next.compare(at, length, url, from_at, from_length) == 0;
  if (at != std::string::npos && !inherited) {
    step.refused = "the address " + WithoutUserInfo(url) + " redirects to " + WithoutUserInfo(step.next) +
                   ", which names a user and password, and is not followed";
    step.next.clear();
    return step;
  }
  step.refused = RedirectRefusal(url, step.next);
  if (step.refused.empty() && followed >= kMaxRedirects)
    step.refused = "more than " + std::to_string(kMaxRedirects) + " redirects from " + link;
  return step;
}

int64_t ServerAnswer::Total() const {
  if (status == 200) return content_length;
  if (status == 206 || status == 416) return range_total;
  return -1;
}

WgetProgram ChooseWget(bool use_system) {
  if (use_system) return {"wget", ""};
  return {"./wget", ProgramPath("tools/wget")};
}

WgetProxyFile::WgetProxyFile() = default;
WgetProxyFile::~WgetProxyFile() = default;  // the folder goes with what it holds

bool WgetProxyFile::Create(const std::string& user, const std::string& password) {
  // The file lies in a folder of the program's own in the system's temporary
  // folder, so no other account can read it, put another in its place or
  // turn its name into a link; wget gets it through the folder held.
  std::string why;
  std::unique_ptr<JobFolder> folder = JobFolder::Make(&why);
  if (!folder) {
    TryWriteLog("Proxy file not made: %s", {why});
    return false;
  }
  const int fd = folder->Folder().CreateNew("wgetrc", 0600);
  if (fd < 0) return false;
  // wgetrc values run to the line end; a line break in a value would start a
  // new command, so it ends the value.
  auto clean = [](const std::string& v) { return v.substr(0, v.find_first_of("\r\n")); };
  std::string text = "use_proxy = on\nproxy_user = " + clean(user) + "\nproxy_password = " + clean(password) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  WipeString(text);
  ::close(fd);
  if (!ok) return false;
  path_ = folder->Folder().ToolPath("wgetrc");
  folder_ = std::move(folder);
  return true;
}

std::vector<std::string> WgetEnvironment(const std::string& wgetrc) {
  std::vector<std::string> env = {"LC_ALL=C", "LANG=C", "LANGUAGE=C"};
  if (!wgetrc.empty()) env.push_back("WGETRC=" + wgetrc);
  return env;
}

bool PrepareProxyFile(WgetProxyFile& file) {
  if (!ReadSettingBool("Download", "proxy", false)) return false;
  std::string user = ReadSettingString("Download", "proxy_user");
  if (user.empty()) return false;
  std::string pass = ReadSettingString("Download", "proxy_pass");
  bool ok = file.Create(user, pass);
  WipeString(pass);
  if (!ok) TryWriteLog("Proxy settings could not be handed to wget");
  return ok;
}

GroupProcess::~GroupProcess() {
  if (started_ && !reaped_) Stop(std::chrono::milliseconds(1000));
}

void GroupProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir, const std::vector<std::string>& env) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.workdir = workdir;
  opts.env = env;
  opts.out = Stream::Capture;
  opts.err = Stream::ToStdout;
  // setsid execs the program in place (the child of the spawn leads no group),
  // so the pid stays the program's and it leads a new process group.
  proc_ = Process::Start("setsid", all, opts);
  started_ = true;
  reaped_ = false;
}

void GroupProcess::Stop(std::chrono::milliseconds grace) {
  if (!started_ || reaped_) return;
  const pid_t pid = proc_.Pid();
  // The process itself as well as its group: until setsid has made the group
  // (a stop right after the start, on a busy machine) the group does not
  // exist yet, and a signal to it alone would reach nobody.
  auto signal = [pid](int sig) {
    if (pid <= 0) return;
    ::kill(-pid, sig);
    ::kill(pid, sig);
  };
  signal(SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    auto chunk = proc_.ReadChunk(std::chrono::milliseconds(50));
    if (!chunk && !proc_.Running()) break;
  }
  if (proc_.Running()) signal(SIGKILL);
  // Anything else of the group (there should be nothing) goes too.
  if (pid > 0) ::kill(-pid, SIGKILL);
  Wait();
}

int GroupProcess::Wait() {
  if (!started_) return -1;
  if (!reaped_) {
    status_ = proc_.Wait();
    reaped_ = true;
  }
  return status_;
}

std::string SecondsToHms(int32_t s) {
  int32_t hours = s / 3600;
  int32_t minutes = s / 60 - hours * 60;
  int32_t seconds = s % 60;
  auto two = [](int32_t v) { return (v < 10 && v >= 0 ? "0" : "") + std::to_string(v); };
  return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds);
}

std::optional<int32_t> SecondsLeft(int64_t remaining, int64_t speed) {
  if (speed <= 0) return std::nullopt;
  if (remaining <= 0) return 0;
  // Rounded integer division; both are at most INT64_MAX, so nothing overflows.
  const int64_t whole = remaining / speed;
  const int64_t rest = remaining % speed;
  int64_t seconds = whole + (rest >= speed - rest ? 1 : 0);
  return static_cast<int32_t>(std::min<int64_t>(seconds, INT32_MAX));
}

std::optional<int64_t> WgetProgress::LengthLine(std::string_view line) {
  std::vector<std::string> words = Words(line);
  if (words.empty()) return std::nullopt;
  const std::string& first = words[0];
  std::string keyword;
  for (std::string_view k : {"Length", "Lunghezza"})
    if (first.compare(0, k.size(), k) == 0) keyword = std::string(k);
  if (keyword.empty()) return std::nullopt;
  std::string number;
  if (first.size() == keyword.size() + 1) {
    if (words.size() > 1) number = words[1];
  } else {
    size_t colon = first.find(':');
    if (colon != std::string::npos) number = first.substr(colon + 1);
  }
  std::string digits;
  for (char c : number)
    if (c != '.' && c != ',') digits += c;
  return static_cast<int64_t>(ReadDecimal(digits, 0, INT64_MAX).value_or(0));
}

int64_t WgetProgress::SpeedBytes(std::string_view word) {
  if (word.empty()) return -1;
  const char unit = word.back();
  std::string_view number = word.substr(0, word.size() - 1);
  size_t sep = number.find_first_of(".,");
  const std::optional<uint64_t> read = ReadDecimal(number.substr(0, sep), 0, INT32_MAX);
  if (!read) return -1;
  int64_t value = static_cast<int64_t>(*read);
  if (sep != std::string_view::npos && sep + 1 < number.size()) {
    char d = number[sep + 1];
    if (d >= '5' && d <= '9') value += 1;
  }
  if (unit == 'K') value *= 1024;
  else if (unit == 'M') value *= 1048576;
  else if (unit == 'G') value *= 1073741824LL;
  return value;
}

namespace {

// The total of a Content-Range value ("bytes 400-999/1000", "bytes */1000");
// -1 when it names none ("bytes 0-9/*") or is no such value.
int64_t RangeTotal(std::string_view value) {
  const size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return -1;
  std::string_view total = value.substr(slash + 1);
  while (!total.empty() && total.back() == ' ') total.remove_suffix(1);
  const std::optional<uint64_t> n = ReadDecimal(total, 0, INT64_MAX);
  return n ? static_cast<int64_t>(*n) : -1;
}

// The first byte of a Content-Range value ("bytes 400-999/1000": 400); -1
// when it names none ("bytes */1000") or is no such value.
int64_t RangeFirst(std::string_view value) {
  if (value.rfind("bytes ", 0) != 0) return -1;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return -1;
  const std::optional<uint64_t> n = ReadDecimal(value.substr(0, dash), 0, INT64_MAX);
  return n ? static_cast<int64_t>(*n) : -1;
}

// The last byte of a Content-Range ("bytes 400-999/1000": 999); -1 none.
int64_t RangeLast(std::string_view value) {
  if (value.rfind("bytes ", 0) != 0) return -1;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return -1;
  const std::optional<uint64_t> n = ReadDecimal(value.substr(dash + 1, slash - dash - 1), 0, INT64_MAX);
  return n ? static_cast<int64_t>(*n) : -1;
}

// The cause of a try that wget ended without naming one: it did not take
// the server's answer. A Content-Range that does not start where the file
// stands (or a 206 naming none) is one such answer; a 504 is another.
std::string UntakenAnswer(const ServerAnswer& a) {
  const std::string shown = "\"" + a.status_line + "\"";
  if (!a.content_range.empty())
    return "the server's answer " + shown + " (Content-Range: " + a.content_range +
           ") does not continue the file where it stands";
  if (a.status == 206) return "the server's answer " + shown + " names no range of the file";
  return "the server answered " + shown;
}

}  // namespace

void WgetProgress::NoteReason(std::string_view line) {
  // Each try of wget begins with its address line ("--<date>--  (try: 2)
  // <url>"): its cause is its own.
  if (line.size() > 2 && line.compare(0, 2, "--") == 0 && std::isdigit(static_cast<unsigned char>(line[2]))) {
    try_cause_ = false;
    try_answered_ = false;
    return;
  }
  // wget's error lines in the C locale; the URL and file-name lines it
  // prints ("--<date>--  <url>", "Saving to: ...") are never taken.
  static constexpr std::string_view kMarks[] = {"ERROR",      "failed: ",      "Read error",
                                                "Giving up.", "No data received", "Connection closed at byte",
                                                "Unable to",  "unable to",     "Cannot write to",
                                                "cannot "};
  if (line.rfind("--", 0) == 0 || line.rfind("Saving to:", 0) == 0 || line.rfind("Length:", 0) == 0 ||
      line.find("' saved [") != std::string_view::npos)
    return;
  // A try that ends in a bare "Retrying." or "Giving up." right after an
  // answer: wget did not take the answer, and says no more.
  const std::string bare = Trim(line);
  if ((bare == "Retrying." || bare == "Giving up.") && !try_cause_ && try_answered_) {
    reason_ = UntakenAnswer(answer_);
    reason_only_giving_up_ = false;
    try_cause_ = true;
    if (bare == "Retrying.") return;
  }
  bool marked = false;
  for (std::string_view m : kMarks) marked = marked || line.find(m) != std::string_view::npos;
  if (!marked) return;
  // "2026-12-16 16:10:21 (3.98 MB/s) - Read error ...": the time stamp and
  // the speed go.
  std::string_view text = line;
  if (text.size() > 20 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[19] == ' ')
    text.remove_prefix(20);
  if (!text.empty() && text.front() == '(') {
    const size_t dash = text.find(") - ");
    if (dash != std::string_view::npos) text.remove_prefix(dash + 4);
  }
  const std::string found = Trim(text);
  // A bare "Giving up." after wget's retries keeps the error that made them.
  const bool giving_up = found == "Giving up.";
  if (giving_up && !reason_.empty() && !reason_only_giving_up_) {
    if (reason_.find("Giving up.") == std::string::npos)
      reason_ += reason_.back() == '.' ? " Giving up." : ". Giving up.";
    return;
  }
  reason_ = found;
  reason_only_giving_up_ = giving_up;
  try_cause_ = try_cause_ || !giving_up;
}

void WgetProgress::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The server's answers (--server-response, wget in the C locale): a status
  // line "  HTTP/1.1 206 Partial Content", then one line per header, each
  // indented by two blanks. They are never progress or length lines.
  const bool indented = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
  // An answer begins where wget begins one, after a line of its own: a
  // status line among an answer's headers is one more header of it.
  if (indented && !in_headers_ && line.compare(2, 5, "HTTP/") == 0) {
    answer_ = ServerAnswer{};
    answer_.status_line = Trim(line);
    in_headers_ = true;
    try_answered_ = true;
    std::vector<std::string> w = Words(line);
    if (w.size() >= 2)
      if (auto n = ReadDecimal(w[1], 100, 599)) answer_.status = static_cast<int>(*n);
    return;
  }
  if (in_headers_) {
    if (!indented && (answer_.status == 200 || answer_.status == 206)) {
      // The answer's headers ended: it carries a body into the file.
      if (bodies_++ == 0) first_body_ = answer_;
      body_answers_.push_back(answer_);
      if (encoded_.empty()) encoded_ = answer_.encoding;
    }
    if (indented) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;  // no header wget reads
      const std::string name = LowerAscii(line.substr(2, colon - 2));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        const std::optional<uint64_t> n = ReadDecimal(value, 0, INT64_MAX);
        answer_.content_length = n ? static_cast<int64_t>(*n) : -1;
      } else if (name == "content-range") {
        answer_.range_total = RangeTotal(value);
        answer_.range_first = RangeFirst(value);
        answer_.range_last = RangeLast(value);
        answer_.content_range = Trim(value);
      } else if (name == "location") {
        // wget shows the value escaped: the server's own bytes are followed.
        answer_.location = UnescapeShownHeader(value);
      } else if (name == "transfer-encoding") {
        const std::string form = LowerAscii(Trim(value));
        answer_.chunked = form == "chunked";
        if (form != "chunked" && form != "identity" && answer_.encoding.empty())
          answer_.encoding = "Transfer-Encoding: " + Trim(value);
      } else if (name == "content-type") {
        answer_.content_type = LowerAscii(Trim(value.substr(0, value.find(';'))));
      } else if (name == "etag") {
        answer_.etag = UnescapeShownHeader(Trim(value));
      } else if (name == "last-modified") {
        answer_.last_modified = UnescapeShownHeader(Trim(value));
      } else if (name == "content-encoding") {
        const std::string form = LowerAscii(Trim(value));
        if (!form.empty() && form != "identity" && answer_.encoding.empty())
          answer_.encoding = "Content-Encoding: " + Trim(value);
      }
      return;
    }
    in_headers_ = false;
  }
  if (!indented) NoteReason(line);
  if (!TotalKnown()) {
    if (auto total = LengthLine(line)) {
      total_ = *total;
      size_text_ = FormatByteSize(static_cast<double>(total_));
    }
    return;
  }
  std::vector<std::string> w = Words(line);
  if (w.size() != 9) return;
  std::string percent;
  for (char c : w[6])
    if (c != '%') percent += c;
  percent_text_ = percent;
  speed_text_ = w[7] + "B/s";
  const std::optional<uint64_t> pct = ReadDecimal(percent, 0, 100);
  if (!pct) return;
  // The part not yet here, rounded, computed apart so that no product overflows.
  const int64_t left_pct = 100 - static_cast<int64_t>(*pct);
  const int64_t remaining = total_ / 100 * left_pct + (total_ % 100 * left_pct + 50) / 100;
  if (auto seconds = SecondsLeft(remaining, SpeedBytes(w[7]))) {
    time_text_ = SecondsToHms(*seconds);
  } else {
    time_text_.clear();  // no speed: the time left is unknown
  }
}

void WgetProgress::Feed(std::string_view chunk) {
  buffer_.append(chunk);
  size_t start = 0;
  for (;;) {
    size_t nl = buffer_.find('\n', start);
    if (nl == std::string::npos) break;
    Line(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
  }
  buffer_.erase(0, start);
}

}  // namespace velno
