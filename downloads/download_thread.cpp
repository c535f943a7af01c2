#include "downloads/download_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/archive7z.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/shown_path.h"
#include "downloads/wget.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

std::string Extension(const std::string& file) {
  size_t dot = file.rfind('.');
  return dot == std::string::npos ? "" : file.substr(dot);
}

// Regular files below folder (links are not followed), in listing order,
// each folder's files before its sub-folders.
void ListRegularFiles(const std::string& folder, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::string> subs;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string path = e.path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) out.push_back(path);
    else if (S_ISDIR(st.st_mode)) subs.push_back(path);
  }
  for (const std::string& s : subs) ListRegularFiles(s, out);
}

// A server that names gzip as the encoding of a file whose name is that of
// a gzip archive describes the file as it is (some servers do so for every
// ".gz"): those bytes are the very file asked for.
bool EncodingIsTheFilesOwn(const std::string& encoded, const std::string& file) {
  const std::string form = LowerAscii(encoded);
  const std::string ext = LowerAscii(Extension(file));
  return (form == "content-encoding: gzip" || form == "content-encoding: x-gzip") && (ext == ".gz" || ext == ".tgz");
}

// Bytes before a partial file's end that a resume asks for again, where no
// ETag names the file's bytes: those that come again must be the same.
constexpr int64_t kOverlapBytes = 4096;

// What an answer that begins a file says of it.
PartialSource SourceOfAnswer(const ServerAnswer& a) {
  PartialSource src;
  src.known = true;
  src.total = a.Total();
  src.etag = KeptValidator(a.etag);
  src.modified = KeptValidator(a.last_modified);
  return src;
}

// The first bytes of a body that begins as an HTML document (after blanks
// and a byte order mark): "<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY",
// "<SCRIPT", ... or "<!--", in any letter case, the tag's name ended by a
// blank or ">", as browsers tell a web page by its bytes.
bool BeginsAsWebPage(std::string_view head) {
  if (head.rfind("\xEF\xBB\xBF", 0) == 0) head.remove_prefix(3);
  while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\n' || head[0] == '\r' || head[0] == '\f'))
    head.remove_prefix(1);
  const std::string lower = LowerAscii(head.substr(0, 32));
  if (lower.rfind("<!--", 0) == 0) return true;
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<iframe", "<h1", "<div", "<font",
                          "<table", "<a", "<style", "<title", "<b", "<br", "<p", "<meta", "<link"}) {
    const size_t n = std::strlen(tag);
    if (lower.size() > n && lower.compare(0, n, tag) == 0 && (lower[n] == ' ' || lower[n] == '>')) return true;
  }
  return false;
}

// True when the bytes hold none that a text never does (NUL and the other
// control bytes but blanks and line ends), as a page of text does not.
bool AllText(std::string_view head) {
  for (unsigned char c : head)
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) return false;
  return true;
}

// A name that becomes a file of the folder, a row of the lists and a line
// of the older-images list is printable as it stands: no control byte, no C1
// control (NEL, CSI, ...), no line or paragraph separator.
bool PrintableName(const std::string& name) { return EscapeControls(name) == name; }

}  // namespace

void DownloadRun::NewBatch(int32_t n) {
  generation.fetch_add(1);
  passed = 0;
  turn = 0;
  batch = n;
  stagger = n > 0;
}

void DownloadRun::PassTurn(int32_t slot, uint32_t gen) {
  if (gen != generation.load() || slot < 0 || slot >= 32) return;
  passed.fetch_or(1u << slot);
  for (;;) {
    int32_t t = turn.load();
    if (t >= batch.load()) {
      stagger = false;
      return;
    }
    if (!(passed.load() & (1u << t))) return;
    turn.compare_exchange_weak(t, t + 1);
  }
}

std::string RenameToOld(const std::string& folder, const std::string& file) {
  HeldFolder held = HeldFolder::WalkToWrite(folder);
  if (held) {
    const std::string moved = RenameToOldIn(held, file);
    if (!moved.empty()) return folder + "/" + moved;
  }
  // Nothing was moved: the name the chain would give.
  std::string candidate = file + ".old";
  for (int n = 2; held && held.Exists(candidate); ++n) candidate = file + "(" + std::to_string(n) + ").old";
  return folder + "/" + candidate;
}

std::string RenameToOldIn(const HeldFolder& folder, const std::string& file) {
  TryWriteLog("Rename old file named %s/%s", {folder.Path(), file});
  struct stat st;
  if (!folder.Stat(file, &st)) return "";
  // The first free name of the chain; one taken meanwhile is passed over,
  // never replaced.
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = n == 1 ? file + ".old" : file + "(" + std::to_string(n) + ").old";
    if (folder.Exists(candidate)) continue;
    if (folder.Rename(file, candidate, true)) return candidate;
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

std::string NumberedFileName(const std::string& file, int n) {
  size_t dot = file.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = file.size();
  // "x.tar.gz": the number goes before ".tar", so that what unpacks from it
  // is still a ".tar".
  if (dot >= 5 && LowerAscii(file.substr(dot - 4, 4)) == ".tar") dot -= 4;
  return file.substr(0, dot) + "(" + std::to_string(n) + ")" + file.substr(dot);
}

bool AppendOlderFile(const std::string& path) {
  // The list holds one path a line: a path that would break its line (or
  // read differently once listed) is not written.
  if (path.empty() || !PrintableName(path)) {
    TryWriteLog("Older image %s is not listed: its name holds control characters", {path});
    return false;
  }
  AppendToProgramFile("CFG/older", path + "\n");
  return true;
}

bool IsArchiveName(const std::string& file) {
  const std::string ext = LowerAscii(Extension(file));
  for (const char* a : {".zip", ".rar", ".tar", ".gz", ".br2", ".bz2"})
    if (ext == a) return true;
  return false;
}

bool IsTestableArchiveName(const std::string& file) {
  return IsArchiveName(file) || LowerAscii(Extension(file)) == ".7z";
}

bool IsImageName(const std::string& file) {
  const std::string ext = LowerAscii(Extension(file));
  return ext == ".iso" || ext == ".img";
}

TDownload::TDownload(SoftwarePtr item, const Settings& settings, SlotFlag flag, std::shared_ptr<DownloadRun> run,
                     DownloadHost& host, EventLoop& loop)
    : item_(std::move(item)),
      settings_(settings),
      flag_(std::move(flag)),
      run_(std::move(run)),
      host_(host),
      loop_(loop) {
  name_ = item_->GetName();
  link_ = item_->GetLinkDownload();
  version_ = item_->GetVersion();
  generation_ = run_->generation.load();
  partial_ = settings_.partial;
  source_ = settings_.source;
  const std::string& chosen = settings_.file;
  const bool plain = !chosen.empty() && chosen != "." && chosen != ".." && chosen.find('/') == std::string::npos;
  file_ = plain ? chosen : LinkFileName(link_);
}

TDownload::~TDownload() { CloseTemp(); }

void TDownload::Start(WorkerRegistry& registry) {
  auto self = shared_from_this();
  registry.Start("TDownload", [self] { self->Execute(); });
}

std::string TDownload::SizeText() const {
  std::lock_guard<std::mutex> lock(text_mu_);
  return size_text_;
}

int64_t TDownload::BytesSoFar() const {
  return std::max<int64_t>(0, FileSize(settings_.folder + "/" + file_ + ".temp"));
}

void TDownload::Sync(const std::function<void()>& fn) { loop_.Sync(fn); }

void TDownload::Row() {
  std::string speed, percent, size, time;
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    speed = speed_text_;
    percent = percent_text_;
    size = size_text_;
    time = time_text_;
  }
  Sync([&] {
    if (*flag_) host_.UpdateDownloadRow(settings_.slot, name_, speed, percent, size, time);
  });
}

// File names come from links and archives: each report and panel line is
// one printable line.
void TDownload::Report(const LogLine& line) {
  Sync([&] { host_.AddReportLine(line); });
}

void TDownload::Panel(const std::string& text) {
  const std::string line = EscapeControls(text);
  Sync([&] { host_.SetPanelText(line, 1); });
}

void TDownload::Button(const std::string& name, bool enabled) {
  Sync([&] { host_.EnableDownloadButton(name, enabled); });
}

void TDownload::ListRemove() {
  Sync([&] { host_.RemoveListEntry(item_); });
}

void TDownload::Finished() {
  std::fputc('\a', stdout);
  std::fflush(stdout);
  run_->done.fetch_add(1);
}

void TDownload::Execute() {
  // Its tools get no path through a folder another account can change and,
  // where the kernel can, write only beneath what the download holds.
  const RootJobTools root_job_tools;
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended = true; }
  } end_mark{ended_};
  for (;;) {
    Outcome outcome = Outcome::Stopped;
    try {
      outcome = RunOnce();
    } catch (const std::exception& e) {
      TryWriteLog("Download of %s failed: %s", {name_, e.what()});
      outcome = Outcome::Ended;
    }
    if (outcome == Outcome::Restart) continue;
    run_->PassTurn(settings_.slot, generation_);
    if (outcome == Outcome::Stopped) return;
    break;
  }
  // The item has ended one way or the other: a stop during the end steps
  // finds it being finished and queues nothing again.
  int downloading = kDownloading;
  stage_.compare_exchange_strong(downloading, kFinishing);
  EndSteps();
}

TDownload::Outcome TDownload::RunOnce() {
  const WgetProgram wget = ChooseWget(settings_.use_system_wget);
  while (run_->MustWait(settings_.slot)) {
    if (!*flag_) return Outcome::Stopped;
    SleepMs(100);
  }
  if (!*flag_) return Outcome::Stopped;
  TryWriteLog("Configure download %d of %s from %s in %s",
              {settings_.slot, name_, link_, settings_.folder});
  Button("start", false);
  Button("stop", false);
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    time_text_.clear();
    percent_text_.clear();
    speed_text_.clear();
  }
  const LogLine start_text(GuardedWords("rsstartdownload", "%s", "Start download of %s... 26795"), {name_});
  const std::string& folder = settings_.folder;
  // A link with a control byte in it (a line feed, CR, ESC, ...) would name
  // a file of that name: it is refused with the reason, as a redirect there is.
  const bool printable = PrintableName(link_);
  if (!IsDownloadableLink(link_) || LinkFileName(link_).empty() || !PrintableName(file_) || !printable) {
    TryWriteLog("Download link refused: %s", {link_});
    LogLine text(GuardedWords("rserrordown", "%s", "Download of %s terminate with error"),
                 {file_.empty() ? link_ : file_});
    if (!printable) text += LogLine(": the link %s holds control characters and is not downloaded", {link_});
    ListRemove();
    Report(text);
    Panel(text.text());
    Finished();
    return Outcome::Ended;
  }
  // A missing image folder is made in its parent, walked by the link rule for
  // a folder written into.
  std::string bare = folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (const std::filesystem::path wanted(bare); wanted.has_parent_path() && wanted.has_filename())
    if (const HeldFolder above = HeldFolder::WalkToWrite(wanted.parent_path().string()))
      above.MakeFolder(wanted.filename().string(), 0755);
  const std::string target = folder + "/" + file_ + ".temp";
  // The .temp and its folder are held for this attempt and let go at its end.
  struct TempCloser {
    TDownload* self;
    ~TempCloser() {
      self->CloseTemp();
      self->dir_ = HeldFolder();
    }
  } temp_closer{this};
  std::string temp_why;
  bool have_temp = OpenTemp(temp_why);
  // A .temp longer than the length the link check found can never be
  // continued into the file: it starts over.
  const bool checked = settings_.checked_size > 1 && settings_.checked_link == link_;
  if (have_temp && checked && TempSize() > settings_.checked_size) {
    TryWriteLog("Stale partial file %s is longer than %s bytes: it is removed", {target, std::to_string(settings_.checked_size)});
    RemoveTemp();
    have_temp = OpenTemp(temp_why);
  }
  if (!have_temp) {
    TryWriteLog("Download of %s not begun: %s", {file_, temp_why});
    const LogLine text(GuardedWords("rserrordown", "%s", "Download of %s terminate with error"), {file_});
    ListRemove();
    Report(text + LogLine(": %s", {temp_why}));
    Panel(text.text());
    Finished();
    return Outcome::Ended;
  }
  // wget writes into the very file open here, by its name under /proc, which
  // only root can change; -c continues from that file's length.
  const std::string wget_target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(temp_fd_);
  Report(start_text);
  Report(LogLine("%s/%s", {folder, file_}));
  TryWriteLog("Start download of %s in %s... 26859", {name_, target});
  // What the .temp holds is gone on with only while the server's answers are
  // of the same file. Its validator goes with the range (If-Range: a server
  // whose file changed sends it whole); where no ETag names its very bytes
  // (none recorded, a weak one, only Last-Modified, or nothing known of the
  // file), the range begins a little before the .temp's end and the bytes
  // that come again must be those it holds before anything is gone on with.
  std::vector<std::string> headers;
  std::string overlap;       // the bytes the .temp held from overlap_at on
  int64_t overlap_at = -1;   // where it was cut back to (-1: not cut)
  int64_t verified = 0;      // bytes of overlap that came again and were compared
  const int64_t held = TempSize();
  if (held > 0) {
    const bool strong = !source_.etag.empty() && source_.etag.rfind("W/", 0) != 0;
    if (strong) headers.push_back("If-Range: " + source_.etag);
    else if (!source_.modified.empty()) headers.push_back("If-Range: " + source_.modified);
    if (!strong) {
      const int64_t back = std::min<int64_t>(held, kOverlapBytes);
      overlap.resize(static_cast<size_t>(back));
      const bool read = ::pread(temp_fd_, overlap.data(), overlap.size(), held - back) == back;
      if (!read || ::ftruncate(temp_fd_, held - back) != 0) {
        const std::string error = std::strerror(errno);
        TryWriteLog("Download of %s not begun: its partial file cannot be read or cut back: %s", {file_, error});
        const LogLine text(GuardedWords("rserrordown", "%s", "Download of %s terminate with error"), {file_});
        ListRemove();
        Report(text + LogLine(": the partial file %s cannot be read or cut back (%s)", {file_ + ".temp", error}));
        Panel(text.text());
        Finished();
        return Outcome::Ended;
      }
      if (back == held) {
        // Too short to compare anything before it: it is begun again.
        source_ = {};
        headers.clear();
        overlap.clear();
        TryWriteLog("Partial file %s holds only %s bytes: it is downloaded again from byte 0", {target, std::to_string(held)});
      } else {
        overlap_at = held - back;
        const std::string known = !source_.known ? "nothing is recorded of what the server said of it"
                                  : source_.modified.empty() ? "the server gave no ETag or Last-Modified for it"
                                                             : "the server gave no ETag for it, only Last-Modified";
        const LogLine note("Partial file %s is gone on with from byte %s: %s, so its last %s bytes are downloaded again "
                           "and compared before the rest is kept; a change at the server that left the file's length "
                           "and those bytes as they were would remain unseen",
                           {target, std::to_string(held), known, std::to_string(back)});
        TryWriteLog(note);
        Report(note);
      }
    }
  }

  WgetProxyFile proxy;
  PrepareProxyFile(proxy);
  // wget follows no redirect by itself: each one is checked here and then
  // followed by a new wget on its address, continuing the same .temp.
  std::string url = link_;
  std::string refused;  // why a redirect was not followed
  WgetProgress progress;
  int status = -1;
  int64_t start_size = 0;
  std::string start_error;  // why no wget ran
  std::string changed;      // why the server's answers are not of the file the .temp holds ("" while they are)
  // While the answers are 206s that send the span they name, or the one 200
  // of a server that ignored the range (wget skips what the .temp holds and
  // writes the rest at its place), the bytes that came again are compared
  // with those the .temp held; a 206 that sends other bytes than it names
  // never becomes the file (the completion ends it with its own reason).
  auto check = [&](const WgetProgress& p, size_t& seen) {
    if (changed.empty()) changed = SameFile(p, seen, start_size, !headers.empty());
    bool ranges = true;
    const std::vector<ServerAnswer>& bodies = p.BodyAnswers();
    for (const ServerAnswer& a : bodies)
      ranges = ranges && a.status == 206 &&
               (a.content_length < 0 || (a.range_first >= 0 && a.content_length == a.range_last - a.range_first + 1));
    const bool whole_again = bodies.size() == 1 && bodies[0].status == 200 && start_size > 0;
    if (changed.empty() && overlap_at >= 0 && (ranges || whole_again))
      changed = SameBytes(overlap_at, overlap, verified);
  };
  for (int hop = 0;; ++hop) {
    // Stopped while the events above waited for the window: no wget starts.
    if (!*flag_) {
      DropEmptyTemp();
      return Outcome::Stopped;
    }
    GroupProcess wget_process;
    progress = WgetProgress{};
    status = -1;
    // What the .temp holds before this wget: a 200 must find it empty.
    start_size = std::max<int64_t>(0, TempSize());
    size_t seen = 0;  // answers of this wget checked against the file
    try {
      wget_process.Start(wget.program, WgetDownloadArgs(wget_target, url, settings_.limits, headers), wget.workdir,
                         WgetEnvironment(proxy.Path()));
    } catch (const ProcessError& e) {
      TryWriteLog("wget could not start: %s", {e.what()});
      start_error = std::string("wget could not start: ") + e.what();
    }
    if (!wget_process.Started()) break;
    TryWriteLog("Download from %s run", {url});
    auto last_refresh = std::chrono::steady_clock::now();
    for (;;) {
      if (!*flag_) {
        TryWriteLog("Close process of %s", {link_});
        wget_process.Stop();
        break;
      }
      std::optional<std::string> chunk = wget_process.ReadChunk(std::chrono::milliseconds(100));
      if (!chunk) break;
      if (chunk->empty()) continue;
      progress.Feed(*chunk);
      check(progress, seen);
      if (!changed.empty()) {
        TryWriteLog("Download of %s: %s", {name_, changed});
        wget_process.Stop();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(text_mu_);
        size_text_ = progress.SizeText();
        percent_text_ = progress.PercentText();
        speed_text_ = progress.SpeedText();
        time_text_ = progress.TimeText();
      }
      const auto now = std::chrono::steady_clock::now();
      if (*flag_ && now - last_refresh > std::chrono::milliseconds(750)) {
        Row();
        last_refresh = now;
        run_->PassTurn(settings_.slot, generation_);
        Button("start", true);
        Button("stop", true);
        Button("stop" + std::to_string(settings_.slot + 1), true);
      }
    }
    status = wget_process.Wait();
    check(progress, seen);
    if (!changed.empty() || !*flag_ || status == 0 || !progress.Answer().Redirect()) break;
    const RedirectStep step = FollowRedirect(link_, url, progress.Answer().location, hop);
    const std::string& next = step.next;
    refused = step.refused;
    if (!refused.empty()) {
      TryWriteLog("Download of %s not continued: %s", {name_, refused});
      break;
    }
    TryWriteLog("Download of %s redirected to %s", {name_, next});
    url = next;
  }
  // Bytes the .temp was cut back by that did not come again (every one that
  // came was the same) go back, so that the file is as it was.
  if (changed.empty() && overlap_at >= 0) {
    const int64_t now = TempSize();
    if (now >= overlap_at && now < held && verified == now - overlap_at) {
      const size_t from = static_cast<size_t>(now - overlap_at);
      if (::pwrite(temp_fd_, overlap.data() + from, overlap.size() - from, now) !=
          static_cast<ssize_t>(overlap.size() - from))
        TryWriteLog("Partial file %s could not be given back its last bytes", {target});
    }
  }
  // What the .temp held before the last wget is the start of the file it
  // fetched: a strong ETag, the same as when the download began, names its
  // bytes, or every byte it held last and that came again was the same.
  const bool strong_source = !source_.etag.empty() && source_.etag.rfind("W/", 0) != 0;
  const bool same_before =
      changed.empty() && start_size > 0 &&
      (overlap_at >= 0 ? verified == static_cast<int64_t>(overlap.size()) && start_size == overlap_at
                       : strong_source && KeptValidator(progress.FirstBody().etag) == source_.etag);
  // From here on the download finishes by itself; a stop that came first
  // ends it with nothing recorded.
  int downloading = kDownloading;
  if (!*flag_ || !stage_.compare_exchange_strong(downloading, kFinishing)) {
    // Bytes of another file behind the older ones are never gone on with.
    if (!changed.empty()) {
      const LogLine text(GuardedWords("rsdownloadchanged", "%s %s",
                                      "%s: the file at this address changed since the download was paused (%s): it "
                                      "starts over"),
                         {file_, changed});
      TryWriteLog(text);
      Report(text);
      Panel(text.text());
      RemoveTemp();
    }
    DropEmptyTemp();
    return Outcome::Stopped;
  }
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    speed_text_ = "0";
    percent_text_ = "100";
    time_text_ = "0:00:00";
  }
  Row();
  TryWriteLog("Download of %s ended with result %s", {name_, std::to_string(status)});
  SleepMs(100);
  const Outcome outcome =
      !changed.empty()
          ? StartOver(changed)
          : Complete(status, Transfer{url, progress.Answer(), progress.Total(), start_size, progress.Bodies(),
                                      progress.FirstBody(), refused,
                                      start_error.empty() ? progress.Reason() : start_error, progress.Encoded(),
                                      same_before});
  // Only a download that begins again can be stopped again; one stopped while
  // it finished then ends at its next check of the flag.
  if (outcome == Outcome::Restart) {
    int finishing = kFinishing;
    stage_.compare_exchange_strong(finishing, kDownloading);
  }
  return outcome;
}

std::string TDownload::SameFile(const WgetProgress& progress, size_t& seen, int64_t start_size, bool if_range) {
  const std::vector<ServerAnswer>& answers = progress.BodyAnswers();
  for (; seen < answers.size(); ++seen) {
    const ServerAnswer& a = answers[seen];
    // The answer that begins the file says what it is; so does the first to
    // continue a file nothing is known of (its bytes are compared), as long
    // as it continues it where it stands.
    const bool begins = seen == 0 && start_size == 0 && (a.status == 200 || (a.status == 206 && a.range_first == 0));
    const bool first_known = !source_.known && seen == 0 && start_size > 0 &&
                             ((a.status == 206 && a.range_first == start_size) || a.status == 200);
    if (begins || first_known) {
      source_ = SourceOfAnswer(a);
      const PartialSource said = source_;
      Sync([&] { host_.PartialSourceKnown(item_, settings_.folder, file_, said); });
      continue;
    }
    if (!source_.known) continue;
    const int64_t total = a.Total();
    if (source_.total >= 0 && total >= 0 && total != source_.total)
      return "the server gives its length as " + std::to_string(total) + " bytes, " + std::to_string(source_.total) +
             " when the download began";
    if (!source_.etag.empty() && KeptValidator(a.etag) != source_.etag)
      return a.etag.empty() ? "the server no longer names its ETag " + source_.etag
                            : "its ETag is " + KeptValidator(a.etag) + ", " + source_.etag + " when the download began";
    if (!source_.modified.empty() && !a.last_modified.empty() && KeptValidator(a.last_modified) != source_.modified)
      return "it was last modified " + KeptValidator(a.last_modified) + ", " + source_.modified +
             " when the download began";
    // The whole file in answer to a range asked for only if it was unchanged,
    // and without the validator that range named: nothing tells it is the
    // same file. With the same validator, the server ignores ranges.
    if (if_range && a.status == 200 && source_.etag.empty() && a.last_modified.empty())
      return "the server sent the whole file in answer to a range asked for only if it was unchanged, and no longer "
             "names its Last-Modified " + source_.modified;
  }
  return "";
}

std::string TDownload::SameBytes(int64_t at, const std::string& before, int64_t& verified) const {
  const int64_t size = TempSize();
  const int64_t upto = std::min<int64_t>(size, at + static_cast<int64_t>(before.size()));
  if (upto - at <= verified) return "";
  std::string now(static_cast<size_t>(upto - at - verified), '\0');
  if (::pread(temp_fd_, now.data(), now.size(), at + verified) != static_cast<ssize_t>(now.size())) return "";
  if (now != before.substr(static_cast<size_t>(verified), now.size()))
    return "the bytes from " + std::to_string(at) + " on that came again differ from those the partial file held";
  verified = upto - at;
  return "";
}

TDownload::Outcome TDownload::BeginAgain(const std::string& why, const LogLine& error_text) {
  RemoveTemp();
  if (!started_over_) {
    started_over_ = true;
    const LogLine text(GuardedWords("rsdownloadstartsover", "%s %s", "%s: the download starts over from its first byte: %s"),
                       {file_, why});
    TryWriteLog(text);
    Report(text);
    Panel(text.text());
    return Outcome::Restart;
  }
  TryWriteLog("Download of %s ended: %s", {file_, why});
  const LogLine failed = error_text + LogLine(": %s", {why});
  ListRemove();
  Report(failed);
  Panel(failed.text());
  Finished();
  return Outcome::Ended;
}

TDownload::Outcome TDownload::StartOver(const std::string& change) {
  const LogLine text(GuardedWords("rsdownloadchanged", "%s %s",
                                  "%s: the file at this address changed since the download was paused (%s): it "
                                  "starts over"),
                     {file_, change});
  TryWriteLog(text);
  RemoveTemp();
  if (!started_over_) {
    started_over_ = true;
    Report(text);
    Panel(text.text());
    return Outcome::Restart;
  }
  // It changed again while it was downloaded anew.
  const LogLine failed = LogLine(GuardedWords("rserrordown", "%s", "Download of %s terminate with error"), {file_}) +
                         LogLine(": the file at this address changed during the download (%s)", {change});
  ListRemove();
  Report(failed);
  Panel(failed.text());
  Finished();
  return Outcome::Ended;
}

bool TDownload::ClaimStop() {
  int downloading = kDownloading;
  if (stage_.compare_exchange_strong(downloading, kStopped)) return true;
  return downloading == kStopped;
}

void TDownload::DropEmptyTemp() {
  const std::string temp = settings_.folder + "/" + file_ + ".temp";
  if (made_temp_ && TempSize() == 0) {
    TryWriteLog("Empty partial file %s is removed", {temp});
    RemoveTemp();
  }
}

bool TDownload::OpenTemp(std::string& why) {
  CloseTemp();
  std::string walk_why;
  dir_ = HeldFolder::WalkToWrite(settings_.folder, &walk_why);
  if (!dir_) {
    why = "the folder " + settings_.folder + " cannot be reached: " + walk_why;
    return false;
  }
  const std::string name = file_ + ".temp";
  const uid_t me = ::geteuid();
  const bool private_folder = dir_.OnlyOwnerCanChange();
  // The file gone on with is the very one this item's download wrote: a
  // plain file of the program's own with no other name, of the identity
  // recorded for the item. A .temp no record names (an older version's, or
  // a record lost) is gone on with only where no other account can change
  // the folder: elsewhere another account may have renamed any of root's
  // files (another item's partial file, a finished image) to it. Anything
  // else is never written into: it is moved aside, with the reason, and the
  // download begins a file of its own under its own name. Where the file
  // system keeps neither a birth time nor a generation number, the record
  // cannot tell the file from another one given the same inode after it was
  // deleted: there, too, the file is gone on with only where no other
  // account can change the folder.
  auto refusal = [&](const struct stat& st, const PartialIdentity& found) -> std::string {
    if (S_ISLNK(st.st_mode)) return "it is a link";
    if (!S_ISREG(st.st_mode)) return "it is no plain file";
    if (st.st_uid != me && !TrustedAsRoot(st.st_uid)) return "it belongs to another account";
    if (st.st_nlink != 1) return "it has a second name";
    if (partial_.known) {
      if (const std::string mismatch = partial_.Mismatch(found); !mismatch.empty()) return mismatch;
      if (!partial_.Distinct() && !private_folder)
        return "its file system keeps no birth time or generation number, so no record tells it from another file "
               "put at its name, and another account can change the folder";
      return "";
    }
    if (!private_folder) return "no record says this item's download wrote it, and another account can change the folder";
    return "";
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    if (dir_.Stat(name, &st)) {
      const std::string refused = refusal(st, PartialIdentity::At(dir_.Fd(), name));
      if (!refused.empty()) {
        if (!MoveTempAside(refused) && errno != ENOENT) {
          why = "the partial file " + name + " cannot be moved aside: " + std::strerror(errno);
          return false;
        }
        continue;
      }
      const int fd = dir_.Open(name, O_RDWR);
      if (fd < 0) continue;
      struct stat open_st;
      if (::fstat(fd, &open_st) == 0 && open_st.st_dev == st.st_dev && open_st.st_ino == st.st_ino &&
          refusal(open_st, PartialIdentity::Of(fd)).empty()) {
        temp_fd_ = fd;
        break;
      }
      ::close(fd);  // changed meanwhile: looked at again
      continue;
    }
    // Made new (never an existing name) and open for reading as well: what
    // it holds is read back (its first bytes, the bytes a resume compares).
    const int fd = dir_.Open(name, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) continue;
    struct stat open_st;
    if (::fstat(fd, &open_st) == 0 && S_ISREG(open_st.st_mode) && open_st.st_uid == me && open_st.st_nlink == 1) {
      temp_fd_ = fd;
      made_temp_ = true;
      source_ = {};  // a new file: its first answer says what it is
      break;
    }
    ::close(fd);
  }
  if (temp_fd_ < 0) {
    why = "the partial file " + name + " kept being replaced by another account";
    return false;
  }
  // The record names this very file from now on.
  const PartialIdentity taken = PartialIdentity::Of(temp_fd_);
  if (!(taken == partial_)) {
    partial_ = taken;
    Sync([&] { host_.PartialFileTaken(item_, settings_.folder, file_, taken); });
  }
  return true;
}

bool TDownload::MoveTempAside(const std::string& why) {
  const std::string name = file_ + ".temp";
  struct stat st;
  const bool plain = dir_.Stat(name, &st) && S_ISREG(st.st_mode);
  const std::string moved = RenameToOldIn(dir_, name);
  if (moved.empty()) {
    const int error = errno;
    TryWriteLog("Partial file %s/%s could not be moved aside: %s", {settings_.folder, name, std::strerror(error)});
    errno = error;
    return false;
  }
  TryWriteLog("Partial file %s/%s is not gone on with (%s): moved aside as %s", {settings_.folder, name, why, moved});
  const LogLine text(GuardedWords("rspartialmovedaside", "%s %s %s",
                                  "Partial file %s moved aside as %s: %s; the download starts over"),
                     {settings_.folder + "/" + name, moved, why});
  Report(text);
  Panel(text.text());
  // What is moved aside goes with the older images when the user removes them.
  if (plain) AppendOlderFile(settings_.folder + "/" + moved);
  return true;
}

void TDownload::CloseTemp() {
  if (temp_fd_ >= 0) ::close(temp_fd_);
  temp_fd_ = -1;
}

int64_t TDownload::TempSize() const {
  struct stat st;
  if (temp_fd_ < 0 || ::fstat(temp_fd_, &st) != 0) return -1;
  return st.st_size;
}

int64_t TDownload::TempSizeReadBack() const {
  const int64_t size = TempSize();
  // A file system whose driver runs in user space (FUSE) may give a length
  // its reads do not give (seen on FAT through FUSE after a resume): there
  // the bytes that can be read back are what the file holds.
  constexpr unsigned long kFuseMagic = 0x65735546;
  struct statfs sf;
  if (size < 0 || ::fstatfs(temp_fd_, &sf) != 0 || static_cast<unsigned long>(sf.f_type) != kFuseMagic) return size;
  // What the tool wrote is handed to the driver first; then it is read
  // through a descriptor of its own, opened now (the one held since the
  // start may read the length the file had when it was opened).
  ::fsync(temp_fd_);
  const int fd = dir_.Open(file_ + ".temp", O_RDONLY);
  struct stat held, now;
  if (fd < 0 || ::fstat(temp_fd_, &held) != 0 || ::fstat(fd, &now) != 0 || held.st_ino != now.st_ino ||
      held.st_dev != now.st_dev) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::vector<char> buf(1 << 20);
  int64_t readable = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), readable);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    readable += n;
  }
  ::close(fd);
  if (readable != size)
    TryWriteLog("Partial file %s/%s.temp: its file system gives %s bytes, %s of them can be read back",
                {settings_.folder, file_, std::to_string(size), std::to_string(readable)});
  return readable;
}

bool TDownload::TempIsOurs() const {
  struct stat named, open_st;
  return temp_fd_ >= 0 && dir_ && dir_.Stat(file_ + ".temp", &named) && ::fstat(temp_fd_, &open_st) == 0 &&
         named.st_dev == open_st.st_dev && named.st_ino == open_st.st_ino;
}

void TDownload::RemoveTemp() {
  if (TempIsOurs()) dir_.Remove(file_ + ".temp");
  CloseTemp();
}

bool TDownload::TakeTempInto(const HeldFolder& work, const std::string& name) {
  const std::string temp = file_ + ".temp";
  struct stat moved, open_st;
  if (!TempIsOurs() || !dir_.RenameInto(temp, work, name, true)) return false;
  if (work.Stat(name, &moved) && ::fstat(temp_fd_, &open_st) == 0 && moved.st_dev == open_st.st_dev &&
      moved.st_ino == open_st.st_ino)
    return true;
  // Another account put something at the name between the check and the
  // move: it goes back, under a name of its own when its name is taken.
  if (!work.RenameInto(name, dir_, temp, true)) {
    const std::string aside = RenameToOldIn(dir_, temp);
    if (!aside.empty()) work.RenameInto(name, dir_, temp, true);
  }
  return false;
}

bool TDownload::PlaceInFolder(const HeldFolder& from, const std::string& name, const std::string& to,
                              std::vector<std::pair<std::string, std::string>>* older) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (dir_.Exists(to)) {
      const std::string moved = RenameToOldIn(dir_, to);
      if (moved.empty() && errno == ENOENT) continue;  // gone meanwhile
      if (moved.empty()) return false;
      if (older) older->emplace_back(settings_.folder + "/" + to, settings_.folder + "/" + moved);
    }
    struct stat st;
    const bool seen = from.Stat(name, &st);
    if (from.RenameInto(name, dir_, to, true)) {
      placed_dev_ = seen ? st.st_dev : 0;
      placed_ino_ = seen ? st.st_ino : 0;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TDownload::LiesAtFolderPath(const std::string& file, std::string& why) const {
  const std::string& folder = settings_.folder;
  std::string walk_why;
  const HeldFolder now = HeldFolder::WalkToWrite(folder, &walk_why);
  if (!now) {
    why = "the folder " + folder + " cannot be reached any more (" + walk_why + ")";
    return false;
  }
  struct stat st;
  if (placed_ino_ != 0 && now.Stat(file, &st) && S_ISREG(st.st_mode) && st.st_dev == placed_dev_ &&
      st.st_ino == placed_ino_)
    return true;
  why = "the folder " + folder + " was moved or replaced during the download: " + file +
        " does not lie in the folder now at that path";
  return false;
}

TDownload::Outcome TDownload::Complete(int status, const Transfer& transfer) {
  const std::string& folder = settings_.folder;
  std::string file = file_;
  const std::string temp = folder + "/" + file + ".temp";
  auto fail = [&](const LogLine& text) {
    DropEmptyTemp();
    ListRemove();
    Report(text);
    Panel(text.text());
    Finished();
    return Outcome::Ended;
  };
  const LogLine error_text(GuardedWords("rserrordown", "%s", "Download of %s terminate with error"), {file});
  if (!transfer.refused.empty()) return fail(error_text + LogLine(": %s", {transfer.refused}));
  // A body in a form nobody asked for (gzip, ...) is not the file's bytes,
  // whatever its length: what it wrote into the .temp goes, and a server
  // that sends it so would again, so the download ends there.
  if (!transfer.encoded.empty() && !EncodingIsTheFilesOwn(transfer.encoded, file)) {
    TryWriteLog("Download of %s: the server sent it encoded (%s), which was not asked for", {file, transfer.encoded});
    RemoveTemp();
    return fail(error_text + LogLine(": %s", {"the server sent the file encoded (" + transfer.encoded +
                                                  "), which was not asked for: the bytes that came are not the file"}));
  }
  // The file is the bytes of one transfer: the whole body of a 200 with
  // nothing before it (the .temp empty when that wget began, and no earlier
  // answer of it that wrote), or the .temp continued by 206s, the first
  // starting at the .temp's own length. It is whole when it has the length
  // that transfer gave: the Content-Length of the 200, the total of the
  // 206's Content-Range. A 200 without any length is held to the link
  // check's length for this link, when there is one; a body without a length
  // is whole only when something confirms it: that length, or the image's or
  // archive's own test that follows. That holds for a chunked body as much as
  // for one the closing connection ended: wget ends a body whose chunk-size
  // line is no number, or which the connection cut inside a chunk, as
  // "saved" just as one whose last chunk came, so its end confirms nothing.
  // A 200 to a continued request (wget skips what the .temp holds
  // and appends the rest, or finds it "already fully retrieved"), a 416 and
  // any other answer never give a whole file. An empty file, even one the
  // server said was 0 bytes, and a web page are never an image.
  const int64_t got = TempSizeReadBack();
  // A file system that gives back fewer bytes than were written (FAT through
  // FUSE, after a resume) holds no file to go on with: it starts over once,
  // and a download in one piece is what such a disk keeps.
  if (const int64_t written = TempSize(); status == 0 && got >= 0 && written > got)
    return BeginAgain("the disk's file system gives back only " + std::to_string(got) + " of the " +
                          std::to_string(written) + " bytes written to the partial file",
                      error_text);
  const bool checked = settings_.checked_size > 1 && settings_.checked_link == link_;
  const ServerAnswer& answer = transfer.answer;
  const ServerAnswer& first = transfer.first_body;
  const bool over_http = LowerAscii(transfer.url).rfind("http", 0) == 0;
  // A 206 continues the .temp only from the .temp's own length.
  const bool first_206_fits = first.status == 206 && first.range_first == transfer.start_size;
  int64_t want = -1;    // -1: any length above 0
  bool sound = true;    // the bytes are those of one transfer that may be whole
  std::string why;      // why they are not, for the user
  if (over_http) {
    if (answer.status == 200) {
      // The whole file once more, in answer to a resume whose range the
      // server ignored, is a download of its own: whole when the .temp holds
      // its length, and what the .temp held before it is that file's start.
      sound = transfer.bodies == 1 &&
              (transfer.start_size == 0 || (transfer.same_before && answer.content_length >= 0));
      want = answer.content_length >= 0 ? answer.content_length : checked ? settings_.checked_size : -1;
      if (sound && want < 0 && !IsImageName(file) && !IsTestableArchiveName(file)) {
        sound = false;
        why = answer.chunked ? "the server gave no length and sent the file in chunks, whose end wget does not "
                               "show apart from a broken one: nothing confirms it is whole"
                             : "the server gave no length and only closing the connection ended the file: nothing "
                               "confirms it is whole";
      }
    } else if (answer.status == 206) {
      sound = first.status == 200 ? transfer.start_size == 0 : first_206_fits;
      want = answer.range_total;
      sound = sound && want >= 0;
    } else {
      sound = false;
    }
  } else {
    want = transfer.length_line > 0 ? transfer.length_line : checked ? settings_.checked_size : -1;
  }
  // A 206 whose Content-Length is not the span of its own Content-Range
  // sent other bytes than it names (wget writes them all the same, shifted):
  // what it wrote can never become the file.
  for (const ServerAnswer* a : {&first, &answer}) {
    if (!over_http || a->status != 206 || a->content_length < 0 || a->range_first < 0 || a->range_last < a->range_first)
      continue;
    const int64_t span = a->range_last - a->range_first + 1;
    if (a->content_length == span) continue;
    TryWriteLog("Download of %s: the server's 206 sends %s bytes for the range %s (%s bytes)",
                {file, std::to_string(a->content_length), a->content_range, std::to_string(span)});
    RemoveTemp();
    return fail(error_text + LogLine(": the server's answer sends %s bytes for the range %s, which holds %s bytes: the "
                                     "bytes that came are not the file",
                                     {std::to_string(a->content_length), a->content_range, std::to_string(span)}));
  }
  // The server's length and the one the link check measured for this link
  // both name the file: when they differ, the file that came is not the one
  // checked (a short answer, or another file at the address).
  const int64_t answered = !over_http                ? transfer.length_line
                           : answer.status == 200   ? answer.content_length
                           : answer.status == 206   ? answer.range_total
                                                    : -1;
  if (status == 0 && checked && answered >= 0 && answered != settings_.checked_size) {
    TryWriteLog("Download of %s: the server's answer gives %s bytes, the link check measured %s",
                {file, std::to_string(answered), std::to_string(settings_.checked_size)});
    RemoveTemp();
    return fail(error_text + LogLine(": the server's answer gives the file as %s bytes, the link check measured %s "
                                     "bytes: the file is not whole",
                                     {std::to_string(answered), std::to_string(settings_.checked_size)}));
  }
  // A 206 that does not continue the .temp (wget gives up on it) can never
  // become the file: the .temp goes and the download starts over once, from
  // byte 0, as after the other answers that do not fit.
  const bool misfit_206 = over_http && first.status == 206 && !first_206_fits && transfer.start_size > 0;
  if (status != 0 && misfit_206 && !started_over_) {
    TryWriteLog("Download of %s: the server's 206 does not continue the %s bytes there; it starts over",
                {file, std::to_string(transfer.start_size)});
    return BeginAgain("the server's answer sends the range " +
                          (first.content_range.empty() ? std::string("it names no range of")
                                                       : "\"" + first.content_range + "\"") +
                          ", which does not start at byte " + std::to_string(transfer.start_size) +
                          ", where the partial file ends",
                      error_text);
  }
  if (status != 0) {
    // wget's own reason goes to the log and to the user, as a value of its own.
    const std::string reason = transfer.failure.empty() ? "wget ended with " + std::to_string(status) : transfer.failure;
    TryWriteLog("Download of %s terminate with error! %s", {file, reason});
    return fail(error_text + LogLine(": %s", {reason}));
  }
  SleepMs(100);
  if (!TempIsOurs()) {
    TryWriteLog("ISO %s not downloaded: the partial file was moved or replaced during the download", {file});
    return fail(LogLine(GuardedWords("rsfilenotdown", "%s", "%s not downloaded"), {file}) +
                LogLine(": the partial file %s was moved or replaced during the download", {file + ".temp"}));
  }
  // A web page is never the image, nor is an answer of no bytes, whatever
  // the lengths say: a server sends one for a page of its own (an error, a
  // sign-in, a moved file). It is told by its bytes, not by its label: an
  // image a mirror labels text/html is the image (for an image or an archive
  // the test that follows tells as well), a body that begins as an HTML
  // document is a page, and so is one labelled text/html that holds text
  // alone (an error page without tags).
  bool labelled_html = false;
  for (const ServerAnswer* a : {&first, &answer})
    labelled_html = labelled_html || (over_http && (a->status == 200 || a->status == 206) && a->content_type == "text/html");
  std::string head(512, '\0');
  const ssize_t head_read = got > 0 ? ::pread(temp_fd_, head.data(), head.size(), 0) : 0;
  head.resize(head_read > 0 ? static_cast<size_t>(head_read) : 0);
  if (!head.empty() && (BeginsAsWebPage(head) || (labelled_html && AllText(head)))) {
    TryWriteLog("Download of %s: the server sent a web page, not the file", {file});
    RemoveTemp();
    return fail(error_text + LogLine(": %s", {"the server sent a web page, not an image"}));
  }
  const bool whole = sound && (want >= 0 ? got == want : got > 0);
  if (whole && got == 0) {
    TryWriteLog("Download of %s: the server sent no bytes", {file});
    RemoveTemp();
    return fail(error_text + LogLine(": %s", {"the server sent no bytes: an empty file is not an image"}));
  }
  if (!whole) {
    TryWriteLog("Download of %s is not whole: %s bytes, %s expected (answer %s, %s bytes there before it)",
                {file, std::to_string(got), (want >= 0 ? std::to_string(want) : std::string("no length")),
                 std::to_string(answer.status), std::to_string(transfer.start_size)});
    if (why.empty())
      why = sound && want >= 0 ? std::to_string(got) + " bytes arrived, " + std::to_string(want) + " expected"
                               : "the server's answers (the last " + std::to_string(answer.status) +
                                     ") do not give the file whole";
    // Data of one transfer that stopped short of the length is kept as a
    // .temp for the next attempt to continue. Anything else (longer than the
    // file, a 200 behind older bytes, met by a 416, empty, an answer without
    // a length) can never become the file: it goes, and a download that
    // began on bytes already there starts over once, from byte 0.
    const bool part = sound && want > 0 && got > 0 && got < want;
    if (part) return fail(error_text + LogLine(": %s", {why}));
    if (transfer.start_size > 0 || transfer.bodies > 1) {
      const std::string from = std::to_string(transfer.start_size);
      std::string again = why;
      if (answer.status == 416)
        again = "the server answered 416 (Range Not Satisfiable) to the range from byte " + from +
                ": the file it has is not one the partial file begins";
      else if (transfer.start_size > 0 && answer.status == 200 && transfer.bodies == 1 && answer.content_length < 0)
        again = "the server sent the whole file (200) in answer to the range from byte " + from +
                " without its length: nothing tells it is whole";
      else if (transfer.start_size > 0 && answer.status == 200 && transfer.bodies == 1)
        again = "the server sent the whole file (200) in answer to the range from byte " + from +
                ", and nothing tells that the " + from + " bytes there are its start";
      else if (transfer.bodies > 1)
        again = "wget's tries brought " + std::to_string(transfer.bodies) + " answers (the last " +
                std::to_string(answer.status) + "), which do not give the file whole";
      return BeginAgain(again, error_text);
    }
    RemoveTemp();
    return fail(error_text + LogLine(": %s", {why}));
  }
  // What arrived is finished in a folder of the program's own inside the
  // download folder, where no other account can change it: the .temp moves
  // in (the very file wget wrote, never a thing put at its name), is tested
  // or unpacked there, and only then moves to its place.
  std::string work_why;
  HeldFolder work = HeldFolder::MakeOwn(dir_, ".velno-unpack-", &work_why);
  if (!work) {
    TryWriteLog("Download of %s: no folder for finishing it: %s", {file, work_why});
    return fail(error_text + LogLine(": %s", {"no folder of its own for finishing it (" + work_why + ")"}));
  }
  const std::string work_name = work.Path().substr(work.Path().rfind('/') + 1);
  struct WorkRemover {
    const HeldFolder& dir;
    const HeldFolder& work;
    const std::string& name;
    ~WorkRemover() {
      work.RemoveContents();
      // Its name is removed only while it is this very folder (empty by now);
      // renamed by another account, it is looked for under its new name in
      // the download folder, so that no empty folder of the program's stays.
      struct stat b;
      if (!work.StatSelf(&b)) return;
      auto is_it = [&](const std::string& n) {
        struct stat a;
        return dir.Stat(n, &a) && S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
      };
      if (is_it(name)) {
        dir.RemoveFolder(name);
        return;
      }
      for (const std::string& n : dir.Names())
        if (is_it(n)) {
          TryWriteLog("The folder %s was renamed %s by another account: it is removed", {name, n});
          dir.RemoveFolder(n);
          return;
        }
      TryWriteLog("The folder %s was moved out of %s by another account: it stays there, empty", {name, dir.Path()});
    }
  } work_remover{dir_, work, work_name};
  if (!TakeTempInto(work, file)) {
    TryWriteLog("Download of %s: its partial file was replaced by another account", {file});
    return fail(error_text + LogLine(": %s", {"the partial file " + file +
                                                  ".temp was replaced by another account during the download"}));
  }
  // A .temp kept for the next attempt goes back to its name.
  auto keep_temp = [&] {
    if (!PlaceInFolder(work, file, file + ".temp", nullptr))
      TryWriteLog("Partial file %s could not be put back", {file});
  };
  // An archive that 7z finds broken was cut (or is damaged): it stays a
  // .temp as well, whatever the letter case of its name.
  if (IsTestableArchiveName(file) && !TestArchive(work.ToolPath(file))) {
    TryWriteLog("Archive %s is corrupted", {file});
    keep_temp();
    return fail(LogLine(GuardedWords("rsfilecorrupted", "%s", "%s corrupted"), {file}));
  }

  TryWriteLog("%s downloaded correctly!", {file});
  {
    const LogLine text(GuardedWords("rsdownloaded", "%s %s", "%s of %s downloaded correctly!"), {file, name_});
    Report(text);
    Panel(text.text());
  }
  std::vector<std::pair<std::string, std::string>> older;  // original path, path it was moved to
  const bool archive = IsArchiveName(file);
  if (archive) {
    TryWriteLog("Extracting archive %s/%s", {folder, file});
    std::string image, why;
    const Unpacked unpacked = ExtractImages(work, file, image, older, why);
    if (unpacked == Unpacked::Corrupted) return Corrupted(image, older);
    if (unpacked == Unpacked::Failed) {
      // The archive goes back where the user sees it; nothing is recorded.
      TryWriteLog("Archive %s not unpacked: %s", {file, why});
      LogLine text = error_text + LogLine(": %s not unpacked, %s", {folder + "/" + file, why});
      if (!PlaceInFolder(work, file, file, nullptr)) text += LogLine(" (the archive could not be put back)");
      return fail(text);
    }
    if (!image.empty()) {
      file = image;
      TryWriteLog("Iso %s extracted", {file});
    }
  } else {
    // An image is tested before it takes the place of an older one.
    if (IsImageName(file)) {
      SleepMs(100);
      TryWriteLog("check if %s/%s is corrupted", {folder, file});
      if (TestArchive(work.ToolPath(file)) && TempSize() > 1000) {
        TryWriteLog("ISO %s is OK", {file});
      } else {
        return Corrupted(file, older);
      }
    }
    if (!PlaceInFolder(work, file, file, &older)) {
      TryWriteLog("Download of %s: the file could not be renamed", {file});
      for (auto& [orig, moved] : older) dir_.Rename(moved.substr(folder.size() + 1), orig.substr(folder.size() + 1), true);
      keep_temp();
      return fail(error_text);
    }
  }
  for (auto& entry : older) AppendOlderFile(entry.second);
  SleepMs(100);
  SleepMs(100);
  // The item records the file at the folder's path: only a file that lies
  // there, looked at last, right before the record. The folder held since
  // the attempt began may have been renamed meanwhile, and another folder or
  // a link made at its name: the file then lies in the renamed folder, and
  // nothing is recorded.
  if (!file.empty()) {
    std::string why;
    if (!LiesAtFolderPath(file, why)) {
      TryWriteLog("Download of %s not recorded: %s", {file, why});
      return fail(error_text + LogLine(": %s; it is not recorded", {why}));
    }
    Sync([&] { host_.DownloadEnded(item_, folder + "/", file, version_); });
  } else {
    ListRemove();
  }
  const LogLine text(GuardedWords("rsdownloadedandadded", "%s %s", "%s added to %s"), {file, name_});
  TryWriteLog("%s added to %s", {file, name_});
  Report(text);
  Panel(text.text());
  Finished();
  return Outcome::Ended;
}

TDownload::Outcome TDownload::Corrupted(const std::string& file,
                                        const std::vector<std::pair<std::string, std::string>>& older) {
  const std::string& folder = settings_.folder;
  SleepMs(100);
  TryWriteLog("ISO %s is corrupted", {file});
  const LogLine caption(GuardedWords("rsfilecorrupted", "%s", "%s corrupted"), {file});
  Report(caption);
  Panel(caption.text());
  // The image was tested in the program's own folder and goes with it; what
  // it would have replaced never moved. Anything moved aside comes back.
  SleepMs(100);
  for (const auto& [orig, moved] : older)
    dir_.Rename(moved.substr(folder.size() + 1), orig.substr(folder.size() + 1), true);
  const std::string question =
      GuardedMsg("rsfilecorrupted2", "%s", "%s corrupted. Restart the download?", {file});
  bool again = false;
  Sync([&] { again = host_.AskRestart(caption.text(), question); });
  Finished();
  if (again) return Outcome::Restart;
  ListRemove();
  return Outcome::Ended;
}

namespace {

// Bytes free for an unprivileged writer in the folder's file system; -1 when unknown.
int64_t FreeBytes(const HeldFolder& folder) {
  struct statvfs vfs;
  if (::fstatvfs(folder.Fd(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// Bytes of the files below folder.
int64_t BytesBelow(const std::string& folder) {
  std::vector<std::string> files;
  ListRegularFiles(folder, files);
  int64_t sum = 0;
  for (const std::string& f : files) sum += std::max<int64_t>(0, FileSize(f));
  return sum;
}

// Unpacks archive (a path below a folder of the program's own) flat into
// out, a folder of the program's own, with 7z; false with the reason when it
// fails or would not fit (what fails to fit is not begun). The log and the
// report name the archive as shown: as the user knows it, never by the
// name under /proc that 7z is handed.
bool Unpack(const std::string& archive, const std::string& shown, const HeldFolder& out, const ArchiveSink& sink,
            std::string& why) {
  const ShownAs as(archive, shown);
  ArchiveListing listing;
  int64_t need = 0;
  if (ListArchiveMembers(archive, listing))
    for (const ArchiveMember& m : listing.members) {
      const int64_t size = m.folder ? 0 : std::max<long long>(0, m.size);
      need = size > INT64_MAX - need ? INT64_MAX : need + size;  // a listing's sizes may lie
    }
  const int64_t free_before = FreeBytes(out);
  if (free_before >= 0 && need > free_before) {
    why = "not enough space (" + FormatByteSize(static_cast<double>(need)) + " needed, " +
          FormatByteSize(static_cast<double>(free_before)) + " free)";
    return false;
  }
  const int status = ExtractArchive("e", archive, "", out.ToolPath(), false, &sink);
  if (status == 0 || status == 1) return true;  // 1: warnings only
  // 7z ends with 2 when it cannot write: name the lack of space when it is the cause.
  const int64_t free_after = FreeBytes(out);
  const int64_t below = BytesBelow(out.ToolPath());
  if (free_after >= 0 && free_after < 1048576) {
    why = "not enough space (" + FormatByteSize(static_cast<double>(std::max(need, below))) + " needed, " +
          FormatByteSize(static_cast<double>(free_after + below)) + " free)";
  } else {
    why = "7z ended with " + std::to_string(status);
  }
  return false;
}

}  // namespace

TDownload::Unpacked TDownload::ExtractImages(const HeldFolder& work, const std::string& archive, std::string& image,
                                             std::vector<std::pair<std::string, std::string>>& older,
                                             std::string& why) {
  // Everything happens in work, the program's own folder, through its
  // handle: 7z gets it by its name under /proc, and the images leave it by
  // renames into the held download folder.
  if (!work.MakeFolder("out", 0700)) {
    why = std::string("no folder for unpacking: ") + std::strerror(errno);
    return Unpacked::Failed;
  }
  HeldFolder out = work.Sub("out");
  if (!out) {
    why = "no folder for unpacking";
    return Unpacked::Failed;
  }
  ArchiveSink sink;
  sink.report = [this](const LogLine& line) { Report(line); };
  if (!Unpack(work.ToolPath(archive), settings_.folder + "/" + archive, out, sink, why)) return Unpacked::Failed;
  std::vector<std::string> files;
  ListRegularFiles(out.ToolPath(), files);
  std::string base = out.ToolPath() + "/";
  const HeldFolder* from = &out;
  bool any_image = false;
  for (const std::string& f : files) any_image = any_image || IsImageName(f);
  // "x.tar.gz" gives only "x.tar": that is unpacked as well.
  HeldFolder out2;
  if (!any_image && files.size() == 1 && LowerAscii(Extension(files[0])) == ".tar") {
    const std::string tar = files[0];
    if (!work.MakeFolder("tar", 0700) || !(out2 = work.Sub("tar"))) {
      why = "no folder for unpacking";
      return Unpacked::Failed;
    }
    if (!Unpack(tar, settings_.folder + "/" + archive + "/" + tar.substr(tar.rfind('/') + 1), out2, sink, why))
      return Unpacked::Failed;
    files.clear();
    ListRegularFiles(out2.ToolPath(), files);
    base = out2.ToolPath() + "/";
    from = &out2;
  }
  TryWriteLog("Found %s in %s", {std::to_string(files.size()), settings_.folder + "/" + archive});
  // An image becomes a file of the folder and a row of the lists under its
  // member name: a name holding a line break, another control byte, a C1
  // control or a line separator is refused, and the archive with it, before
  // anything is moved.
  std::vector<std::string> images;  // relative to *from
  for (const std::string& f : files) {
    const std::string name = f.substr(f.rfind('/') + 1);
    if (!IsImageName(name)) continue;
    if (!PrintableName(name)) {
      why = "unsafe member name: " + name;
      return Unpacked::Failed;
    }
    images.push_back(f.substr(base.size()));
  }
  if (images.empty()) {
    // The archive stays the download.
    if (!PlaceInFolder(work, archive, archive, nullptr)) {
      why = "the archive could not be put in place";
      return Unpacked::Failed;
    }
    return Unpacked::Ok;
  }
  // The image recorded (the last) is tested before anything takes the place
  // of an older file.
  const std::string last = images.back();
  const std::string last_name = last.substr(last.rfind('/') + 1);
  struct stat st;
  SleepMs(100);
  TryWriteLog("check if %s is corrupted", {last_name});
  if (!TestArchive(from->ToolPath(last)) || !from->Stat(last, &st) || st.st_size <= 1000) {
    image = last_name;
    return Unpacked::Corrupted;
  }
  TryWriteLog("ISO %s is OK", {last_name});
  for (const std::string& rel : images) {
    const std::string member = rel.substr(rel.rfind('/') + 1);
    // Each item keeps its own image: a name another item holds gives a numbered one.
    std::string name = member;
    Sync([&] { name = host_.ClaimImageName(item_, settings_.folder, member); });
    if (name.empty() || name.find('/') != std::string::npos || !PrintableName(name)) name = member;
    TryWriteLog("Copy file %s to %s/%s", {member, settings_.folder, name});
    if (PlaceInFolder(*from, rel, name, &older)) image = name;
  }
  if (image.empty()) {
    why = "no image could be put in place";
    return Unpacked::Failed;
  }
  return Unpacked::Ok;
}

void TDownload::EndSteps() {
  for (int i = 0; i < settings_.wait_new; ++i) {
    if (!*flag_) return;
    SleepMs(100);
  }
  if (!*flag_) return;  // stopped from the window meanwhile: it has ended the slot
  *flag_ = false;
  if (!stopped_by_user_) {
    const int slot = settings_.slot;
    Sync([&] {
      if (run_->active) host_.StartNextDownload(slot);
    });
  }
  SleepMs(200);
  StopDownload();
}

void TDownload::StopDownload() {
  TryWriteLog("Terminate download of %s ID: %s --> %s", {name_, std::to_string(settings_.slot_index), std::to_string(BytesSoFar())});
  Button("stop" + std::to_string(settings_.slot + 1), false);
  *flag_ = false;
  SleepMs(100);
  Sync([&] { host_.DownloadSlotEnded(settings_.slot, item_); });
}

}  // namespace velno
