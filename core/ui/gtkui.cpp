/*
 * Implements the Ui port with GTK dialogs that run modally on the calling thread. Each box is made
 * transient for the parent window only while that window is visible. Each emits modal_closed_
 * after it is hidden, and message and text boxes also write a harness line. The constructor
 * registers this object as the current Ui and the destructor removes it. OpenUrl hands addresses
 * to xdg-open and watches the opener on a detached thread; Terminate ends the process at once.
 */
#include "core/ui/gtkui.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/harness_events.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/ui/hints.h"
#include "core/ui/translate_tree.h"
#include "core/webaddr.h"

namespace velno::ui {

namespace {

// Drops every \r, so CR-LF line ends become \n: "a\r\nb" is shown as "a\nb".
std::string WithoutCr(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

void AddFilters(Gtk::FileChooserDialog& dlg, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    Gtk::FileFilter filter;
    filter.set_name(f.name);
    std::string pattern = f.pattern;
    size_t start = 0;
    // Splits the pattern at each ';' and adds every non-empty piece, so "*.iso;;*.img" adds *.iso
    // and *.img. After the last piece, start becomes size + 1 and the loop ends. An empty pattern
    // adds no piece, which leaves a filter with no pattern.
    while (start <= pattern.size()) {
      size_t semi = pattern.find(';', start);
      if (semi == std::string::npos) semi = pattern.size();
      if (semi > start) filter.add_pattern(pattern.substr(start, semi - start));
      start = semi + 1;
    }
    dlg.add_filter(filter);
  }
}

}  // namespace

GtkUi::GtkUi() {
  // Registers this object as the current Ui before the hint and translation hooks are set up; the
  // destructor clears it again.
  SetUi(this);
  KeepHintsOffModalWindows();
  TranslateWindowsAsShown();
}
GtkUi::~GtkUi() { SetUi(nullptr); }

MsgAnswer GtkUi::MessageBox(const std::string& title, const std::string& text, MsgKind kind, MsgButtons buttons) {
  // A plain box carries the program's name, as the application's boxes do.
  const std::string shown_title = title.empty() ? "VELNO" : title;
  WriteHarnessEvent(BoxEventLine(shown_title, text));
  Gtk::MessageType type = Gtk::MESSAGE_OTHER;
  switch (kind) {
    case MsgKind::Plain: type = Gtk::MESSAGE_OTHER; break;
    case MsgKind::Info: type = Gtk::MESSAGE_INFO; break;
    case MsgKind::Warning: type = Gtk::MESSAGE_WARNING; break;
    case MsgKind::Error: type = Gtk::MESSAGE_ERROR; break;
    case MsgKind::Question: type = Gtk::MESSAGE_QUESTION; break;
  }
  Gtk::ButtonsType bt = Gtk::BUTTONS_OK;
  switch (buttons) {
    case MsgButtons::Ok: bt = Gtk::BUTTONS_OK; break;
    case MsgButtons::YesNo: bt = Gtk::BUTTONS_YES_NO; break;
    case MsgButtons::OkCancel: bt = Gtk::BUTTONS_OK_CANCEL; break;
    // Yes/No/Cancel has no stock button set, so its three buttons are added by hand below.
    case MsgButtons::YesNoCancel: bt = Gtk::BUTTONS_NONE; break;
  }
  Gtk::MessageDialog dlg(WithoutCr(text), false, type, bt, true);
  if (buttons == MsgButtons::YesNoCancel) {
    // Added in this order, Cancel is the first button of the row and Yes the last.
    dlg.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
    dlg.add_button(Gtk::Stock::NO, Gtk::RESPONSE_NO);
    dlg.add_button(Gtk::Stock::YES, Gtk::RESPONSE_YES);
  }
  dlg.set_title(shown_title);
  // A hidden parent is not used as owner, so the box still appears on its own.
  if (parent_ && parent_->get_visible()) dlg.set_transient_for(*parent_);
  dlg.set_position(Gtk::WIN_POS_CENTER);
  int r = dlg.run();
  dlg.hide();
  // modal_closed_ fires after the box is hidden, whatever the answer.
  modal_closed_.emit();
  switch (r) {
    case Gtk::RESPONSE_OK: return MsgAnswer::Ok;
    case Gtk::RESPONSE_YES: return MsgAnswer::Yes;
    case Gtk::RESPONSE_NO: return MsgAnswer::No;
    default: break;
  }
  // Closed without a button: the box's "no" answer.
  switch (buttons) {
    case MsgButtons::Ok: return MsgAnswer::Ok;
    case MsgButtons::YesNo: return MsgAnswer::No;
    default: return MsgAnswer::Cancel;
  }
}

std::optional<std::string> GtkUi::TextBox(const std::string& caption, const std::string& prompt,
                                          const std::string& initial, bool hidden) {
  WriteHarnessEvent(BoxEventLine(caption, prompt));
  Gtk::Dialog dlg(caption, true);
  if (parent_ && parent_->get_visible()) dlg.set_transient_for(*parent_);
  dlg.set_position(Gtk::WIN_POS_CENTER);
  Gtk::Label label(WithoutCr(prompt));
  label.set_alignment(0, 0.5);
  Gtk::Entry entry;
  entry.set_text(initial);
  entry.set_visibility(!hidden);
  // Enter in the entry triggers the default response, OK. With hidden set, the typed characters
  // are masked.
  entry.set_activates_default(true);
  Gtk::VBox* box = dlg.get_vbox();
  box->set_spacing(6);
  box->pack_start(label, Gtk::PACK_SHRINK, 4);
  box->pack_start(entry, Gtk::PACK_SHRINK, 4);
  dlg.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
  dlg.add_button(Gtk::Stock::OK, Gtk::RESPONSE_OK);
  dlg.set_default_response(Gtk::RESPONSE_OK);
  dlg.show_all_children();
  int r = dlg.run();
  // The text is returned only for OK. Cancel or closing gives nullopt, while OK with an empty
  // entry gives an empty string.
  std::string value = entry.get_text();
  dlg.hide();
  modal_closed_.emit();
  if (r != Gtk::RESPONSE_OK) return std::nullopt;
  return value;
}

std::optional<std::string> GtkUi::PasswordBox(const std::string& caption, const std::string& prompt) {
  return TextBox(caption, prompt, "", true);
}

std::optional<std::string> GtkUi::InputBox(const std::string& caption, const std::string& prompt,
                                           const std::string& initial) {
  return TextBox(caption, prompt, initial, false);
}

std::optional<std::string> GtkUi::OpenFileDialog(const std::string& title, const std::string& folder,
                                                 const std::string& name, const std::vector<FileFilter>& filters) {
  Gtk::FileChooserDialog dlg(title, Gtk::FILE_CHOOSER_ACTION_OPEN);
  if (parent_ && parent_->get_visible()) dlg.set_transient_for(*parent_);
  dlg.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
  dlg.add_button(Gtk::Stock::OPEN, Gtk::RESPONSE_OK);
  if (!folder.empty()) dlg.set_current_folder(folder);
  AddFilters(dlg, filters);
  // An open dialog has no name field: the proposed file is selected when it
  // is there (a name with wildcards names no file).
  if (!name.empty() && name.find_first_of("*?/") == std::string::npos) {
    // With no folder, the name is looked up in the current directory; only an existing regular
    // file is selected.
    const std::string file = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (Glib::file_test(file, Glib::FILE_TEST_IS_REGULAR)) dlg.select_filename(file);
  }
  int r = dlg.run();
  std::string file = dlg.get_filename();
  dlg.hide();
  modal_closed_.emit();
  if (r != Gtk::RESPONSE_OK || file.empty()) return std::nullopt;
  return file;
}

std::optional<std::string> GtkUi::SaveFileDialog(const std::string& title, const std::string& folder,
                                                 const std::string& name, const std::vector<FileFilter>& filters) {
  Gtk::FileChooserDialog dlg(title, Gtk::FILE_CHOOSER_ACTION_SAVE);
  if (parent_ && parent_->get_visible()) dlg.set_transient_for(*parent_);
  dlg.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
  dlg.add_button(Gtk::Stock::SAVE, Gtk::RESPONSE_OK);
  // The chooser itself asks before an existing file is overwritten, so a returned path may name a
  // file that exists.
  dlg.set_do_overwrite_confirmation(true);
  if (!folder.empty()) dlg.set_current_folder(folder);
  if (!name.empty()) dlg.set_current_name(name);
  AddFilters(dlg, filters);
  int r = dlg.run();
  std::string file = dlg.get_filename();
  dlg.hide();
  modal_closed_.emit();
  if (r != Gtk::RESPONSE_OK || file.empty()) return std::nullopt;
  return file;
}

std::optional<std::string> GtkUi::FolderDialog(const std::string& title, const std::string& folder) {
  Gtk::FileChooserDialog dlg(title, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
  if (parent_ && parent_->get_visible()) dlg.set_transient_for(*parent_);
  dlg.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
  dlg.add_button(Gtk::Stock::OK, Gtk::RESPONSE_OK);
  if (!folder.empty()) dlg.set_current_folder(folder);
  int r = dlg.run();
  std::string chosen = dlg.get_filename();
  dlg.hide();
  modal_closed_.emit();
  if (r != Gtk::RESPONSE_OK || chosen.empty()) return std::nullopt;
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

void GtkUi::OpenUrl(const std::string& url) {
  // Only web pages and mail addresses go to the desktop's opener, as one
  // argument; nothing is interpreted by a shell.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0 && url.rfind("mailto:", 0) != 0) {
    try {
      WriteLog("Not opened (no web address): %s", {url});
    } catch (...) {
    }
    return;
  }
  WriteHarnessEvent(UrlEventLine(url));
  ProcessOptions opt;
  opt.out = Stream::Discard;
  opt.err = Stream::Discard;
  Process opener;
  try {
    // The address is the single argument of xdg-open, with standard output and error discarded. A
    // failure to start throws and is handled below.
    opener = Process::Start("xdg-open", {url}, opt);
  } catch (const std::exception& e) {
    // No opener on this desktop: the user gets the address to open by hand.
    try {
      WriteLog("Web page not opened: %s", {e.what()});
    } catch (...) {
    }
    ShowMessage(AddressNotOpenedText(url));
    return;
  }
  // The opener may wait for the browser: it is waited for beside the window.
  // An opener that finds no browser or mail program says so in its status.
  std::thread([opener = std::move(opener), url]() mutable {
    if (opener.Wait() == 0) return;
    try {
      WriteLog("Web page not opened: %s", {url});
    } catch (...) {
    }
    // The message box must be shown on the GUI thread. The idle callback runs there once, since
    // FALSE removes it, and frees the copied address through unique_ptr.
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::string> address(static_cast<std::string*>(data));
          ShowMessage(AddressNotOpenedText(*address));
          return FALSE;
        },
        new std::string(url));
  }).detach();
}

void GtkUi::Terminate(int code) {
  // _exit skips the stdio flush and the exit handlers, so standard output and error are flushed
  // first to keep their last lines, harness lines included.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace velno::ui
