/*
 * Checks download links by running wget in spider mode and reading its log for an announced size.
 * SpiderFollowing runs one wget per hop, deletes the old log first, and follows redirects only as
 * FollowRedirect allows. TVerificaLink runs it on a worker for one item and hands the size and any
 * new link to the host on the GUI thread. TWget walks every catalogue list, checks each broken
 * link once more, and writes the broken ones to verifica_link.txt and the report tab. Every GUI
 * call goes through loop_.Sync, and the all-links run goes on only while the marker
 * tools/check.txt exists.
 */
#include "downloads/linkcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/webaddr.h"
#include "downloads/wget.h"

namespace velno {

namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Splits on any whitespace, so "Length: 1048576 (1.0M)" gives three words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A trailing CR is dropped, so CR LF text splits into the same lines as LF text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The server's answers as wget's log shows them (--server-response): a
// status line and its headers, each indented by two blanks.
bool ServerAnswerLine(const std::string& line) {
  // Example: "  HTTP/1.1 200 OK" is a server answer, while "   more" (three blanks) and "Length:
  // 5" are not; skipping these keeps a Content-Length header from being read as wget's own size
  // line.
  return line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
}

// A size word of wget's log: plain decimal digits only ("$ff", "-1", "1e9"
// are no size).
std::optional<int64_t> WordSize(const std::string& word) {
  // ReadDecimal is given the range 0 to INT64_MAX, so the cast cannot overflow.
  if (auto v = ReadDecimal(word, 0, INT64_MAX)) return static_cast<int64_t>(*v);
  return std::nullopt;
}

}  // namespace

SpiderAnswer ParseSpiderLog(const std::string& log_text, const std::string& name, const std::string& link) {
  SpiderAnswer a;
  // Each keyword line resets size to 0 and takes its first decimal word, so the last such line
  // wins; with no keyword line size stays -1. Example: "Length: 1048576 (1.0M)
  // [application/octet-stream]" gives 1048576, because "(1.0M)" is no decimal word. Keywords match
  // case-sensitively here.
  for (const std::string& line : Lines(log_text)) {
    if (ServerAnswerLine(line)) continue;
    if (Contains(line, "Length") || Contains(line, "size") || Contains(line, "lunghezza") ||
        Contains(line, "[application") || Contains(line, "github")) {
      a.size = 0;
      for (const std::string& w : Words(line))
        if (auto size = WordSize(w)) {
          a.size = *size;
          break;
        }
      // A keyword line with no number but with an OK, unspecified or 302 answer keeps size 0 and
      // is only logged.
      if (a.size == 0 && (Contains(line, "200 OK") || Contains(line, "unspecified") || Contains(line, "302 Found")))
        TryWriteLog("%s: The server return unknown size --> %s", {name, link});
    }
  }
  return a;
}

bool RunSpider(bool use_system_wget, const std::string& link, const std::string& log_path,
               const WgetLimits& limits) {
  const WgetProgram wget = ChooseWget(use_system_wget);
  WgetProxyFile proxy;
  PrepareProxyFile(proxy);
  GroupProcess p;
  try {
    p.Start(wget.program, WgetSpiderArgs(log_path, link, limits), wget.workdir, WgetEnvironment(proxy.Path()));
  } catch (const ProcessError& e) {
    TryWriteLog("wget could not start: %s", {e.what()});
    return false;
  }
  // Output is read in 100 ms steps and dropped until ReadChunk returns false, and then Wait
  // collects the process; the exit status is not looked at, so true only means wget started.
  while (p.ReadChunk(std::chrono::milliseconds(100))) {
  }
  p.Wait();
  return true;
}

std::optional<std::string> ReadWgetLog(const std::string& path, int tries, int step_ms) {
  // Polls up to tries times, step_ms apart: 30 tries of 200 ms wait at most about 6 s before
  // giving up.
  for (int i = 0; i < tries && !FileExists(path); ++i) SleepMs(step_ms);
  if (!FileExists(path)) return std::nullopt;
  WaitFileFree(path, 50, 100);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SpiderRun SpiderFollowing(bool use_system_wget, const std::string& link, const std::string& log_path,
                          const WgetLimits& limits, int tries, int step_ms) {
  SpiderRun run;
  run.url = link;
  // The loop has no bound of its own: it ends on a start failure, a missing log, an answer that is
  // no redirect, or a refusal from FollowRedirect, which is given the count of hops followed so
  // far.
  for (int followed = 0;; ++followed) {
    ::unlink(log_path.c_str());
    run.ran = RunSpider(use_system_wget, run.url, log_path, limits);
    if (!run.ran) return run;
    run.log = ReadWgetLog(log_path, tries, step_ms);
    if (!run.log) return run;
    WgetProgress answers;
    // A line feed is appended so that the last log line ends like the others.
    answers.Feed(*run.log + "\n");
    if (!answers.Answer().Redirect()) return run;
    const RedirectStep step = FollowRedirect(link, run.url, answers.Answer().location, followed);
    if (!step.refused.empty()) {
      // wget's log holds the Location as the server sent it: one naming a
      // password is not kept.
      if (CarriesUserInfo(ResolveLocation(run.url, answers.Answer().location))) {
        ::unlink(log_path.c_str());
        run.log.reset();
      }
      TryWriteLog("Link check of %s not continued: %s", {link, step.refused});
      run.refused = step.refused;
      return run;
    }
    TryWriteLog("found following link %s", {step.next});
    // The next hop asks for the address FollowRedirect resolved, while link stays the starting
    // point passed to it.
    run.url = step.next;
  }
}

// --- the single check -----------------------------------------------------------------

TVerificaLink::TVerificaLink(SoftwarePtr item, bool use_system_wget, bool ask, bool queue, LinkCheckHost& host,
                             EventLoop& loop)
    : item_(std::move(item)), use_system_(use_system_wget), ask_(ask), queue_(queue), host_(host), loop_(loop) {
  // Name and link are read once here; the check uses these copies even if the item changes
  // meanwhile.
  name_ = item_->GetName();
  link_ = item_->GetLinkDownload();
}

void TVerificaLink::Start(WorkerRegistry& registry) {
  // The worker holds a shared pointer, which keeps the check alive until Execute ends; the object
  // must already be owned by a shared_ptr.
  auto self = shared_from_this();
  registry.Start("TVerificaLink", [self] { self->Execute(); });
}

void TVerificaLink::Execute() {
  // Whatever goes wrong, the check ends with a result the user sees: a check
  // that failed reports the link as not found.
  int64_t size = -1;
  try {
    // A false Check means the link was not checked: the host gets no LinkChecked call, and Check
    // has already cleared the panel.
    if (!Check(size)) return;
  } catch (const std::exception& e) {
    TryWriteLog("Verify of %s failed: %s", {name_, e.what()});
    size = -1;
  } catch (...) {
    TryWriteLog("Verify of %s failed", {name_});
    size = -1;
  }
  // A redirect the downloads would refuse leaves the item's own link, and
  // the user is told why the link counts as not found.
  std::optional<LogLine> refused_line;
  if (!refused_.empty()) refused_line = LogLine("%s: %s; the link stays %s", {name_, refused_, link_});
  loop_.Sync([&] {
    host_.SetPanelText("", 1);
    if (refused_line) host_.AddReportLine(*refused_line);
    // The new link is set before LinkChecked, so the host sees the item with the address the
    // redirects led to.
    if (!new_link_.empty()) item_->SetLinkDownload(new_link_);
    host_.LinkChecked(size, item_, ask_, queue_);
  });
}

bool TVerificaLink::Check(int64_t& size) {
  loop_.Sync([&] {
    host_.SetPanelText(Msg("rscheckinginternetconnetcion"), 1);
    host_.SetStatusText("");
  });
  // A link with spaces is only warned about; it is still checked.
  if (link_.find(' ') != std::string::npos) loop_.Sync([&] { host_.ShowMessage("This link contain spaces"); });
  // Links with this text are not checked at all, and Execute then reports nothing;
  // CheckLinkWithWget counts the same links as working.
  if (link_.find("Parted%20Magic%20") != std::string::npos) {
    loop_.Sync([&] { host_.SetPanelText("", 1); });
    return false;
  }
  TryWriteLog("Verify if %s is on-line VerLnk 26317", {name_});
  SpiderAnswer answer;
  const std::string log_path = ProgramPath("tools/" + SpiderLogName(name_));
  // A link that IsDownloadableLink refuses is not run, so size stays -1, a not-found result.
  if (!IsDownloadableLink(link_)) {
    TryWriteLog("Link refused: %s", {link_});
  } else {
    ::mkdir(ProgramPath("tools").c_str(), 0755);
    // 30 tries of 200 ms give each hop's log up to about 6 s to appear.
    const SpiderRun run = SpiderFollowing(use_system_, link_, log_path, limits_, 30, 200);
    if (!run.refused.empty()) {
      // A refused redirect leaves size at -1 and new_link_ empty.
      refused_ = run.refused;
    } else if (run.log) {
      answer = ParseSpiderLog(*run.log, name_, link_);
      // Where the redirects led becomes the item's link when the check found
      // the file there; an address of the code host's is a passing one and is
      // not kept. A check that failed changes no link.
      if (answer.size >= 0 && run.url != link_ && !Contains(run.url, "github")) new_link_ = run.url;
    }
    // The log is kept when no positive size was found (size 0 or -1).
    if (answer.size > 0) ::unlink(log_path.c_str());
  }
  TryWriteLog("2 Size of file is %s", {std::to_string(answer.size)});
  size = answer.size;
  return true;
}

// --- the check of every link ----------------------------------------------------------

// Names and links come from the catalogues: each reaches the report file and
// the report tab as one printable line.
void AppendLinkReport(const LogLine& line) {
  AppendToProgramFile("verifica_link.txt", line.text() + "\n");
}

std::string LinkCheckMarker() { return ProgramPath("tools/check.txt"); }

TWget::TWget(LinkCheckLists lists, std::shared_ptr<LinkReportSink> sink, EventLoop& loop)
    : lists_(std::move(lists)), sink_(std::move(sink)), loop_(loop) {}

void TWget::Start(WorkerRegistry& registry) {
  auto self = shared_from_this();
  registry.Start("TWget", [self] { self->Execute(); });
}

void TWget::Type(const std::string& text) {
  loop_.Sync([&] { sink_->ShowType(text); });
}
void TWget::Number(const std::string& text) {
  loop_.Sync([&] { sink_->ShowNumber(text); });
}
void TWget::Report(const LogLine& line) {
  loop_.Sync([&] { sink_->AddReportLine(line); });
}
void TWget::Panel(const std::string& text, int panel) {
  // Names in the text come from the catalogues; control characters are escaped before they reach
  // the status bar.
  const std::string line = EscapeControls(text);
  loop_.Sync([&] { sink_->SetPanelText(line, panel); });
}

int TWget::CheckLinkWithWget(const std::string& link, const std::string& name, std::string* why) {
  // The system wget is used only when the setting exists and is true; otherwise the bundled
  // tools/wget/wget must exist.
  const bool use_system = SettingExists("Download", "repo") && ReadSettingBool("Download", "repo", false);
  if (use_system) {
    ProcessResult r;
    try {
      // A which that cannot start, or that prints nothing, counts as no wget: -1.
      r = RunProcess("which", {"wget"});
    } catch (const ProcessError&) {
    }
    if (r.output.empty()) return -1;
  } else if (!FileExists(ProgramPath("tools/wget/wget"))) {
    return -1;
  }
  // Matched in any case, such links count as working without a check.
  if (ContainsNoCase(link, "Parted%20Magic%20")) return 1;
  const std::string log_path = ProgramPath("tools/" + SpiderLogName(name));
  ::unlink(log_path.c_str());
  int result = 0;
  // A link refused here counts as broken, but no why is given.
  if (!IsDownloadableLink(link)) return 0;
  // 40 tries of 75 ms give each hop's log up to about 3 s to appear.
  const SpiderRun run = SpiderFollowing(use_system, link, log_path, limits_, 40, 75);
  if (!run.ran) return -1;  // no wget could be started: nothing was checked
  if (!run.refused.empty()) {
    // A download of this link would refuse the redirect as well.
    if (why) *why = run.refused;
    return 0;
  }
  const std::optional<std::string>& text = run.log;
  if (!text) return 0;
  // Unlike ParseSpiderLog, the scan stops at the first keyword line that holds a decimal word or a
  // 302 answer, and keywords match in any case.
  for (const std::string& line : Lines(*text)) {
    if (ServerAnswerLine(line)) continue;
    const std::string low = LowerAscii(line);
    const bool found = Contains(low, "302 found");
    if (!(Contains(low, "length") || Contains(low, "size") || Contains(low, "lunghezza") ||
          Contains(low, "[application") || found))
      continue;
    bool ended = false;
    // A 302 line ends the scan at its first word, whatever that word is.
    for (const std::string& w : Words(line)) {
      if (WordSize(w)) {
        result = 1;
        ended = true;
        break;
      }
      if (found) {
        result = 1;
        ended = true;
        break;
      }
    }
    // A keyword line with no number but with a 200 OK (case-sensitive here) or unspecified answer
    // counts as working and is noted in the report file, as for "Length: unspecified [text/html]";
    // the scan then goes on to later lines.
    if (result == 0 && (Contains(line, "200 OK") || Contains(line, "unspecified") || found)) {
      result = 1;
      AppendLinkReport(LogLine("%s: The server return unknown file size --> %s <-- it isn't an error due to VELNO", {name, link}));
    }
    if (ended) break;
  }
  // The log is kept only for a link that did not count as working.
  if (result == 1) ::unlink(log_path.c_str());
  return result;
}

bool TWget::VerifyLinkItem(const std::string& link, const std::string& id, const std::string& name) {
  std::string why;
  int r = CheckLinkWithWget(link, name, &why);
  // A broken result is checked once more, with why cleared, before the link is reported; a -1 is
  // not retried.
  if (r == 0) {
    why.clear();
    r = CheckLinkWithWget(link, name, &why);
  }
  // A broken link goes to the status bar, to the report tab followed by a blank line, and to
  // verifica_link.txt.
  if (r == 0) {
    Panel(" broken link --> " + name, 1);
    LogLine line("%s %s broken link --> %s", {id, name, link});
    if (!why.empty()) line += LogLine(" (%s)", {why});
    Report(line);
    Report(LogLine(" "));
    AppendLinkReport(line);
  }
  // False only when no wget could be run; a broken link still lets the run go on.
  return r != -1;
}

void TWget::Execute() {
  // ended_ turns true whenever Execute leaves, by return or by exception, so Ended() tells that
  // the run is over.
  struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended = true; }
  } end_mark{ended_};
  const std::string marker = LinkCheckMarker();
  std::error_code ec;
  ::mkdir(ProgramPath("tools").c_str(), 0755);
  // Copying the license file creates the marker; its error is kept in ec and not read, and without
  // a marker every item below is passed over.
  std::filesystem::copy_file(ProgramPath("CFG/license.txt"), marker,
                             std::filesystem::copy_options::overwrite_existing, ec);
  ::unlink(ProgramPath("verifica_link.txt").c_str());
  Panel(Msg("rswaitamoment"), 1);
  const LogLine first(GuardedWords("rsbrokenlinkmail", "%s",
                                   "If you find broken links please send us your report by email to %s"),
                      {ContactMail()});
  AppendLinkReport(first);
  AppendLinkReport(LogLine(" "));
  Report(LogLine(MsgWords("rsverifylink")));
  Report(LogLine(""));
  Report(first);
  Report(LogLine(""));
  struct Category {
    const char* name;
    const SoftwareList* list;
  };
  std::vector<Category> categories = {{"Antivirus", &lists_.av}, {"Utility", &lists_.ut}, {"Linux", &lists_.lnx}};
  // The first three lists are always checked, even when empty; the other two only when they hold
  // items.
  if (!lists_.sof.empty()) categories.push_back({"Useful Softwares", &lists_.sof});
  if (!lists_.ex.empty()) categories.push_back({"Extra", &lists_.ex});
  bool wget_missing = false;
  for (size_t c = 0; c < categories.size() && !wget_missing; ++c) {
    const SoftwareList& list = *categories[c].list;
    if (c > 0) {
      AppendLinkReport(LogLine(" "));
      Report(LogLine(""));
    }
    const std::string what = std::string(categories[c].name) + " (" + std::to_string(list.size()) + " ISOs)";
    const LogLine header(GuardedWords("rslistcheck", "%s", "Check list of %s"), {what});
    // Headers after the first are shown in the dialog only while the marker exists, but they are
    // written to the file and the report tab in every case.
    if (c == 0 || FileExists(marker)) Type(header.text());
    AppendLinkReport(header);
    Report(header);
    const int count = static_cast<int>(list.size());
    // i counts from 1 for a display such as "3 / 12 : name".
    for (int i = 1; i <= count; ++i) {
      // Once the marker is gone, the remaining items of this list and of later lists are passed
      // over.
      if (!FileExists(marker)) continue;
      const SoftwarePtr& item = list[static_cast<size_t>(i - 1)];
      const std::string text = FormatMsg("%d / %d : %s", {i, count, item->GetName()});
      Panel(" --> " + text, 1);
      if (FileExists(marker)) Number(text);
      // Items without a link are counted and shown but not checked.
      if (item->GetLinkDownload().empty()) continue;
      const bool ok = VerifyLinkItem(item->GetLinkDownload(), item->GetID(), item->GetName());
      // Without a wget no later link can be checked either, whatever its list.
      if (!ok) {
        wget_missing = true;
        break;
      }
    }
  }
  if (wget_missing) {
    // A run that could not check the links never ends as "Finish": the
    // report would read as a list without broken links.
    const LogLine failed(MsgWords("rsverifylinknowget"));
    TryWriteLog("Link check not done: no wget could be run");
    AppendLinkReport(failed);
    AppendLinkReport(LogLine(" "));
    Report(LogLine(""));
    Report(failed);
    Report(LogLine(""));
    Panel(failed.text(), 1);
    Panel(Msg("rsready"), 0);
    // A run that was stopped by deleting the marker gets no VerifyFailed call.
    if (FileExists(marker)) loop_.Sync([&] { sink_->VerifyFailed(failed.text()); });
    ::unlink(marker.c_str());
    return;
  }
  Report(LogLine(""));
  Report(LogLine(MsgWords("rsfinish")));
  Report(LogLine(""));
  Report(LogLine(""));
  Report(LogLine(MsgWords("rsverifylink")));
  Report(LogLine(""));
  AppendLinkReport(LogLine(" "));
  Panel("", 1);
  Panel(Msg("rsready"), 0);
  // Only a run whose marker still exists gets VerifyFinished; the marker is deleted afterwards in
  // either case.
  if (FileExists(marker)) {
    loop_.Sync([&] { sink_->VerifyFinished(); });
  }
  ::unlink(marker.c_str());
}

}  // namespace velno
