#include "core/job.h"

namespace velno {

Job::~Job() { Join(); }

bool Job::Start(WorkerRegistry& registry, const std::string& name) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->running) return false;
    state->running = true;
  }
  name_ = name;
  // The thread touches the job only until it marks the state ended; after
  // that the job may be gone, the shared state is not.
  auto mark_ended = [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->running = false;
    state->cv.notify_all();
  };
  try {
    registry.Start(name, [this, mark_ended] {
      struct Ended {
        decltype(mark_ended) fn;
        ~Ended() { fn(); }
      } ended{mark_ended};
      Body();
    });
  } catch (...) {
    mark_ended();
    throw;
  }
  return true;
}

void Job::Join() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return !state_->running; });
}

bool Job::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

}  // namespace velno
