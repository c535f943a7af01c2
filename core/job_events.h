// The one road from worker jobs to the window. A worker never touches a
// widget: it calls Synchronize with a small function, which the window runs
// on the GUI thread while the worker waits; inside it the function calls the
// targets below. The window implements JobEvents once, next to the main
// window; tests record it (tests/support/recording_job_events.h). Code that
// already runs on the GUI thread may call the targets directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/log.h"

namespace velno {

class JobEvents {
 public:
  virtual ~JobEvents() = default;

  // Runs fn on the GUI thread and returns when it has run. Called from worker
  // threads; when called on the GUI thread itself it runs fn at once.
  virtual void Synchronize(const std::function<void()>& fn) = 0;

  // Targets (GUI thread only).
  virtual void AddReportLine(const LogLine& text) = 0;            // one line appended to the report
  virtual void SetStatusText(const std::string& text) = 0;            // caption and hint of the status label
  virtual void SetPanelText(const std::string& text, int panel) = 0;  // a status-bar panel
  virtual void SetProgressMain(int32_t position) = 0;   // the current file's or item's bar (ProgressBarF1C)
  virtual void SetProgressMainMax(int32_t maximum) = 0;
  virtual void SetProgressFile(int32_t position) = 0;   // the whole job's bar (ProgressBarF2C, percentage caption)
  virtual void SetProgressFileMax(int32_t maximum) = 0;
  virtual void StartTimer() = 0;                        // the job's elapsed-time display starts
  virtual void StopTimer(bool success) = 0;             // ... and stops (the end colour follows success)
  virtual void AddUsedSpace(int64_t bytes) = 0;         // bytes written to the chosen drive so far
};

// What a worker uses: each call runs its target through Synchronize.
class WorkerEvents {
 public:
  explicit WorkerEvents(JobEvents& sink) : sink_(sink) {}
  void Report(const LogLine& line) { sink_.Synchronize([&] { sink_.AddReportLine(line); }); }
  void Report(LogWords words, std::initializer_list<LogValue> values = {}) { Report(LogLine(words, values)); }
  void Status(const std::string& text) { sink_.Synchronize([&] { sink_.SetStatusText(text); }); }
  void Panel(const std::string& text, int panel = 1) {
    sink_.Synchronize([&] { sink_.SetPanelText(text, panel); });
  }
  void ProgressMain(int32_t position) { sink_.Synchronize([&] { sink_.SetProgressMain(position); }); }
  void ProgressMainMax(int32_t maximum) { sink_.Synchronize([&] { sink_.SetProgressMainMax(maximum); }); }
  void ProgressFile(int32_t position) { sink_.Synchronize([&] { sink_.SetProgressFile(position); }); }
  void ProgressFileMax(int32_t maximum) { sink_.Synchronize([&] { sink_.SetProgressFileMax(maximum); }); }
  void StartTimer() { sink_.Synchronize([&] { sink_.StartTimer(); }); }
  void StopTimer(bool success) { sink_.Synchronize([&] { sink_.StopTimer(success); }); }
  void UsedSpace(int64_t bytes) { sink_.Synchronize([&] { sink_.AddUsedSpace(bytes); }); }
  // A job-end event: fn runs on the GUI thread.
  void OnGui(const std::function<void()>& fn) { sink_.Synchronize(fn); }
  JobEvents& sink() { return sink_; }

 private:
  JobEvents& sink_;
};

}  // namespace velno
