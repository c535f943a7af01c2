// The GUI loop of the program: worker events run on the GTK main loop.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/events.h"

namespace velno::ui {

class GtkEventLoop final : public EventLoop {
 public:
  // Must be constructed on the GUI thread.
  GtkEventLoop();
  void Sync(const std::function<void()>& fn) override;
  void Post(std::function<void()> fn) override;
  bool OnGuiThread() const override;
  void Close() override;

 private:
  struct Call;
  static gboolean RunCall(gpointer data);
  std::thread::id gui_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Keeps the GUI loop turning on this (the GUI) thread until done() answers
// true (then true) or timeout_ms have passed (then false; a negative
// timeout_ms waits without limit).
bool TurnLoopUntil(const std::function<bool()>& done, int timeout_ms = -1);

// Runs wait on a helper thread and keeps the GUI loop turning on this (the
// GUI) thread until it returns: a job that waits for the GUI loop right now
// can then end. Used when a binding goes and waits for its jobs.
void WaitTurningLoop(const std::function<void()>& wait);

}  // namespace velno::ui
