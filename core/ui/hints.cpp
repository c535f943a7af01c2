#include "core/ui/hints.h"

#include <gtk/gtk.h>

namespace velno::ui {

namespace {

// GTK shows every hint in a popup window of this name.
bool IsHintWindow(GtkWidget* w) {
  return GTK_IS_WINDOW(w) && g_strcmp0(gtk_widget_get_name(w), "gtk-tooltip") == 0;
}

bool IsOpenModal(GtkWidget* w) {
  return w && GTK_IS_WINDOW(w) && !IsHintWindow(w) && gtk_window_get_modal(GTK_WINDOW(w)) &&
         gtk_widget_get_mapped(w);
}

// The program's top-level window under the mouse pointer, if any.
GtkWidget* ToplevelAtPointer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkWindow* at = gdk_display_get_window_at_pointer(display, nullptr, nullptr);
  if (!at) return nullptr;
  gpointer data = nullptr;
  gdk_window_get_user_data(gdk_window_get_toplevel(at), &data);
  return data && GTK_IS_WIDGET(data) ? gtk_widget_get_toplevel(GTK_WIDGET(data)) : nullptr;
}

// With a modal window open, a hint may only belong to a modal window (the
// hints of a dialog's own controls stay).
gboolean HideHintsBeneathModal(gpointer) {
  if (!ModalWindowOpen()) return FALSE;
  // First through GTK's own road: the hint is asked for again, and the
  // catalogue rows answer none.
  if (GdkDisplay* display = gdk_display_get_default()) gtk_tooltip_trigger_tooltip_query(display);
  if (IsOpenModal(ToplevelAtPointer())) return FALSE;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (IsHintWindow(w) && gtk_widget_get_mapped(w)) gtk_widget_hide(w);
  }
  g_list_free(all);
  return FALSE;
}

// Runs on every widget's "map": a modal window or a hint has come on screen.
// The work is done right after the emission, before anything is drawn.
gboolean OnMap(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
  if (n_values < 1) return TRUE;
  auto* obj = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (!obj || !GTK_IS_WINDOW(obj)) return TRUE;
  GtkWidget* w = GTK_WIDGET(obj);
  if (IsHintWindow(w) || gtk_window_get_modal(GTK_WINDOW(w)))
    g_idle_add_full(G_PRIORITY_HIGH, HideHintsBeneathModal, nullptr, nullptr);
  return TRUE;  // stays installed
}

}  // namespace

void KeepHintsOffModalWindows() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_type_class_ref(GTK_TYPE_WINDOW);  // the signal is known once the class is
  guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(map, 0, OnMap, nullptr, nullptr);
}

bool ModalWindowOpen() {
  bool open = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !open; l = l->next) open = IsOpenModal(GTK_WIDGET(l->data));
  g_list_free(all);
  return open;
}

}  // namespace velno::ui
