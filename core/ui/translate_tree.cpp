#include "core/ui/translate_tree.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/translator.h"

namespace velno::ui {

namespace {

// The English text of one text of a widget, and what was last shown for it.
struct Source {
  std::string english;
  std::string shown;
};

bool ReportingUntranslated() {
  static const bool on = [] {
    const char* v = std::getenv("VELNO_UNTRANSLATED");
    return v && std::string(v) == "1";
  }();
  return on;
}

std::optional<std::string> Lookup(const std::string& english) {
  if (Translator* t = CurrentTranslator()) return t->Text(english);
  return std::nullopt;
}

// The text to show now for a text of an object that shows `current`; the
// object keeps its English text under `key`. A text that differs from what
// was last shown was set since by the code: it is the new English text.
std::string Translated(GObject* object, const char* key, const std::string& current) {
  auto* source = static_cast<Source*>(g_object_get_data(object, key));
  if (!source || source->shown != current) {
    source = new Source{current, current};
    g_object_set_data_full(object, key, source, [](gpointer p) { delete static_cast<Source*>(p); });
  }
  auto text = Lookup(source->english);
  if (!text) ReportUntranslated(source->english);
  source->shown = text ? *text : source->english;
  return source->shown;
}

// A stock button ("gtk-yes") shows the stock item's label; a translated one
// gets its label and picture itself, and the stock item back in English.
void TranslateStockButton(Gtk::Button& button) {
  const char* key = "velno-stock-id";
  auto* stock = static_cast<std::string*>(g_object_get_data(G_OBJECT(button.gobj()), key));
  if (!stock) {
    stock = new std::string(button.get_label());
    g_object_set_data_full(G_OBJECT(button.gobj()), key, stock, [](gpointer p) { delete static_cast<std::string*>(p); });
  }
  Gtk::StockItem item;
  if (!Gtk::StockItem::lookup(Gtk::StockID(*stock), item)) return;
  auto text = Lookup(item.get_label());
  if (!text) ReportUntranslated(item.get_label());
  if (text) {
    button.set_use_stock(false);
    button.set_label(*text);
    button.set_use_underline(true);
    button.set_image(*Gtk::manage(new Gtk::Image(Gtk::StockID(*stock), Gtk::ICON_SIZE_BUTTON)));
  } else if (!button.get_use_stock()) {
    button.set_label(*stock);
    button.set_use_stock(true);
  }
}

void Walk(GtkWidget* widget);

void WalkChild(GtkWidget* child, gpointer) { Walk(child); }

void Walk(GtkWidget* widget) {
  Gtk::Widget* w = Glib::wrap(widget);
  if (!w) return;
  // User texts and lists of names are never translated.
  if (GTK_IS_ENTRY(widget) || GTK_IS_TEXT_VIEW(widget) || GTK_IS_COMBO_BOX(widget)) return;
  if (std::string tip = w->get_has_tooltip() ? std::string(w->get_tooltip_text()) : std::string(); !tip.empty()) {
    std::string shown = Translated(G_OBJECT(widget), "velno-en-tip", tip);
    if (shown != tip) w->set_tooltip_text(shown);
  }
  if (auto* window = dynamic_cast<Gtk::Window*>(w)) {
    std::string title = window->get_title();
    if (!title.empty()) {
      std::string shown = Translated(G_OBJECT(widget), "velno-en-title", title);
      if (shown != title) window->set_title(shown);
    }
  }
  if (auto* button = dynamic_cast<Gtk::Button*>(w); button && (button->get_use_stock() ||
                                                               g_object_get_data(G_OBJECT(widget), "velno-stock-id"))) {
    TranslateStockButton(*button);
    return;
  }
  if (auto* label = dynamic_cast<Gtk::Label*>(w)) {
    // Marked-up labels carry texts of the code (names, sizes).
    if (label->get_use_markup()) return;
    std::string text = label->get_label();
    std::string shown = Translated(G_OBJECT(widget), "velno-en-text", text);
    if (shown != text) label->set_label(shown);
    return;
  }
  if (auto* view = dynamic_cast<Gtk::TreeView*>(w)) {
    for (Gtk::TreeViewColumn* column : view->get_columns()) {
      std::string title = column->get_title();
      if (title.empty()) continue;
      std::string shown = Translated(G_OBJECT(column->gobj()), "velno-en-title", title);
      if (shown != title) column->set_title(shown);
    }
    return;
  }
  if (auto* item = dynamic_cast<Gtk::MenuItem*>(w))
    if (Gtk::Menu* menu = item->get_submenu()) Walk(GTK_WIDGET(menu->gobj()));
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), WalkChild, nullptr);
}

gboolean OnMap(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (object && GTK_IS_WINDOW(object)) Walk(GTK_WIDGET(object));
  return TRUE;  // stay installed
}

}  // namespace

void TranslateTree(Gtk::Widget& root) { Walk(root.gobj()); }

void ReportUntranslated(const std::string& english) {
  if (!ReportingUntranslated() || english.empty()) return;
  std::fprintf(stderr, "VELNO-TEXT %s\n", english.c_str());
  std::fflush(stderr);
}

void TranslateRows(Gtk::ComboBox& combo, const std::vector<std::string>& english) {
  GtkTreeModel* model = gtk_combo_box_get_model(combo.gobj());
  if (!model || !GTK_IS_LIST_STORE(model)) return;
  GtkTreeIter iter;
  bool more = gtk_tree_model_get_iter_first(model, &iter);
  for (size_t i = 0; i < english.size() && more; ++i) {
    std::string text = Lookup(english[i]).value_or(english[i]);
    gtk_list_store_set(GTK_LIST_STORE(model), &iter, 0, text.c_str(), -1);
    more = gtk_tree_model_iter_next(model, &iter);
  }
}

void TranslateWindowsAsShown() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnMap, nullptr, nullptr);
}

}  // namespace velno::ui
