// The program's GUI loop: worker events run on the GLib main loop's thread.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/events.h"
#include "core/ui/gtkloop.h"

namespace velno {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until done() or the time is up.
bool Iterate(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(GtkEventLoop, AWorkerEventRunsOnTheLoopThreadAndTheWorkerWaits) {
  ui::GtkEventLoop loop;
  const auto gui = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  std::thread::id ran_on;
  std::string text;
  WorkerEvent<std::string> report([&](std::string t) {
    ran_on = std::this_thread::get_id();
    text = t;
  });
  std::thread worker([&] {
    report.Fire(loop, "from the worker");
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);  // waits until the loop has run the event
  ASSERT_TRUE(Iterate([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(ran_on, gui);
  EXPECT_EQ(text, "from the worker");
}

TEST(GtkEventLoop, PostAndCloseDuringAWait) {
  ui::GtkEventLoop loop;
  int posted = 0;
  std::thread([&] { loop.Post([&] { ++posted; }); }).join();
  ASSERT_TRUE(Iterate([&] { return posted == 1; }));

  bool ran = false;
  std::thread worker([&] { loop.Sync([&] { ran = true; }); });
  std::this_thread::sleep_for(50ms);
  loop.Close();  // the program is ending: the worker is released
  worker.join();
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velno
