// Showing a modal dialog or box over the main window: the window stays
// insensitive while it is shown and becomes sensitive again however the
// showing ends (an error passes on to the caller).
#pragma once

#include <gtkmm/window.h>

#include <functional>

namespace velno::ui {

inline void RunModal(Gtk::Window& window, const std::function<void()>& show) {
  window.set_sensitive(false);
  try {
    show();
  } catch (...) {
    window.set_sensitive(true);
    throw;
  }
  window.set_sensitive(true);
}

}  // namespace velno::ui
