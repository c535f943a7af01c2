// The window's download service: the queue (downloads/queue.h) behind the
// DownloadService that the catalogue tabs and the start-up call, and the
// single link check that comes before queueing an item or reporting whether
// its file is on-line.
#pragma once

#include "core/events.h"
#include "core/services.h"
#include "downloads/linkcheck.h"
#include "downloads/queue.h"

namespace velno {

class QueueDownloadService final : public DownloadService, public LinkCheckHost {
 public:
  QueueDownloadService(DownloadQueue& queue, DownloadView& view, EventLoop& loop, WorkerRegistry& registry);

  // DownloadService
  void LoadDownloadList(const std::string& path) override;
  bool QueueEmpty() const override;
  int Done() const override;
  int Queued() const override;
  void CloseAll() override;
  void AddDownload(const SoftwarePtr& item, bool ask) override;
  void testLinkDown(const SoftwarePtr& item) override;
  void ResetCounters() override;

  // LinkCheckHost
  void SetPanelText(const std::string& text, int panel) override;
  void SetStatusText(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  void AddReportLine(const LogLine& text) override;
  void LinkChecked(int64_t size, const SoftwarePtr& item, bool ask, bool queue) override;

 private:
  void StartCheck(const SoftwarePtr& item, bool ask, bool queue);

  DownloadQueue& queue_;
  DownloadView& view_;
  EventLoop& loop_;
  WorkerRegistry& registry_;
};

}  // namespace velno
