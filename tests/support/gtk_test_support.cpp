/*
 * Runs the toolkit's event loop from the test thread in three ways: a bounded batch, a fixed time,
 * or until a condition holds. Also looks up a window's labels and a menu item's submenu entries by
 * caption, and provides the main() that starts gtest before the toolkit. The timed loops sleep 10
 * ms between passes so waiting does not spin.
 */
#include "gtk_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ui/mainwindow.h"

namespace velno::test {

void PumpGtk(int most) {
  for (int i = 0; i < most && Gtk::Main::events_pending(); ++i) Gtk::Main::iteration(false);
}

void PumpGtkFor(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The do-while drains pending events at least once, even when ms is zero or negative.
  do {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
}

bool PumpGtkUntil(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // done() is tested before any pumping, so a condition that already holds returns true at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string LabelText(ui::TFormMain& window, const std::string& name) {
  auto* label = dynamic_cast<Gtk::Label*>(window.Control(name));
  return label ? std::string(label->get_text()) : "<none>";
}

std::vector<Gtk::MenuItem*> SubmenuEntries(Gtk::MenuItem* item) {
  std::vector<Gtk::MenuItem*> entries;
  if (!item || !item->get_submenu()) return entries;
  // Separators are menu items too; they are left out so captions and positions match the
  // selectable entries.
  for (Gtk::Widget* w : item->get_submenu()->get_children())
    if (auto* entry = dynamic_cast<Gtk::MenuItem*>(w); entry && !dynamic_cast<Gtk::SeparatorMenuItem*>(w))
      entries.push_back(entry);
  return entries;
}

std::vector<std::string> SubmenuCaptions(Gtk::MenuItem* item) {
  std::vector<std::string> captions;
  for (Gtk::MenuItem* entry : SubmenuEntries(item)) captions.push_back(entry->get_label());
  return captions;
}

Gtk::MenuItem* SubmenuEntry(Gtk::MenuItem* item, const std::string& caption) {
  for (Gtk::MenuItem* entry : SubmenuEntries(item))
    if (entry->get_label() == caption) return entry;
  return nullptr;
}

int RunGtkTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest first removes its own flags from argv, so Gtk::Main sees only the rest.
  Gtk::Main kit(argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace velno::test
