// The pictures of the catalogue rows (18 by 16 pixels, with transparency),
// drawn once with cairo.
#pragma once

#include <gtkmm.h>

#include "catalogue/tab_rows.h"

namespace velno::ui {

// The picture of a row icon; an empty pointer for RowIcon::None.
Glib::RefPtr<Gdk::Pixbuf> RowIconPixbuf(RowIcon icon);

}  // namespace velno::ui
