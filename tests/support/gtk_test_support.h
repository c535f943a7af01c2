// Helpers of the tests that drive real GTK windows (under Xvfb): turning the
// toolkit's event loop from the test's thread, finding widgets and menu
// entries, and the main() that sets the toolkit up before the tests run.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

namespace velno::ui {
class TFormMain;
}

namespace velno::test {

// Handles the events that are pending now (at most `most` of them, so that a
// source that keeps adding events cannot hold the test).
void PumpGtk(int most = 200);

// Handles events for `ms` milliseconds.
void PumpGtkFor(int ms);

// Handles events until `done` holds (true) or `ms` milliseconds have passed (false).
bool PumpGtkUntil(const std::function<bool()>& done, int ms);

// The text of the window's label control `name`, "<none>" when there is none.
std::string LabelText(ui::TFormMain& window, const std::string& name);

// The entries of a menu item's submenu (separators left out), in order;
// empty when it has no submenu.
std::vector<Gtk::MenuItem*> SubmenuEntries(Gtk::MenuItem* item);
// Their captions, in order.
std::vector<std::string> SubmenuCaptions(Gtk::MenuItem* item);
// The entry with that caption, or nullptr.
Gtk::MenuItem* SubmenuEntry(Gtk::MenuItem* item, const std::string& caption);

// The first widget of type W in the tree under `root` (root included), or nullptr.
template <class W>
W* FindWidget(Gtk::Widget& root) {
  if (auto* found = dynamic_cast<W*>(&root)) return found;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root))
    for (Gtk::Widget* child : container->get_children())
      if (W* found = FindWidget<W>(*child)) return found;
  return nullptr;
}

// The main() of a GTK test program: sets up gtest and the toolkit, runs the tests.
int RunGtkTests(int argc, char** argv);

}  // namespace velno::test
