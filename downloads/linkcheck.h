// Link checks with wget in spider mode (the link is asked for, nothing is
// downloaded): the single check before an item is queued or when its link is
// tested (TVerificaLink), and the check of every catalogue link
// (TWget) that writes the broken ones into verifica_link.txt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/events.h"
#include "core/software.h"
#include "downloads/wget.h"

namespace velno {

// What a spider log says: the size announced (-1 no answer found, 0 none
// announced). Where a redirect leads is never read here: SpiderFollowing
// follows redirects by the downloads' rule.
struct SpiderAnswer {
  int64_t size = -1;
};
// Reads the log of one single check (the server's answers that the log shows
// are skipped). name and link only go into the log.
SpiderAnswer ParseSpiderLog(const std::string& log_text, const std::string& name, const std::string& link);

// Runs wget --spider on link with its log in log_path and waits for it
// (standard output read and dropped). False when wget could not start.
bool RunSpider(bool use_system_wget, const std::string& link, const std::string& log_path,
               const WgetLimits& limits = {});

// A check of link that follows its redirects as a download does
// (FollowRedirect: at most kMaxRedirects, never from https to anything but
// https), one wget each, the log of the last in log_path.
struct SpiderRun {
  bool ran = false;                // every wget could be started
  std::optional<std::string> log;  // the last check's log (nullopt: none appeared)
  std::string url;                 // the address the last check asked for
  std::string refused;             // why a redirect was not followed ("" none)
};
SpiderRun SpiderFollowing(bool use_system_wget, const std::string& link, const std::string& log_path,
                          const WgetLimits& limits, int tries, int step_ms);

// Reads a wget log once it exists (tries steps of step_ms) and is no longer
// in use (bounded); nullopt when it never appeared.
std::optional<std::string> ReadWgetLog(const std::string& path, int tries, int step_ms);

// The window's side of a single check (GUI thread).
class LinkCheckHost {
 public:
  virtual ~LinkCheckHost() = default;
  virtual void SetPanelText(const std::string& text, int panel) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
  // A line of the report tab.
  virtual void AddReportLine(const LogLine& text) = 0;
  // The result: size as ParseSpiderLog gives it.
  virtual void LinkChecked(int64_t size, const SoftwarePtr& item, bool ask, bool queue) = 0;
};

// One check of one item's link; queue selects the result: queueing
// (AddToDownloadList) or the on-line report (VerifyLinkEnded).
class TVerificaLink : public std::enable_shared_from_this<TVerificaLink> {
 public:
  TVerificaLink(SoftwarePtr item, bool use_system_wget, bool ask, bool queue, LinkCheckHost& host, EventLoop& loop);
  // Timeouts, tries and the certificates wget checks https servers with.
  void SetLimits(const WgetLimits& limits) { limits_ = limits; }
  void Start(WorkerRegistry& registry);
  // The check; whatever fails in it ends as a failed check (size -1) that
  // the host is told of.
  void Execute();

 private:
  // The check itself; false when it ends without a result (a link that is
  // not checked).
  bool Check(int64_t& size);

  SoftwarePtr item_;
  bool use_system_;
  bool ask_;
  bool queue_;
  LinkCheckHost& host_;
  EventLoop& loop_;
  std::string name_, link_;
  std::string new_link_;  // where a redirect led
  std::string refused_;   // why a redirect was not followed
  WgetLimits limits_;
};

// The check of every catalogue link.
struct LinkCheckLists {
  SoftwareList av, ut, lnx, sof, ex;
};

// The dialog's and the main window's side of the all-links check (GUI thread).
class LinkReportSink {
 public:
  virtual ~LinkReportSink() = default;
  virtual void ShowType(const std::string& text) = 0;
  virtual void ShowNumber(const std::string& text) = 0;
  virtual void VerifyFinished() = 0;
  // The run could not check the links (no wget could be run); text says so.
  virtual void VerifyFailed(const std::string& text) = 0;
  virtual void AddReportLine(const LogLine& text) = 0;
  virtual void SetPanelText(const std::string& text, int panel) = 0;
};

// Appends one line to <program folder>/verifica_link.txt.
void AppendLinkReport(const LogLine& line);

// The run marker <program folder>/tools/check.txt: the check goes on only
// while it exists; the dialog's button deletes it.
std::string LinkCheckMarker();

class TWget : public std::enable_shared_from_this<TWget> {
 public:
  // The sink is held until the thread's last event. The lists are copies of
  // the catalogue's item pointers: a reload of the catalogue does not change them.
  TWget(LinkCheckLists lists, std::shared_ptr<LinkReportSink> sink, EventLoop& loop);
  void Start(WorkerRegistry& registry);
  void Execute();
  bool Ended() const { return ended_; }

  // 1 working, 0 broken, -1 no wget available; why tells why a redirect of
  // a broken link was not followed ("" otherwise).
  int CheckLinkWithWget(const std::string& link, const std::string& name, std::string* why = nullptr);
  void SetLimits(const WgetLimits& limits) { limits_ = limits; }

 private:
  bool VerifyLinkItem(const std::string& link, const std::string& id, const std::string& name);
  void Type(const std::string& text);
  void Number(const std::string& text);
  void Report(const LogLine& line);
  void Panel(const std::string& text, int panel);

  LinkCheckLists lists_;
  std::shared_ptr<LinkReportSink> sink_;
  EventLoop& loop_;
  std::atomic<bool> ended_{false};
  WgetLimits limits_;
};

}  // namespace velno
