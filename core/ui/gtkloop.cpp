#include "core/ui/gtkloop.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace velno::ui {

struct GtkEventLoop::Call {
  GtkEventLoop* loop;
  std::function<void()> fn;
  bool sync = false;
  bool started = false;
  bool done = false;
};

GtkEventLoop::GtkEventLoop() : gui_(std::this_thread::get_id()) {}

bool GtkEventLoop::OnGuiThread() const { return std::this_thread::get_id() == gui_; }

gboolean GtkEventLoop::RunCall(gpointer data) {
  auto* call = static_cast<Call*>(data);
  GtkEventLoop* loop = call->loop;
  {
    std::lock_guard<std::mutex> lock(loop->mu_);
    if (loop->closed_) {
      call->done = true;
      loop->cv_.notify_all();
      if (!call->sync) delete call;
      return G_SOURCE_REMOVE;
    }
    call->started = true;
  }
  call->fn();
  if (call->sync) {
    std::lock_guard<std::mutex> lock(loop->mu_);
    call->done = true;
    loop->cv_.notify_all();
  } else {
    delete call;
  }
  return G_SOURCE_REMOVE;
}

void GtkEventLoop::Sync(const std::function<void()>& fn) {
  if (OnGuiThread()) {
    if (!closed_) fn();
    return;
  }
  // The call lives on the worker's stack until the GUI thread has run it or
  // the loop has been closed before it began.
  auto call = std::make_shared<Call>();
  call->loop = this;
  call->fn = [&fn] { fn(); };
  call->sync = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
  }
  // Always queued on the main context (never run on this thread, even when
  // no thread iterates the context right now). The source holds its own
  // reference, so the call stays alive if Close() releases this worker first.
  auto* holder = new std::shared_ptr<Call>(call);
  g_idle_add_full(G_PRIORITY_DEFAULT,
                  [](gpointer data) -> gboolean {
                    auto* h = static_cast<std::shared_ptr<Call>*>(data);
                    return RunCall(h->get());
                  },
                  holder, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return call->done || (closed_ && !call->started); });
}

void GtkEventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
  }
  auto* call = new Call{this, std::move(fn), false, false, false};
  g_idle_add(&GtkEventLoop::RunCall, call);
}

void GtkEventLoop::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool TurnLoopUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void WaitTurningLoop(const std::function<void()>& wait) {
  std::atomic<bool> done{false};
  std::thread waiter([&wait, &done] {
    wait();
    done = true;
  });
  TurnLoopUntil([&done] { return done.load(); });
  waiter.join();
}

}  // namespace velno::ui
