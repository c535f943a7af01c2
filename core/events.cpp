/*
 * Carries events from workers to the GUI thread and keeps the worker threads. GuiLoop gives the
 * installed loop, or a fallback QueuedEventLoop if none is installed. QueuedEventLoop keeps one
 * queue under a mutex: Post adds an item and returns, while Sync adds an item with a started/done
 * state and blocks until the pumping thread marks it done or Close releases it. The thread that
 * last pumped counts as the GUI thread. WorkerRegistry runs each body on its own pthread, counts
 * unfinished jobs, and joins finished threads in Reap or all of them in JoinAll.
 */
#include "core/events.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "core/helpers.h"
#include "core/log.h"

namespace velno {

namespace {

QueuedEventLoop& FallbackLoop() {
  static QueuedEventLoop loop;
  return loop;
}

EventLoop* g_loop = nullptr;

}  // namespace

// The pointer is stored as given and never deleted here; SetGuiLoop(nullptr) goes back to the
// fallback loop.
EventLoop& GuiLoop() { return g_loop ? *g_loop : FallbackLoop(); }
void SetGuiLoop(EventLoop* loop) { g_loop = loop; }

// ---- QueuedEventLoop ----

QueuedEventLoop::QueuedEventLoop() : gui_(std::this_thread::get_id()) {}

QueuedEventLoop::~QueuedEventLoop() { Close(); }

bool QueuedEventLoop::OnGuiThread() const {
  std::lock_guard<std::mutex> lock(mu_);
  // gui_ is read under the lock because RunPending rewrites it.
  return std::this_thread::get_id() == gui_;
}

void QueuedEventLoop::Sync(const std::function<void()>& fn) {
  // On the GUI thread fn runs at once, because queueing it would wait on a queue that only this
  // thread drains.
  if (OnGuiThread()) {
    if (!closed_) fn();
    return;
  }
  auto state = std::make_shared<SyncState>();
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return;
  // Capturing fn by reference is sound only because this call does not return while the GUI thread
  // may still run it.
  queue_.push_back({[&fn] { fn(); }, state});
  cv_.notify_all();
  // After Close() a waiting worker is released, unless the GUI thread has
  // already begun its event (which still reads the worker's arguments).
  cv_.wait(lock, [&] { return state->done || (closed_ && !state->started); });
}

void QueuedEventLoop::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  queue_.push_back({std::move(fn), nullptr});
  cv_.notify_all();
}

void QueuedEventLoop::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  // Dropping the queue discards posted items and unstarted Sync items; notify_all then wakes their
  // callers, whose state shows closed and not started.
  queue_.clear();
  cv_.notify_all();
}

size_t QueuedEventLoop::RunPending() {
  size_t n = 0;
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Each pump makes the calling thread the GUI thread.
      gui_ = std::this_thread::get_id();
      if (queue_.empty() || closed_) return n;
      item = std::move(queue_.front());
      queue_.pop_front();
      // started is set under the lock before fn runs, so a Close that comes during the run keeps
      // the worker waiting until done.
      if (item.state) item.state->started = true;
    }
    // fn runs outside the lock, so it can itself call Post, Sync or OnGuiThread.
    item.fn();
    ++n;
    if (item.state) {
      std::lock_guard<std::mutex> lock(mu_);
      item.state->done = true;
      cv_.notify_all();
    }
  }
}

bool QueuedEventLoop::RunUntil(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    RunPending();
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    // The deadline is checked after pred, so a pred that holds on the last pass still returns
    // true.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps at most 20 ms per wait, so a pred that turns true without any new event is still
    // seen; with nothing queued, a 100 ms timeout gives about five checks.
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                   [&] { return !queue_.empty() || closed_; });
  }
}

// ---- WorkerRegistry ----

struct WorkerRegistry::Job {
  std::string name;
  std::function<void()> body;
  pthread_t thread{};
  // Atomic because the worker writes it without the registry mutex while Running and Reap read it.
  std::atomic<bool> finished{false};
  bool joined = false;
};

WorkerRegistry::~WorkerRegistry() { JoinAll(); }

void WorkerRegistry::Start(const std::string& name, std::function<void()> body) {
  auto job = std::make_shared<Job>();
  job->name = name;
  // The thread runs a wrapper that marks the job finished; an exception that
  // escapes a body is logged and ends that job only.
  Job* raw = job.get();
  // Built on the heap because pthread_create passes a single void*; the thread deletes it after
  // running, and Start deletes it if no thread was created.
  auto wrapper = new std::function<void()>([raw, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      try {
        WriteLog("Worker %s ended by an error: %s", {raw->name, e.what()});
      } catch (...) {
      }
    } catch (...) {
    }
    // Set after the body ends, whether it returned or threw, so Running and Reap stop counting the
    // job.
    raw->finished = true;
  });
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Listed before the thread starts, so even a body that ends at once is joined later.
    jobs_.push_back(job);
  }
  int rc = pthread_create(&job->thread, &attr, [](void* arg) -> void* {
    auto* fn = static_cast<std::function<void()>*>(arg);
    (*fn)();
    delete fn;
    return nullptr;
  }, wrapper);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete wrapper;
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.remove(job);
    throw std::runtime_error("cannot start worker thread " + name);
  }
}

size_t WorkerRegistry::Running(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& j : jobs_)
    if (j->name == name && !j->finished) ++n;
  return n;
}

size_t WorkerRegistry::RunningTotal() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& j : jobs_)
    if (!j->finished) ++n;
  return n;
}

void WorkerRegistry::Reap() {
  std::list<std::shared_ptr<Job>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joins run outside the lock, so Start and Running are not held up while threads are joined.
  for (auto& j : done) pthread_join(j->thread, nullptr);
}

void WorkerRegistry::JoinAll() {
  std::list<std::shared_ptr<Job>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap empties jobs_, so a later JoinAll (such as the destructor's) does not join the same
    // threads again.
    all.swap(jobs_);
  }
  for (auto& j : all) pthread_join(j->thread, nullptr);
}

}  // namespace velno
