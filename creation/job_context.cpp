#include "creation/job_context.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>

namespace velno {

void CreateJob::SyncStatusText() { OnStatus.Fire(EventsLoop(), StatusText); }
void CreateJob::SyncPanelText() { OnPanel.Fire(EventsLoop(), StatusText, StatusPanel); }
void CreateJob::SyncReportLine() { OnReport.Fire(EventsLoop(), StatusText); }
void CreateJob::SyncProgressMain() { OnProgressMain.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
void CreateJob::SyncProgressMainMax() { OnProgressMainMax.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
void CreateJob::SyncProgressFile() { OnProgressFile.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
void CreateJob::SyncProgressFileMax() { OnProgressFileMax.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
void CreateJob::SyncUSBBuilt() { OnUSBBuilt.Fire(EventsLoop(), DirectExtraction); }
void CreateJob::SyncISOBuilt() { OnISOBuilt.Fire(EventsLoop(), ISOFileName); }
void CreateJob::SyncExtractError() { OnExtractError.Fire(EventsLoop()); }
void CreateJob::SyncUsedSpace() { OnUsedSpace.Fire(EventsLoop(), ProgressValue); }
void CreateJob::SyncStartTimer() { OnStartTimer.Fire(EventsLoop()); }
void CreateJob::SyncStopTimer() { OnStopTimer.Fire(EventsLoop(), Built); }

void CreateJob::Status(const std::string& text) {
  StatusText = text;
  SyncStatusText();
}

void CreateJob::Panel(const std::string& text, int32_t panel) {
  StatusText = text;
  StatusPanel = panel;
  SyncPanelText();
}

void CreateJob::Report(const std::string& text) {
  StatusText = text;
  SyncReportLine();
}

void CreateJob::ProgressMain(int64_t value) {
  ProgressValue = value;
  SyncProgressMain();
}

void CreateJob::ProgressMainMax(int64_t value) {
  ProgressValue = value;
  SyncProgressMainMax();
}

void CreateJob::ProgressFile(int64_t value) {
  ProgressValue = value;
  SyncProgressFile();
}

void CreateJob::UsedSpace(int64_t bytes) {
  ProgressValue = bytes;
  SyncUsedSpace();
}

void CreateJob::UseJobEvents(JobEvents& sink) {
  sink_loop_ = std::make_unique<SinkLoop>(sink);
  Loop = sink_loop_.get();
  JobEvents* s = &sink;
  OnStatus.Bind([s](const std::string& t) { s->SetStatusText(t); });
  OnPanel.Bind([s](const std::string& t, int32_t p) { s->SetPanelText(t, p); });
  OnReport.Bind([s](const std::string& t) { s->AddReportLine(t); });
  OnProgressMain.Bind([s](int32_t v) { s->SetProgressMain(v); });
  OnProgressMainMax.Bind([s](int32_t v) { s->SetProgressMainMax(v); });
  OnProgressFile.Bind([s](int32_t v) { s->SetProgressFile(v); });
  OnProgressFileMax.Bind([s](int32_t v) { s->SetProgressFileMax(v); });
  OnUsedSpace.Bind([s](int64_t v) { s->AddUsedSpace(v); });
  OnStartTimer.Bind([s] { s->StartTimer(); });
  OnStopTimer.Bind([s](bool ok) { s->StopTimer(ok); });
}

void CreateJob::Abort() {
  aborted_ = true;
  std::lock_guard<std::mutex> lock(child_mu_);
  if (child_ > 0) ::kill(child_, SIGTERM);
}

void CreateJob::WatchChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(child_mu_);
  child_ = pid;
  if (aborted_ && child_ > 0) ::kill(child_, SIGTERM);
}

void CreateJob::UnwatchChild() {
  std::lock_guard<std::mutex> lock(child_mu_);
  child_ = -1;
}

int32_t CreateJob::ItemBarValue(int64_t bytes) const {
  if (ItemSize <= 0 || bytes <= 0) return 0;
  if (bytes >= ItemSize) return kItemBarMax;
  // bytes < ItemSize: the product fits unless the image is beyond 90 PB.
  const int64_t share = bytes <= INT64_MAX / kItemBarMax ? bytes * kItemBarMax / ItemSize
                                                         : bytes / (ItemSize / kItemBarMax);
  return static_cast<int32_t>(std::min<int64_t>(share, kItemBarMax));
}

std::string CreateJob::TargetRoot() const { return (DirectExtraction ? MountPoint : TempFolder) + "/"; }

std::string CreateJob::DriveRoot() const { return MountPoint + "/"; }

}  // namespace velno
