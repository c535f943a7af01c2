// Running wget for downloads and link checks: which links may start, the file
// name a link gives, the argument lists (never a shell line), the environment
// (C locale, the proxy credentials in a private wgetrc), a wget in its own
// process group that a stop ends as a whole, and the reading of wget's
// progress output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"

namespace velno {

class JobFolder;

// True for links that wget may be started on: http://, https:// and ftp://
// (scheme in any letter case) followed by something.
bool IsDownloadableLink(std::string_view link);

// The file name a download link gives: the text after its last "/", without
// a "?query" or "#fragment". "" when that is empty, "." or "..".
std::string LinkFileName(const std::string& link);

// The name of a link check's wget log: the item's name keeping only letters,
// digits, "_", "+" and "-", followed by ".txt" ("_.txt" for a name that keeps
// nothing).
std::string SpiderLogName(const std::string& item_name);

// How long wget waits for a server that stops answering, and how often it
// tries. wget's own defaults (a 900 s read timeout, 20 tries) would hold a
// slot for hours; with these a stalled download ends as failed, its .temp
// file kept for resuming.
struct WgetLimits {
  int connect_timeout_s = 30;
  int read_timeout_s = 60;
  int tries = 3;
  int wait_retry_s = 5;  // the longest pause between two tries
  // Certificates (PEM) that prove https servers; "": the system's.
  std::string ca_file;
};

// wget's arguments for a download of link into target (continued when the
// target exists) and for a link check that writes its log to log_file. The
// link comes after "--", so a link can never be read as an option.
// A download shows the server's answers (their status and length headers
// decide whether the file is whole) and follows no redirect by itself: the
// caller follows each one after checking where it leads. A link check's log
// shows the server's answers too, and it follows no redirect either.
// headers: request headers sent with every request of the download
// ("If-Range: \"abc\""); one holding a byte that is no printable ASCII is
// never sent.
std::vector<std::string> WgetDownloadArgs(const std::string& target, const std::string& link,
                                          const WgetLimits& limits = {},
                                          const std::vector<std::string>& headers = {});
std::vector<std::string> WgetSpiderArgs(const std::string& log_file, const std::string& link,
                                        const WgetLimits& limits = {});

// Which wget runs: the system's ("wget" looked up on PATH) or the program's
// own copy <program folder>/tools/wget/wget, started in its own folder.
struct WgetProgram {
  std::string program;
  std::string workdir;
};
WgetProgram ChooseWget(bool use_system);

// The proxy user and password for one wget run, in a private wgetrc (mode
// 0600 in a folder of the program's own in the temporary folder, removed with
// it by the destructor) that wget reads
// through WGETRC. The proxy host comes from the environment (http_proxy ...).
// The credentials never reach an argument list or a log.
class WgetProxyFile {
 public:
  WgetProxyFile();
  WgetProxyFile(const WgetProxyFile&) = delete;
  WgetProxyFile& operator=(const WgetProxyFile&) = delete;
  ~WgetProxyFile();
  // Writes the file; false when it could not be written (no file then).
  bool Create(const std::string& user, const std::string& password);
  const std::string& Path() const { return path_; }

 private:
  std::unique_ptr<JobFolder> folder_;
  std::string path_;
};

// The environment of every wget: the C locale (its messages and numbers in
// one known form) and, when given, WGETRC naming the proxy file.
std::vector<std::string> WgetEnvironment(const std::string& wgetrc = {});

// Reads [Download] proxy, proxy_user and proxy_pass; with the proxy on and a
// user given, fills `file` and returns true.
bool PrepareProxyFile(WgetProxyFile& file);

// A wget (or any program) started through setsid, so that it leads its own
// process group: Stop() ends the group and waits for it, so nothing the
// program started outlives a stop. Standard error goes into standard output.
class GroupProcess {
 public:
  GroupProcess() = default;
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;
  ~GroupProcess();  // stops the group when it still runs

  // Throws ProcessError when it cannot start.
  void Start(const std::string& program, const std::vector<std::string>& args, const std::string& workdir,
             const std::vector<std::string>& env);
  bool Started() const { return started_; }
  pid_t Pid() const { return proc_.Pid(); }
  // As Process::ReadChunk: a chunk, "" when none came within wait, nullopt at the end.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds wait) { return proc_.ReadChunk(wait); }
  bool Running() { return proc_.Running(); }
  // Sends SIGTERM to the group, and SIGKILL after grace; then reaps the leader.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the end; the exit status (-1 for a signal).
  int Wait();

 private:
  Process proc_;
  bool started_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

// Redirects a download follows at most (wget's own default).
inline constexpr int kMaxRedirects = 20;

// The address a redirect's Location (the bytes the server sent, as
// ServerAnswer::location holds them) leads to from url: an absolute address
// as it is, else resolved against url ("//host/x", "/x", "x"). Bytes an
// address may not hold raw (above 127, the blank, '"', '<', '>', '\\', '^',
// '`', '{', '|', '}') are percent-encoded; control bytes are kept, for
// RedirectRefusal to refuse. "" when url has no scheme and host.
std::string ResolveLocation(const std::string& url, const std::string& location);

// Why a download of from must not follow a redirect to to; "" when it may.
// What came over https never goes on over anything else, every address
// must be one wget may be started on, and none may hold a control byte.
// The download and the link check both follow a redirect only through
// ResolveLocation and then this.
std::string RedirectRefusal(const std::string& from, const std::string& to);

// The text wget showed for a header value (--server-response, C locale):
// wget writes a backslash as two, other bytes that are not printable ASCII
// as octal escapes ("\303") or C escapes ("\t", "\n"). This gives back
// the bytes the server sent.
std::string UnescapeShownHeader(std::string_view shown);

// Whether the address names a user (and perhaps a password) before its host
// ("http://user:secret@host/x").
bool CarriesUserInfo(std::string_view url);

// The address with its user and password, if any, shown as "***".
std::string WithoutUserInfo(const std::string& url);

// One redirect, by the one rule that downloads and link checks share: a
// transfer that began at link and has followed `followed` redirects got, for
// url, an answer whose Location is location. next is where it goes on;
// refused says why it does not ("" when it may: at most kMaxRedirects, and
// as RedirectRefusal allows). A Location naming a user and password of its
// own (not those url has) is never followed: a password the server hands out
// is never logged, shown or stored, so neither next nor refused holds it
// (next is "" then).
struct RedirectStep {
  std::string next;
  std::string refused;
};
RedirectStep FollowRedirect(const std::string& link, const std::string& url, const std::string& location,
                            int followed);

// The last answer of a server as wget showed it (--server-response): its
// status and the headers that tell the length.
struct ServerAnswer {
  int status = 0;               // 0: no answer seen
  int64_t content_length = -1;  // Content-Length; -1 none
  int64_t range_total = -1;     // the total of Content-Range ("bytes 0-9/10", "bytes */10"); -1 none or "*"
  int64_t range_first = -1;     // the first byte of Content-Range ("bytes 400-999/1000": 400); -1 none
  int64_t range_last = -1;      // its last byte ("bytes 400-999/1000": 999); -1 none
  std::string location;         // Location, the bytes the server sent
  // Transfer-Encoding is "chunked" (as wget reads it: that word alone, in any
  // letter case). The end of such a body is marked in it, but wget shows
  // nothing of that mark: a proper last chunk, a chunk-size line that is no
  // number, and a connection closed inside a chunk all end as "saved".
  bool chunked = false;
  // The first header saying the body is in a form nobody asked for ("" when
  // none): a Content-Encoding other than identity (wget asks for identity
  // alone and keeps what came as it came), or a Transfer-Encoding other than
  // chunked or identity (wget writes such a body raw). Kept as
  // "Content-Encoding: gzip", the value as wget showed it.
  std::string encoding;
  // The media type of Content-Type, in small letters and without its
  // parameters ("text/html" of "Text/HTML; charset=utf-8"); "" none.
  std::string content_type;
  std::string status_line;      // the status line as wget showed it ("HTTP/1.1 206 Partial Content")
  std::string content_range;    // the Content-Range value as wget showed it ("" none)
  // The validators of the file the answer speaks of: ETag and Last-Modified,
  // the bytes the server sent ("" none).
  std::string etag;
  std::string last_modified;
  bool Redirect() const {
    return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && !location.empty();
  }
  // The length the file has when this answer delivered it whole: the
  // Content-Length of a 200, the total of a 206's or a 416's Content-Range;
  // -1 when the answer names none.
  int64_t Total() const;
};

// "h:mm:ss" (hours not padded): 3725 gives "1:02:05", 59 gives "0:00:59".
std::string SecondsToHms(int32_t seconds);

// The time left of remaining bytes at speed bytes a second, for SecondsToHms:
// rounded, at most INT32_MAX seconds, never below 0; nullopt when the speed is
// not above 0.
std::optional<int32_t> SecondsLeft(int64_t remaining, int64_t speed);

// What wget's output says so far. Feed it every chunk of output in order.
// Lines end with a line feed; a carriage return before it is dropped.
class WgetProgress {
 public:
  // Handles the complete lines of the chunk; the rest waits for the next one.
  void Feed(std::string_view chunk);
  // Handles one line (without its line end).
  void Line(std::string_view line);

  bool TotalKnown() const { return total_ >= 0; }
  int64_t Total() const { return total_; }  // -1 unknown, 0 not announced
  const std::string& SizeText() const { return size_text_; }
  const std::string& PercentText() const { return percent_text_; }
  const std::string& SpeedText() const { return speed_text_; }
  const std::string& TimeText() const { return time_text_; }
  // The last answer wget showed (its "  HTTP/1.1 206 Partial Content" line
  // and the header lines under it).
  const ServerAnswer& Answer() const { return answer_; }
  // The answers of this wget run that carried a body into the file (200s
  // and 206s; wget's own retries each make one), and the first of them.
  int Bodies() const { return bodies_; }
  const ServerAnswer& FirstBody() const { return first_body_; }
  // Every one of those answers, in order (the first is FirstBody()).
  const std::vector<ServerAnswer>& BodyAnswers() const { return body_answers_; }
  // The encoding nobody asked for (ServerAnswer::encoding) of the first
  // answer of this run that carried a body in one; "" none.
  const std::string& Encoded() const { return encoded_; }
  // wget's own words on why it failed: its last error line ("ERROR 404: Not
  // Found.", "Connecting to h:1... failed: Connection refused.", "Read error
  // at byte 5/9 (Connection timed out). Giving up.") without the time stamp
  // and speed before it; "" when it wrote none. A try that ends in a bare
  // "Retrying." or "Giving up." after an answer wget did not take (a range
  // that does not continue the file, a 504) is given its cause from that
  // answer, as wget names none.
  const std::string& Reason() const { return reason_; }
  // Bytes a second read from a speed word such as "1,02M" or "97.6K"; -1 when it is no number.
  static int64_t SpeedBytes(std::string_view word);
  // The total of a length line ("Length: 3932160 (3.8M) [...]"); nullopt when
  // the line is none. A length line without a number gives 0.
  static std::optional<int64_t> LengthLine(std::string_view line);

 private:
  std::string buffer_;
  int64_t total_ = -1;
  ServerAnswer answer_;
  ServerAnswer first_body_;
  std::vector<ServerAnswer> body_answers_;
  int bodies_ = 0;
  bool in_headers_ = false;  // between an answer's status line and its end
  void NoteReason(std::string_view line);
  std::string reason_;
  bool reason_only_giving_up_ = false;  // reason_ is a bare "Giving up."
  bool try_cause_ = false;     // the current try of wget has written its cause
  bool try_answered_ = false;  // the current try has shown a server's answer
  std::string encoded_;
  std::string size_text_, percent_text_, speed_text_, time_text_;
};

}  // namespace velno
