// A recording JobEvents for tests. Synchronize runs through a QueuedEventLoop
// whose GUI thread is the test's thread, so a worker job's events really hop
// to the "GUI thread": they run only while the test pumps the loop (Pump,
// PumpUntil, or WhilePumping around a call that waits for jobs). Targets that
// run anywhere but on the GUI thread are counted in off_gui.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/job_events.h"

namespace velno::test {

class RecordingJobEvents : public JobEvents {
 public:
  void Synchronize(const std::function<void()>& fn) override {
    if (!loop_.OnGuiThread()) ++hops;
    loop_.Sync(fn);
  }

  void AddReportLine(const LogLine& text_line) override {
    const std::string& text = text_line.text();
    Check();
    report.push_back(text);
  }
  void SetStatusText(const std::string& text) override {
    Check();
    status.push_back(text);
  }
  void SetPanelText(const std::string& text, int panel) override {
    Check();
    if (panel >= 0 && panel < 5) panels[panel] = text;
    panel_log.push_back(std::to_string(panel) + ":" + text);
  }
  void SetProgressMain(int32_t position) override {
    Check();
    progress.push_back(position);
  }
  void SetProgressMainMax(int32_t maximum) override {
    Check();
    progress_max = maximum;
  }
  void SetProgressFile(int32_t position) override {
    Check();
    file_progress.push_back(position);
  }
  void SetProgressFileMax(int32_t maximum) override {
    Check();
    file_progress_max = maximum;
  }
  void StartTimer() override {
    Check();
    ++timer_starts;
  }
  void StopTimer(bool success) override {
    Check();
    timer_stops.push_back(success);
  }
  void AddUsedSpace(int64_t bytes) override {
    Check();
    used_space += bytes;
  }

  // The report as one text, a line per entry.
  std::string Report() const {
    std::string all;
    for (const auto& l : report) all += l + "\n";
    return all;
  }

  // Runs the queued events; returns their number.
  size_t Pump() { return loop_.RunPending(); }
  // Runs events until pred() holds or timeout_ms passes.
  bool PumpUntil(const std::function<bool()>& pred, int timeout_ms = 30000) { return loop_.RunUntil(pred, timeout_ms); }
  // Runs a call that blocks until jobs end (e.g. WaitForJobs) on a helper
  // thread while this thread keeps pumping the jobs' events.
  void WhilePumping(const std::function<void()>& blocking) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      blocking();
      done = true;
      loop_.Post([] {});  // wake the pump
    });
    loop_.RunUntil([&] { return done.load(); }, 24 * 3600 * 1000);
    t.join();
    Pump();
  }
  QueuedEventLoop& Loop() { return loop_; }

  std::vector<std::string> report, status, panel_log;
  std::string panels[5];
  std::vector<int32_t> progress, file_progress;
  int32_t progress_max = 0, file_progress_max = 0;
  int timer_starts = 0;
  std::vector<bool> timer_stops;
  int64_t used_space = 0;
  std::atomic<int> hops{0};     // events that came from another thread
  std::atomic<int> off_gui{0};  // targets that ran off the GUI thread (must stay 0)

 private:
  void Check() {
    if (!loop_.OnGuiThread()) ++off_gui;
  }
  QueuedEventLoop loop_;
};

}  // namespace velno::test
