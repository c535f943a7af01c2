// The Ui port on GTK: message boxes, the password and text boxes, file and
// folder dialogs, web pages. When the test harness asks (VELNO_TEST_EVENTS=1,
// core/harness_events.h), every message box is also written to standard
// error, one line each, so that whole-program tests can read what was shown:
//   VELNO-BOX title=<title> text=<text with "\n" for line breaks>
// (a box without a title carries, and logs, the program's name "VELNO").
#pragma once

#include <gtkmm.h>

#include "core/ui_port.h"

namespace velno::ui {

class GtkUi final : public Ui {
 public:
  GtkUi();
  ~GtkUi() override;
  // The window the boxes belong to (transient for).
  void SetParent(Gtk::Window* parent) { parent_ = parent; }

  MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgKind kind,
                       MsgButtons buttons) override;
  std::optional<std::string> PasswordBox(const std::string& caption, const std::string& prompt) override;
  std::optional<std::string> InputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& initial) override;
  std::optional<std::string> OpenFileDialog(const std::string& title, const std::string& folder,
                                            const std::string& name,
                                            const std::vector<FileFilter>& filters) override;
  std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& folder,
                                            const std::string& name,
                                            const std::vector<FileFilter>& filters) override;
  std::optional<std::string> FolderDialog(const std::string& title, const std::string& folder) override;
  void OpenUrl(const std::string& url) override;
  [[noreturn]] void Terminate(int code) override;

  // Called around every modal box: the window's activation comes back after it.
  sigc::signal<void>& signal_modal_closed() { return modal_closed_; }

 private:
  std::optional<std::string> TextBox(const std::string& caption, const std::string& prompt,
                                     const std::string& initial, bool hidden);
  Gtk::Window* parent_ = nullptr;
  sigc::signal<void> modal_closed_;
};

}  // namespace velno::ui
