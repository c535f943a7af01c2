// One small base for the window's worker jobs (format, digests, disc jobs,
// creation, removal ...). Start() runs Body() on a thread of the window's
// WorkerRegistry under the job's name, so that the program's end waits for
// it; Join() waits for this job's body; Running() is true from Start() until
// the body has returned. A job object must outlive its body: the destructor
// joins. A job may be started again once it has ended.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/events.h"

namespace velno {

class Job {
 public:
  Job() = default;
  virtual ~Job();  // derived classes call Join() in their own destructor (their members go first)
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Runs Body() on a new thread of the registry. Throws when no thread could
  // be started (the job is then not running). Refused (false) while running.
  bool Start(WorkerRegistry& registry, const std::string& name);
  // Waits until the body started by Start() has returned (at once when none runs).
  void Join();
  bool Running() const;
  const std::string& Name() const { return name_; }

  // Runs the body on the calling thread (tests, or a caller that is itself a worker).
  void Execute() { Body(); }

 protected:
  // The work; runs on the worker thread. An escaping exception is logged by
  // the registry and ends the job.
  virtual void Body() = 0;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::string name_;
};

}  // namespace velno
