// The link-check dialog "Verify link": shows the category and the item the
// check of every link is at, and one button that stops the check (after a
// question) and closes the dialog. One run per dialog. Its events reach the
// dialog and the main window through a sink that outlives the dialog until
// the check's last event; once the dialog has gone, the sink drops the
// dialog's events and still passes the report lines to the window.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "core/events.h"
#include "downloads/linkcheck.h"

namespace velno::ui {

// Where the check's report lines and panel texts go (the main window); null
// members are skipped.
struct LinkReportWindow {
  std::function<void(const LogLine&)> report;
  std::function<void(const std::string&, int)> panel;
};

class TFormVerificaLink : public Gtk::Dialog {
 public:
  TFormVerificaLink(Gtk::Window& parent, LinkCheckLists lists, LinkReportWindow window, WorkerRegistry& workers,
                    EventLoop& loop);
  ~TFormVerificaLink() override;

  // Shows the dialog modally; the check starts when it first shows.
  void Execute();
  // The sink of the run (for the window's end: it can be cut off there).
  std::shared_ptr<LinkReportSink> Sink() const;

 private:
  class DialogSink;
  void FormActivate();
  void BtnExitClick();
  void ShowType(const std::string& text) { LabelType.set_text(text); }
  void ShowNumber(const std::string& text) { LabelNumber.set_text(text); }
  void VerifyFinished();
  void VerifyFailed(const std::string& text);

  LinkCheckLists lists_;
  WorkerRegistry& workers_;
  EventLoop& loop_;
  std::shared_ptr<DialogSink> sink_;
  bool started_ = false;
  bool VerifyRunning = false;
  Gtk::EventBox back_;
  Gtk::VBox box_;
  Gtk::Label LabelType, LabelNumber;
  Gtk::Button BtnExit;
};

}  // namespace velno::ui
