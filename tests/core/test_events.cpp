// The worker-event road, the worker registry and the window's activation.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/activation.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/services.h"
#include "test_support.h"

namespace velno {
namespace {

using namespace std::chrono_literals;

// A gate a worker waits at until the test opens it.
class Gate {
 public:
  void Open() {
    // The flag is set under the lock before the notify, so a waiter checking it cannot miss the
    // opening.
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate covers wakeups without a notify and an Open that ran before Wait; once open
    // the gate never closes again.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(EventLoop, AWorkerWaitsUntilTheGuiThreadHasRunItsEvent) {
  QueuedEventLoop loop;
  std::atomic<bool> returned{false};
  std::string shown;
  WorkerEvent<std::string> report([&](std::string text) { shown = text; });
  std::thread worker([&] {
    std::string argument = "line 1";
    // Fired from a thread that is not the loop's, Fire blocks until the loop has run the handler.
    report.Fire(loop, argument);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  // After 50 ms the worker still blocks, which proves Fire waits for the loop.
  EXPECT_FALSE(returned);  // nothing has pumped the loop yet
  // RunUntil pumps the loop until the predicate holds or the limit runs out; true means the
  // handler ran and the worker went on.
  EXPECT_TRUE(loop.RunUntil([&] { return returned.load(); }, 5000));
  worker.join();
  EXPECT_EQ(shown, "line 1");
}

TEST(EventLoop, AnUnboundEventIsNotFiredAndDoesNotWait) {
  QueuedEventLoop loop;
  WorkerEvent<int> unbound;
  std::thread worker([&] { unbound.Fire(loop, 5); });
  worker.join();  // returns without anyone pumping the loop
  // RunPending returns how many events it ran; 0 shows the unbound event queued nothing.
  EXPECT_EQ(loop.RunPending(), 0u);
}

TEST(EventLoop, OnTheGuiThreadAnEventRunsAtOnce) {
  QueuedEventLoop loop;
  int got = 0;
  WorkerEvent<int> ev([&](int v) { got = v; });
  ev.Fire(loop, 7);
  // got is set without any pumping, so on the loop's own thread Fire calls the handler directly.
  EXPECT_EQ(got, 7);
}

TEST(EventLoop, ClosingReleasesAWaitingWorker) {
  QueuedEventLoop loop;
  bool ran = false;
  std::thread worker([&] { loop.Sync([&] { ran = true; }); });
  std::this_thread::sleep_for(30ms);
  // Close releases the worker blocked in Sync without running its event.
  loop.Close();
  worker.join();
  EXPECT_FALSE(ran);
  loop.Post([&] { ran = true; });  // dropped after the close
  EXPECT_EQ(loop.RunPending(), 0u);
  EXPECT_FALSE(ran);
}

TEST(EventLoop, PostedEventsRunInOrder) {
  QueuedEventLoop loop;
  std::string order;
  std::thread worker([&] {
    loop.Post([&] { order += "a"; });
    loop.Post([&] { order += "b"; });
  });
  worker.join();
  // Both events were queued before pumping, and they run in the order they were posted.
  EXPECT_EQ(loop.RunPending(), 2u);
  EXPECT_EQ(order, "ab");
}

TEST(WorkerRegistry, CountsRunningJobsAndJoinsThem) {
  WorkerRegistry workers;
  Gate gate;
  size_t stack = 0;
  workers.Start("job", [&] {
    pthread_attr_t attr;
    // pthread_getattr_np reads the attributes of the thread that runs the job, so stack holds the
    // size that job really got.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    gate.Wait();
  });
  // A job that throws ends only itself; JoinAll below must still return.
  workers.Start("other", [] { throw std::runtime_error("ends only this job"); });
  // "job" still waits at the gate, so it counts once; "other" may already be over and is not
  // checked.
  EXPECT_EQ(workers.Running("job"), 1u);
  gate.Open();
  workers.JoinAll();
  EXPECT_EQ(workers.RunningTotal(), 0u);
  EXPECT_GE(stack, WorkerRegistry::kStackSize);
}

// ---- activation ----

class FakeActivationHost : public ActivationHost {
 public:
  int layouts = 0;
  std::vector<std::string> panel1;
  std::string title;
  std::string partition_caption;
  void AdjustMainLayout() override { ++layouts; }
  void SetPanelText(int panel, const std::string& text) override {
    if (panel == 1) panel1.push_back(text);
  }
  void SetWindowTitle(const std::string& caption) override { title = caption; }
  void SetMenuCaption(const std::string& item, const std::string& caption) override {
    if (item == "MenuUSBPartition") partition_caption = caption;
  }
};

class FakeTest : public ConnectivityTest {
 public:
  Gate gate;
  bool answer = true;
  std::atomic<int> runs{0};
  std::atomic<bool> on_gui{false};
  std::thread::id gui = std::this_thread::get_id();
  // The fake records whether it ran on the thread that built it, checks the time limit, and blocks
  // at its gate.
  bool Test(int limit_ms, bool, bool) override {
    ++runs;
    on_gui = std::this_thread::get_id() == gui;
    EXPECT_LE(limit_ms, 2000);
    gate.Wait();
    return answer;
  }
};

class FakeBanner : public BannerService {
 public:
  std::atomic<int> downloads{0};
  int applies = 0, offers = 0;
  bool Download() override {
    ++downloads;
    return true;
  }
  void Apply(const std::string&, UpdateOffer& offer) override {
    ++applies;
    // offers counts only successful takes, so it shows how many offers the update runs handed out.
    if (offer.TryTake()) ++offers;  // a newer build is always announced here
  }
};

class FakeUpdate : public UpdateService {
 public:
  Gate gate;
  std::atomic<int> fetches{0};
  int imports = 0;
  void Fetch(const std::string&) override {
    ++fetches;
    gate.Wait();
  }
  void Import(const std::string& path) override {
    ++imports;
    EXPECT_EQ(path, ProgramPath("regole.zip"));
  }
};

class ActivationTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    VersionText = "4.0.0";
    services_ = NullServices();
    services_.connectivity = &ping_;
    services_.banner = &banner_;
    services_.update = &update_;
  }
  void TearDown() override {
    // Gates open first so blocked workers can finish; the loop is then pumped because they may
    // wait on events, and only after that are they joined.
    ping_.gate.Open();
    update_.gate.Open();
    loop_.RunUntil([&] { return workers_.RunningTotal() == 0; }, 5000);
    workers_.JoinAll();
    ProgramFolderTest::TearDown();
  }
  FakeActivationHost host_;
  FakeTest ping_;
  FakeBanner banner_;
  FakeUpdate update_;
  Services services_;
  QueuedEventLoop loop_;
  WorkerRegistry workers_;
};

TEST_F(ActivationTest, TheWindowDoesNotWaitForTheConnectivityTest) {
  Activation act(host_, services_, workers_, loop_);
  // OnActivate sets title, layout, caption and panel text at once and returns while the test still
  // waits at its gate.
  act.OnActivate();  // returns while the test still waits at its gate
  EXPECT_EQ(host_.title, "VELNO 4.0.0");
  EXPECT_EQ(host_.layouts, 1);
  EXPECT_EQ(host_.partition_caption, "Create second partition on USB drive");
  EXPECT_EQ(host_.panel1.back(), "Checking Internet connection...");
  ping_.gate.Open();
  // Apply must run twice once the test passes.
  ASSERT_TRUE(loop_.RunUntil([&] { return banner_.applies == 2; }, 5000));
  // The connectivity test ran on a worker, not on the thread that pumps the loop.
  EXPECT_FALSE(ping_.on_gui);
  EXPECT_EQ(host_.panel1.back(), "Checking for updates");
  EXPECT_EQ(act.UpdatesStarted(), 1);
  update_.gate.Open();
  ASSERT_TRUE(loop_.RunUntil([&] { return update_.imports == 1; }, 5000));
  EXPECT_NE(test::TodaysLog().find("FA 1571"), std::string::npos);
}

TEST_F(ActivationTest, OneUpdateRunAtATimeAndOneOfferPerRun) {
  Activation act(host_, services_, workers_, loop_);
  ping_.gate.Open();
  for (int i = 0; i < 3; ++i) {
    act.OnActivate();
    // Each round waits until its ping job is over and the banner has been applied twice more.
    ASSERT_TRUE(loop_.RunUntil([&] { return workers_.Running(Activation::kPingJob) == 0 && banner_.applies == 2 * (i + 1); },
                               5000));
  }
  EXPECT_EQ(ping_.runs, 3);
  // Three activations started only one update, since the first one still waits at its gate.
  EXPECT_EQ(act.UpdatesStarted(), 1);  // the first run still waits at its gate
  EXPECT_EQ(banner_.offers, 1);
  update_.gate.Open();
  ASSERT_TRUE(loop_.RunUntil([&] { return update_.imports == 1; }, 5000));
  // The update job must end before the next activation may start a second one.
  loop_.RunUntil([&] { return workers_.Running(Activation::kUpdateJob) == 0; }, 5000);
  act.OnActivate();
  ASSERT_TRUE(loop_.RunUntil([&] { return act.UpdatesStarted() == 2; }, 5000));
  EXPECT_EQ(banner_.offers, 1);
}

TEST_F(ActivationTest, ActivationsDuringATestShareIt) {
  Activation act(host_, services_, workers_, loop_);
  act.OnActivate();
  act.OnActivate();
  // A second activation while the test still waits shares that test, yet the layout is adjusted
  // each time.
  EXPECT_EQ(act.PingsStarted(), 1);
  EXPECT_EQ(host_.layouts, 2);
}

TEST_F(ActivationTest, NoConnectionStartsNoUpdateButAppliesTheStoredBanner) {
  ping_.answer = false;
  Activation act(host_, services_, workers_, loop_);
  act.OnActivate();
  ping_.gate.Open();
  ASSERT_TRUE(loop_.RunUntil([&] { return banner_.applies == 1; }, 5000));
  EXPECT_EQ(host_.panel1.back(), "Connection absent or limited!");
  EXPECT_EQ(act.UpdatesStarted(), 0);
  // Without a connection only the stored banner is applied: nothing is downloaded and no update
  // starts.
  EXPECT_EQ(banner_.downloads, 0);
}

}  // namespace
}  // namespace velno
