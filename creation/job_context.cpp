/*
 * Carries a creation job's status, report and progress to the window and stops its child processes
 * on abort. Each Sync method fires one event through EventsLoop with the shared StatusText or
 * ProgressValue, which the public method sets just before. Abort starts a grace thread once and
 * sends SIGTERM to the watched child. WatchChild and UnwatchChild track that child under child_mu_
 * with a pidfd and a serial number, so GraceLoop sends SIGKILL only to the same child if it
 * outlives kAbortGrace. The destructor wakes that thread and joins it.
 */
#include "creation/job_context.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/helpers.h"
#include "core/log.h"
#include "core/shown_path.h"
#include "core/target_path.h"
#include "drives/drive_scan.h"

namespace velno {

void CreateJob::SyncStatusText() { OnStatus.Fire(EventsLoop(), StatusText); }
void CreateJob::SyncPanelText() { OnPanel.Fire(EventsLoop(), StatusText, StatusPanel); }
void CreateJob::SyncProgressMain() { OnProgressMain.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
// The max events also send ProgressValue, so a caller sets it to the maximum before firing them.
void CreateJob::SyncProgressMainMax() { OnProgressMainMax.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
void CreateJob::SyncProgressFile() { OnProgressFile.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
void CreateJob::SyncProgressFileMax() { OnProgressFileMax.Fire(EventsLoop(), static_cast<int32_t>(ProgressValue)); }
void CreateJob::SyncUSBBuilt() { OnUSBBuilt.Fire(EventsLoop(), DirectExtraction); }
void CreateJob::SyncISOBuilt() { OnISOBuilt.Fire(EventsLoop(), ISOFileName); }
void CreateJob::SyncExtractError() { OnExtractError.Fire(EventsLoop()); }
void CreateJob::SyncUsedSpace() { OnUsedSpace.Fire(EventsLoop(), ProgressValue); }
void CreateJob::SyncStartTimer() { OnStartTimer.Fire(EventsLoop()); }
void CreateJob::SyncStopTimer() { OnStopTimer.Fire(EventsLoop(), Built); }

// What the window shows names the places the user knows, never a held one's
// /proc name (core/shown_path.h), nor the job's own mount of the drive.
std::string CreateJob::ShownDrive(const std::string& text) const {
  return DriveMount ? DriveMount->ShownText(text) : text;
}

void CreateJob::Status(const std::string& text) {
  // Held /proc names are turned back into shown paths first, and then the job's own drive mount is
  // replaced.
  StatusText = ShownDrive(ShownPaths(text));
  SyncStatusText();
}

void CreateJob::Panel(const std::string& text, int32_t panel) {
  StatusText = ShownDrive(ShownPaths(text));
  StatusPanel = panel;
  SyncPanelText();
}

void CreateJob::Report(const LogLine& line) {
  if (!DriveMount) {
    StatusText = line.text();
    // Without a mount, the line is stored and fired as it is.
    return OnReport.Fire(EventsLoop(), line);
  }
  const LogLine shown = DriveMount->ShownLine(line);
  StatusText = shown.text();
  OnReport.Fire(EventsLoop(), shown);
}

void CreateJob::ImageFailed(const std::string& root, const std::string& line) {
  // When an item is current, its name prefixes the line, for example "Foo: cannot copy".
  const LogLine text = CurrentItem.empty() ? LogLine("%s", {line}) : LogLine("%s: %s", {CurrentItem, line});
  // The line goes to the error log below root, the program log and the window, and each call
  // counts one extraction error.
  AppendErrorLogBeneath(root, text);
  TryWriteLog(text);
  Report(text);
  ++ExtractionErrors;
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
  // Events are then delivered through a loop that calls the sink, and every handler keeps the
  // sink's address, so the sink has to outlive this job.
  sink_loop_ = std::make_unique<SinkLoop>(sink);
  Loop = sink_loop_.get();
  JobEvents* s = &sink;
  OnStatus.Bind([s](const std::string& t) { s->SetStatusText(t); });
  OnPanel.Bind([s](const std::string& t, int32_t p) { s->SetPanelText(t, p); });
  OnReport.Bind([s](const LogLine& t) { s->AddReportLine(t); });
  OnProgressMain.Bind([s](int32_t v) { s->SetProgressMain(v); });
  OnProgressMainMax.Bind([s](int32_t v) { s->SetProgressMainMax(v); });
  OnProgressFile.Bind([s](int32_t v) { s->SetProgressFile(v); });
  OnProgressFileMax.Bind([s](int32_t v) { s->SetProgressFileMax(v); });
  OnUsedSpace.Bind([s](int64_t v) { s->AddUsedSpace(v); });
  OnStartTimer.Bind([s] { s->StartTimer(); });
  OnStopTimer.Bind([s](bool ok) { s->StopTimer(ok); });
}

CreateJob::~CreateJob() {
  {
    std::lock_guard<std::mutex> lock(child_mu_);
    // closing_ is set under the lock before the notify, so GraceLoop cannot miss the wakeup
    // between its check and its wait.
    closing_ = true;
  }
  child_cv_.notify_all();
  if (grace_.joinable()) grace_.join();
}

void CreateJob::Abort() {
  // aborted_ is set before the lock is taken, so a child watched after this point is terminated at
  // once by WatchChild.
  aborted_ = true;
  std::lock_guard<std::mutex> lock(child_mu_);
  // The grace thread starts on the first abort only and runs until the job is destroyed.
  if (!grace_.joinable()) grace_ = std::thread([this] { GraceLoop(); });
  if (child_ > 0) TerminateChildLocked();
}

void CreateJob::SignalChildLocked(int sig) {
  // Through the child's pidfd when there is one: it names this child even
  // once it has been waited for, when its number may be another process's.
  if (child_fd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, child_fd_, sig, nullptr, 0);
  } else {
    ::kill(child_, sig);
  }
}

void CreateJob::TerminateChildLocked() {
  SignalChildLocked(SIGTERM);
  // Recording which child got SIGTERM, and when, lets GraceLoop time the grace for that child
  // alone.
  terminated_serial_ = child_serial_;
  terminated_at_ = std::chrono::steady_clock::now();
  child_cv_.notify_all();
}

void CreateJob::GraceLoop() {
  std::unique_lock<std::mutex> lock(child_mu_);
  while (!closing_) {
    // A child that got its SIGTERM and is still watched: wait out its grace.
    const bool pending = child_ > 0 && terminated_serial_ == child_serial_;
    if (!pending) {
      child_cv_.wait(lock);
      continue;
    }
    const uint64_t serial = child_serial_;
    // The wait ends early when the job closes or the child is unwatched or replaced. After
    // kAbortGrace from the SIGTERM, the predicate is still false.
    const bool gone = child_cv_.wait_until(lock, terminated_at_ + kAbortGrace, [&] {
      return closing_ || child_ <= 0 || child_serial_ != serial;
    });
    if (gone) continue;
    // SIGKILL goes to that same child, and clearing the serial keeps the loop from signalling it
    // again.
    SignalChildLocked(SIGKILL);
    terminated_serial_ = 0;  // no further signal to this child
  }
}

void CreateJob::WatchChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(child_mu_);
  // The previous child's pidfd is closed before the new child replaces it.
  if (child_fd_ >= 0) ::close(child_fd_);
  child_ = pid;
  // Not yet waited for, so the number is still this child's.
  child_fd_ = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  // The serial changes on each watch, which ends any pending grace for an earlier child.
  ++child_serial_;
  // A child started after Abort is terminated as soon as it is watched.
  if (aborted_ && child_ > 0) TerminateChildLocked();
}

void CreateJob::UnwatchChild() {
  std::lock_guard<std::mutex> lock(child_mu_);
  child_ = -1;
  if (child_fd_ >= 0) ::close(child_fd_);
  child_fd_ = -1;
  // The notify lets GraceLoop stop waiting on a child that has ended.
  child_cv_.notify_all();
}

int32_t CreateJob::ItemBarValue(int64_t bytes) const {
  // A zero or negative size or byte count gives 0, and bytes at or beyond the size give the full
  // bar.
  if (ItemSize <= 0 || bytes <= 0) return 0;
  if (bytes >= ItemSize) return kItemBarMax;
  // bytes < ItemSize: the product fits unless the image is beyond 90 PB.
  const int64_t share = bytes <= INT64_MAX / kItemBarMax ? bytes * kItemBarMax / ItemSize
                                                         : bytes / (ItemSize / kItemBarMax);
  return static_cast<int32_t>(std::min<int64_t>(share, kItemBarMax));
}

// With direct extraction the files go straight under the drive's mount, otherwise into the
// temporary folder; both roots get a trailing slash.
std::string CreateJob::TargetRoot() const { return (DirectExtraction ? MountPoint : TempFolder) + "/"; }

std::string CreateJob::DriveRoot() const { return MountPoint + "/"; }

}  // namespace velno
