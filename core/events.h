// The road from worker threads to the window. A worker never touches a
// widget: it fills the arguments of an event and runs the event's target on
// the GUI thread through EventLoop::Sync, which returns only after the GUI
// thread has run it, so the worker waits for the window and the arguments
// need no lock. An event whose target is not bound is not fired.
//
// The GTK program installs its loop (core/ui); tests use QueuedEventLoop,
// whose "GUI thread" is whichever thread pumps it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velno {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs fn on the GUI thread and returns after it has run; on the GUI thread
  // itself fn runs at once. After Close() nothing runs and Sync returns at once.
  virtual void Sync(const std::function<void()>& fn) = 0;
  // Queues fn to run on the GUI thread later and returns at once.
  virtual void Post(std::function<void()> fn) = 0;
  virtual bool OnGuiThread() const = 0;
  // The GUI stops taking events (the program is ending): waiting workers are
  // released and later events are dropped.
  virtual void Close() = 0;
};

// The installed loop (the program's GTK loop, or a test's).
EventLoop& GuiLoop();
void SetGuiLoop(EventLoop* loop);

// One event of a worker thread: a bound target (or none) fired through the
// GUI loop with the event's arguments.
template <class... Args>
class WorkerEvent {
 public:
  using Target = std::function<void(Args...)>;
  WorkerEvent() = default;
  explicit WorkerEvent(Target t) : target_(std::move(t)) {}
  void Bind(Target t) { target_ = std::move(t); }
  bool IsSet() const { return static_cast<bool>(target_); }
  // Runs the target on the GUI thread and waits for it; does nothing when no
  // target is bound.
  void Fire(Args... args) const { Fire(GuiLoop(), args...); }
  void Fire(EventLoop& loop, Args... args) const {
    if (!target_) return;
    loop.Sync([&] { target_(args...); });
  }

 private:
  Target target_;
};

// An event loop for tests and for code that has no GTK: the thread that
// calls RunPending()/RunUntil() is the GUI thread (the constructing thread
// until then).
class QueuedEventLoop final : public EventLoop {
 public:
  QueuedEventLoop();
  ~QueuedEventLoop() override;
  void Sync(const std::function<void()>& fn) override;
  void Post(std::function<void()> fn) override;
  bool OnGuiThread() const override;
  void Close() override;

  // Runs every queued event (also those queued while running); returns their number.
  size_t RunPending();
  // Runs events as they come until pred() holds or timeout_ms passes; true when pred() held.
  bool RunUntil(const std::function<bool()>& pred, int timeout_ms);

 private:
  struct SyncState {
    bool started = false;
    bool done = false;
  };
  struct Item {
    std::function<void()> fn;
    std::shared_ptr<SyncState> state;  // set for Sync items
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::thread::id gui_;
  bool closed_ = false;
};

// Worker threads of the window. A worker is a job whose thread runs its body
// and ends; the registry keeps the threads so that nothing dangles: finished
// threads are joined by Reap(), the rest by JoinAll() when the program ends.
// Each thread gets a stack of 4 MiB.
class WorkerRegistry {
 public:
  WorkerRegistry() = default;
  WorkerRegistry(const WorkerRegistry&) = delete;
  WorkerRegistry& operator=(const WorkerRegistry&) = delete;
  ~WorkerRegistry();  // joins every thread

  // Starts body in a new thread under the job name.
  void Start(const std::string& name, std::function<void()> body);
  // Number of threads of that name whose body has not returned.
  size_t Running(const std::string& name);
  size_t RunningTotal();
  // Joins the threads whose body has returned.
  void Reap();
  // Joins every thread (waits for their bodies to return).
  void JoinAll();

  static constexpr size_t kStackSize = 4u * 1024u * 1024u;

 private:
  struct Job;
  std::mutex mu_;
  std::list<std::shared_ptr<Job>> jobs_;
};

}  // namespace velno
