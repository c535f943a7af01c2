// How the drive tools' workers (format, digests, disc jobs) reach the window.
// A worker never touches a widget: it calls Synchronize with a small function,
// which the window runs on the GUI thread while the worker waits; inside it the
// function calls the targets below. The window binds these to its callbacks
// (report tab, status label, status-bar panels, progress bar). Handlers that
// already run on the GUI thread call the targets directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velno {

class JobEvents {
 public:
  virtual ~JobEvents() = default;

  // Runs fn on the GUI thread and returns when it has run. Called from worker
  // threads; when called on the GUI thread itself it runs fn at once.
  virtual void Synchronize(const std::function<void()>& fn) = 0;

  // Targets (GUI thread only).
  virtual void AddReportLine(const std::string& text) = 0;   // one line appended to the report
  virtual void SetStatusText(const std::string& text) = 0;   // caption and hint of the status label
  virtual void SetPanelText(const std::string& text, int panel) = 0;  // a status-bar panel
  virtual void SetProgress(int32_t position) = 0;             // the job's progress bar
  virtual void SetProgressMax(int32_t maximum) = 0;
};

// What a worker uses: each call runs its target through Synchronize.
class WorkerEvents {
 public:
  explicit WorkerEvents(JobEvents& sink) : sink_(sink) {}
  void Report(const std::string& text) { sink_.Synchronize([&] { sink_.AddReportLine(text); }); }
  void Status(const std::string& text) { sink_.Synchronize([&] { sink_.SetStatusText(text); }); }
  void Panel(const std::string& text, int panel = 1) {
    sink_.Synchronize([&] { sink_.SetPanelText(text, panel); });
  }
  void Progress(int32_t position) { sink_.Synchronize([&] { sink_.SetProgress(position); }); }
  void ProgressMax(int32_t maximum) { sink_.Synchronize([&] { sink_.SetProgressMax(maximum); }); }
  // A job-end event: fn runs on the GUI thread.
  void OnGui(const std::function<void()>& fn) { sink_.Synchronize(fn); }
  JobEvents& sink() { return sink_; }

 private:
  JobEvents& sink_;
};

}  // namespace velno
