// The window's net for commands run by the toolkit: an error escaping a
// handler is shown in a box and the loop goes on.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ini.h"
#include "core/ui/command_errors.h"
#include "test_support.h"

namespace velno {
namespace {

TEST(CommandErrorNet, AFileErrorEscapingAHandlerIsShownAndTheLoopGoesOn) {
  test::ScriptedUi ui;
  ui::CommandErrorNet net;
  int later = 0;
  Glib::signal_idle().connect_once(
      [] { throw IniError("cannot write /p/CFG/VELNO.ini: Read-only file system"); });
  Glib::signal_idle().connect_once([&] { ++later; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (later == 0 && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(later, 1);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].title, "Attention please!");
  EXPECT_EQ(ui.shown[0].text, "cannot write /p/CFG/VELNO.ini: Read-only file system");
}

}  // namespace
}  // namespace velno
