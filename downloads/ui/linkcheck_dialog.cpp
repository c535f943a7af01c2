/*
 * Modal dialog that runs a single link check over the lists it is given. The first time it is
 * mapped, it starts a TWget run that reports through a shared DialogSink. The sink passes type,
 * count and end-of-run calls to the dialog, and report lines and panel text to the main window's
 * callbacks. The dialog's destructor detaches the sink, so a run still holding it no longer
 * reaches the dialog. The exit button asks for confirmation while a check runs, removes the marker
 * file and closes the dialog.
 */
#include "downloads/ui/linkcheck_dialog.h"

#include <unistd.h>

#include "core/helpers.h"
#include "core/messages.h"
#include "core/ui/widgets.h"
#include "core/ui_port.h"

namespace velno::ui {

// Shared between the dialog and the run, so it can outlive the dialog; after Detach, calls meant
// for the dialog are dropped.
class TFormVerificaLink::DialogSink final : public LinkReportSink {
 public:
  DialogSink(TFormVerificaLink* dialog, LinkReportWindow window) : dialog_(dialog), window_(std::move(window)) {}
  void Detach() { dialog_ = nullptr; }
  void DetachWindow() { window_ = {}; }
  void ShowType(const std::string& text) override {
    if (dialog_) dialog_->ShowType(text);
  }
  void ShowNumber(const std::string& text) override {
    if (dialog_) dialog_->ShowNumber(text);
  }
  void VerifyFinished() override {
    if (dialog_) dialog_->VerifyFinished();
  }
  void VerifyFailed(const std::string& text) override {
    if (dialog_) dialog_->VerifyFailed(text);
  }
  // Report and panel text go to the window's callbacks, not to the dialog, so they still arrive
  // after Detach.
  void AddReportLine(const LogLine& text) override {
    if (window_.report) window_.report(text);
  }
  void SetPanelText(const std::string& text, int panel) override {
    if (window_.panel) window_.panel(text, panel);
  }

 private:
  TFormVerificaLink* dialog_;
  LinkReportWindow window_;
};

TFormVerificaLink::TFormVerificaLink(Gtk::Window& parent, LinkCheckLists lists, LinkReportWindow window,
                                     WorkerRegistry& workers, EventLoop& loop)
    : Gtk::Dialog("Verify link", parent, true), lists_(std::move(lists)), workers_(workers), loop_(loop) {
  sink_ = std::make_shared<DialogSink>(this, std::move(window));
  set_size_request(320, 100);
  set_resizable(false);
  set_position(Gtk::WIN_POS_CENTER);
  set_deletable(false);
  PaintBackground(back_, kColourPanel);
  for (Gtk::Label* l : {&LabelType, &LabelNumber}) {
    PaintText(*l, kColourWhite);
    l->set_alignment(0.5, 0.5);
    l->set_ellipsize(Pango::ELLIPSIZE_END);
    box_.pack_start(*l, Gtk::PACK_EXPAND_WIDGET);
  }
  back_.add(box_);
  get_vbox()->pack_start(back_, Gtk::PACK_EXPAND_WIDGET);
  BtnExit.set_label("Stop");
  get_action_area()->pack_start(BtnExit, Gtk::PACK_SHRINK);
  BtnExit.signal_clicked().connect([this] { BtnExitClick(); });
  // FormActivate runs on every mapping, and started_ limits the dialog to one run.
  signal_map().connect([this] { FormActivate(); });
  show_all_children();
}

TFormVerificaLink::~TFormVerificaLink() { sink_->Detach(); }

std::shared_ptr<LinkReportSink> TFormVerificaLink::Sink() const { return sink_; }

void TFormVerificaLink::Execute() { run(); }

void TFormVerificaLink::FormActivate() {
  // The button's caption is re-set on every mapping, including those after the first.
  BtnExit.set_label(Msg("rsexit"));
  if (started_) return;  // one run per dialog
  started_ = true;
  VerifyRunning = true;
  auto run = std::make_shared<TWget>(lists_, sink_, loop_);
  run->Start(workers_);
}

void TFormVerificaLink::VerifyFinished() {
  LabelType.set_text(Msg("rsfinish"));
  LabelNumber.set_text(Msg("rsverifylink"));
  VerifyRunning = false;
}

void TFormVerificaLink::VerifyFailed(const std::string& text) {
  LabelType.set_text(text);
  LabelNumber.set_text("");
  VerifyRunning = false;
}

void TFormVerificaLink::BtnExitClick() {
  // Confirmation is asked only while a check runs; any answer other than Yes keeps the dialog
  // open.
  if (VerifyRunning &&
      CurrentUi().MessageBox(Msg("rsaskvert"), Msg("rsaskver"), MsgKind::Question, MsgButtons::YesNo) !=
          MsgAnswer::Yes)
    return;
  SleepMs(200);
  ::unlink(LinkCheckMarker().c_str());
  // The response ends run(), so Execute returns to its caller.
  response(Gtk::RESPONSE_CLOSE);
}

}  // namespace velno::ui
