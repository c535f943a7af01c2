// What the main window does each time it becomes the active window: lay out
// the controls, set the caption and the status texts, and test the Internet
// connection. The test runs on a worker thread so that the window never
// waits for it; its answer comes back to the GUI thread, which then starts a
// catalogue update (one at a time) and applies the news banner.
#pragma once

#include <memory>
#include <string>

#include "core/events.h"
#include "core/services.h"

namespace velno {

class ActivationHost {
 public:
  virtual ~ActivationHost() = default;
  // Fixed sizes and font sizes of the controls, and font size 10 for the window.
  virtual void AdjustMainLayout() = 0;
  virtual void SetPanelText(int panel, const std::string& text) = 0;
  // Sets the window caption and remembers it as the caption at rest.
  virtual void SetWindowTitle(const std::string& caption) = 0;
  virtual void SetMenuCaption(const std::string& item, const std::string& caption) = 0;
};

class Activation {
 public:
  // The reply limit of the connectivity test in ms; ping's deadline is the
  // same time in whole seconds.
  static constexpr int kPingLimitMs = 2000;

  Activation(ActivationHost& host, Services& services, WorkerRegistry& workers, EventLoop& loop);

  // The activation handler (GUI thread). Starts a connectivity test unless
  // one is still running.
  void OnActivate();

  // The window's loop has ended: an answer still to come is dropped, so no
  // update starts any more (GUI thread).
  void Stop() { alive_.reset(); }
  // The once-per-run offer of a newer version.
  UpdateOffer& Offer() { return offer_; }
  // Number of connectivity tests and update runs started so far.
  int PingsStarted() const { return pings_started_; }
  int UpdatesStarted() const { return updates_started_; }

  static constexpr const char* kPingJob = "connectivity";
  static constexpr const char* kUpdateJob = "update";

 private:
  void OnTestResult(bool connected, bool banner_arrived);

  ActivationHost& host_;
  Services& services_;
  WorkerRegistry& workers_;
  EventLoop& loop_;
  UpdateOffer offer_;
  // Answers that arrive after the window has gone are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  int pings_started_ = 0;
  int updates_started_ = 0;
};

}  // namespace velno
