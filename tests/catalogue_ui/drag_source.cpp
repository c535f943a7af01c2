// A small window that offers one file for dragging (text/uri-list), so that
// the whole-program tests can drop a real file onto the main window with
// the mouse. Usage: velno-drag-source FILE [X Y]
#include <gtkmm.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  Gtk::Main kit(argc, argv);
  if (argc < 2) {
    std::cerr << "usage: velno-drag-source FILE [X Y]\n";
    return 2;
  }
  const std::string uri = Glib::filename_to_uri(argv[1]);
  Gtk::Window window;
  window.set_title("velno-drag-source");
  window.set_default_size(100, 60);
  window.set_decorated(false);
  Gtk::EventBox box;
  Gtk::Label label("drag me");
  box.add(label);
  window.add(box);
  std::vector<Gtk::TargetEntry> targets = {Gtk::TargetEntry("text/uri-list")};
  box.drag_source_set(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_COPY);
  box.signal_drag_data_get().connect(
      [uri](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
        data.set_uris(std::vector<Glib::ustring>{Glib::ustring(uri)});
      });
  box.signal_drag_end().connect([](const Glib::RefPtr<Gdk::DragContext>&) {
    std::cout << "drag ended" << std::endl;
  });
  if (argc >= 4) window.move(std::atoi(argv[2]), std::atoi(argv[3]));
  window.show_all();
  Gtk::Main::run(window);
  return 0;
}
