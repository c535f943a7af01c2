// The Download page of the main window, built into the place the window keeps
// for it: the slot count with its label, START and CLEAR, the queue's list
// (Name, Size, Version, Link and the icon column) and the five slot rows
// (name, progress bar, size, speed, time, stop button). Every widget is named
// on the window, so the page's binding and the window's font, hint and
// enable plans reach it by its name; the labels' texts are texts of the
// window design and follow a language change.
#pragma once

#include <gtkmm.h>

namespace velno::ui {

class TFormMain;

// The columns of the queue's list.
struct QueueColumns : Gtk::TreeModelColumnRecord {
  Gtk::TreeModelColumn<Glib::ustring> name, size, version, link;
  Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>> icon;
  QueueColumns() {
    add(name);
    add(size);
    add(version);
    add(link);
    add(icon);
  }
};
QueueColumns& DownloadQueueColumns();

// Builds the page into the window's place for it and returns the queue list's
// store. A second call builds nothing and returns the store of the first.
Glib::RefPtr<Gtk::ListStore> BuildDownloadPage(TFormMain& window);

}  // namespace velno::ui
