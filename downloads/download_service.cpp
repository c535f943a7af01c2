/*
 * Adapts DownloadQueue to DownloadService and LinkCheckHost. Queue queries and list calls go
 * straight to the queue; adding or testing an item first starts a TVerificaLink on the worker
 * registry, whose result returns through LinkChecked. Status, panel and report lines from the
 * check go to the DownloadView.
 */
#include "downloads/download_service.h"

#include "core/log.h"
#include "core/program_folder_check.h"
#include "core/settings.h"
#include "core/tools_archive.h"
#include "core/ui_port.h"

namespace velno {

QueueDownloadService::QueueDownloadService(DownloadQueue& queue, DownloadView& view, EventLoop& loop,
                                           WorkerRegistry& registry)
    : queue_(queue), view_(view), loop_(loop), registry_(registry) {}

void QueueDownloadService::LoadDownloadList(const std::string& path) { queue_.LoadDownloadList(path); }
bool QueueDownloadService::QueueEmpty() const { return queue_.Rows().empty(); }
int QueueDownloadService::Done() const { return queue_.Run().done; }
int QueueDownloadService::Queued() const { return queue_.Run().queued; }
void QueueDownloadService::CloseAll() { queue_.CloseAll(); }
void QueueDownloadService::ResetCounters() { queue_.ResetCounters(); }

void QueueDownloadService::StartCheck(const SoftwarePtr& item, bool ask, bool queue) {
  if (!item) return;
  // The label names the refused action to RootJobMayStart.
  if (!RootJobMayStart(queue ? "The download" : "The link check")) return;
  // A missing key means the program's own wget here.
  const bool repo = SettingExists("Download", "repo") && ReadSettingBool("Download", "repo", false);
  // Without a usable wget no check starts.
  if (!EnsureWget(repo)) return;
  auto check = std::make_shared<TVerificaLink>(item, repo, ask, queue, *this, loop_);
  check->Start(registry_);
}

void QueueDownloadService::AddDownload(const SoftwarePtr& item, bool ask) {
  if (!item) return;
  TryWriteLog("Adding Download %s", {item->GetName()});
  StartCheck(item, ask, true);
}

void QueueDownloadService::testLinkDown(const SoftwarePtr& item) { StartCheck(item, false, false); }

void QueueDownloadService::SetPanelText(const std::string& text, int panel) { view_.SetPanelText(text, panel); }
void QueueDownloadService::SetStatusText(const std::string& text) { view_.SetStatusText(text); }
void QueueDownloadService::ShowMessage(const std::string& text) { ::velno::ShowMessage(text); }
void QueueDownloadService::AddReportLine(const LogLine& text) { view_.AddReportLine(text); }

void QueueDownloadService::LinkChecked(int64_t size, const SoftwarePtr& item, bool ask, bool queue) {
  // The queue flag given to StartCheck travels through the check and picks here between queueing
  // the item and reporting the link test.
  if (queue) queue_.AddToDownloadList(size, item, ask);
  else queue_.VerifyLinkEnded(size, item, ask);
}

}  // namespace velno
