/*
 * Builds the small modal drive dialogs with the toolkit: each constructor lays out its widgets,
 * applies the text-size setting, takes captions from the message table and ties its buttons to a
 * response code. The checks and the saving are handed to code from drives/, namely
 * HashDialogMessage, PersistenceDialogModel, CountdownModel, ReadBlacklist and SaveBlacklist,
 * SaveVga and DriveController::CreateVirtualDisk. Setup and Buttons give every dialog the same
 * frame: modal, centred on its owner, fixed in size, with its own button row packed at the bottom
 * of the content box in place of the toolkit's action area. ShowModal runs the dialog's loop until
 * a button handler calls response.
 */
#include "drives/ui/dialogs.h"

#include "core/messages.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/ui_port.h"
#include "drives/hash.h"
#include "drives/qemu.h"

namespace velno::ui {

namespace {

// [Settings] textsize (default 10) for the given widgets.
void ApplyTextSize(std::initializer_list<Gtk::Widget*> widgets) {
  const int size = TextSizeSetting();
  Pango::FontDescription font;
  // Pango sizes are in Pango units rather than points, so the setting is multiplied by
  // Pango::SCALE; the default of 10 points becomes 10 * 1024 = 10240 units.
  font.set_size(size * Pango::SCALE);
  // Every pointer is dereferenced unchecked, so each one passed in must be a live widget.
  for (Gtk::Widget* w : widgets) w->modify_font(font);
}

void Setup(Gtk::Dialog& d, Gtk::Window* owner, const std::string& caption) {
  d.set_title(caption);
  d.set_modal(true);
  // The owner may be null; the dialog is then not tied to a parent window.
  if (owner) d.set_transient_for(*owner);
  d.set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  d.set_resizable(false);
  d.set_border_width(8);
  // The buttons are the dialog's own row: the toolkit's empty button area stays hidden.
  d.get_action_area()->set_no_show_all(true);
  // set_no_show_all keeps the later show_all_children from showing the area again; hide covers its
  // present state.
  d.get_action_area()->hide();
}

Gtk::HBox* Buttons(Gtk::Dialog& d, Gtk::Button& a, Gtk::Button& b) {
  // Gtk::manage hands the box to the container it is packed into, so nothing here deletes it;
  // homogeneous gives both buttons the same width.
  auto* box = Gtk::manage(new Gtk::HBox(true, 8));
  box->pack_start(a);
  box->pack_start(b);
  // pack_end keeps the row at the bottom of the content box, below anything packed with pack_start
  // before or after it.
  d.get_vbox()->pack_end(*box, Gtk::PACK_SHRINK, 6);
  // The row is returned so a caller can put it in a focus chain, as TFormHash does.
  return box;
}

}  // namespace

// ---------------------------------------------------------------- TFormHash

TFormHash::TFormHash(Gtk::Window* owner, std::string image, std::string md5, std::string sha1)
    : image_(std::move(image)), md5_(std::move(md5)), sha1_(std::move(sha1)) {
  Setup(*this, owner, "Hash");
  auto* v = get_vbox();
  v->set_spacing(6);
  // The image name is escaped so that a name holding < or & shows as text instead of breaking the
  // bold markup.
  LabelISO.set_markup("<b>" + Glib::Markup::escape_text(image_) + "</b>");
  // The labels show the computed digests; the edits below them take the values the user types.
  Label_MD5.set_text("MD5 : " + md5_);
  Label_SHA1.set_text("SHA1 : " + sha1_);
  Label_MD5.set_alignment(0, 0.5);
  Label_SHA1.set_alignment(0, 0.5);
  Label_MD5.set_selectable(true);
  Label_SHA1.set_selectable(true);
  Edit_MD5.set_width_chars(42);
  Edit_SHA1.set_width_chars(42);
  v->pack_start(LabelISO, Gtk::PACK_SHRINK);
  v->pack_start(Label_MD5, Gtk::PACK_SHRINK);
  v->pack_start(Edit_MD5, Gtk::PACK_SHRINK);
  v->pack_start(Label_SHA1, Gtk::PACK_SHRINK);
  v->pack_start(Edit_SHA1, Gtk::PACK_SHRINK);
  BtnOK.set_label("OK");
  BtnExit.set_label(Msg("rsexit"));
  Gtk::HBox* buttons = Buttons(*this, BtnOK, BtnExit);
  // Tab goes from edit to edit to the buttons; the digests stay selectable with the mouse.
  std::vector<Gtk::Widget*> chain = {&Edit_MD5, &Edit_SHA1, buttons};
  v->set_focus_chain(chain);
  ApplyTextSize({&LabelISO, &Label_MD5, &Edit_MD5, &Label_SHA1, &Edit_SHA1, &BtnOK, &BtnExit});
  BtnOK.signal_clicked().connect(sigc::mem_fun(*this, &TFormHash::BtnOKClick));
  // Exit closes without comparing anything.
  BtnExit.signal_clicked().connect([this] { response(Gtk::RESPONSE_CLOSE); });
  show_all_children();
}

void TFormHash::BtnOKClick() {
  // HashDialogMessage compares the typed values with the computed ones; an empty result shows no
  // message, and the dialog closes with OK either way.
  std::string message = HashDialogMessage(Edit_MD5.get_text(), Edit_SHA1.get_text(), md5_, sha1_);
  if (!message.empty()) ShowMessage(message);
  response(Gtk::RESPONSE_OK);
}

// run blocks in the dialog's own loop until a handler calls response; the response code is not
// used.
void TFormHash::ShowModal() { run(); }

// ---------------------------------------------------------------- TSetPersistence

TSetPersistence::TSetPersistence(Gtk::Window* owner, const Software& item)
    : model_(item.GetID()), name_(item.GetName()), SizePersistence(PersistenceDialogModel::kMin,
                                                                   PersistenceDialogModel::kMax + 1, 1) {
  Setup(*this, owner, "Set persistence");
  auto* v = get_vbox();
  v->set_spacing(6);
  // The slider draws no value of its own; the entry below shows the model's text for the position
  // instead.
  SizePersistence.set_draw_value(false);
  // The slider is bounded to kMin..kMax.
  SizePersistence.set_range(PersistenceDialogModel::kMin, PersistenceDialogModel::kMax);
  // Arrow keys move it by 1 and page keys by 64.
  SizePersistence.set_increments(1, 64);
  SizePersistence.set_value(PersistenceDialogModel::kDefault);
  EditPersistence.set_alignment(0.5);
  LabelPersReplace.set_text("Overwrite persistence");
  auto* over = Gtk::manage(new Gtk::HBox(false, 4));
  over->pack_start(CheckOverwrite, Gtk::PACK_SHRINK);
  over->pack_start(LabelPersReplace, Gtk::PACK_SHRINK);
  v->pack_start(LabelPersistence, Gtk::PACK_SHRINK);
  v->pack_start(LabelNameISO, Gtk::PACK_SHRINK);
  v->pack_start(SizePersistence, Gtk::PACK_SHRINK);
  v->pack_start(EditPersistence, Gtk::PACK_SHRINK);
  v->pack_start(*over, Gtk::PACK_SHRINK);
  Buttons(*this, btnSave, btnClear);

  // On show.
  ApplyTextSize({&LabelPersistence, &LabelNameISO, &SizePersistence, &EditPersistence, &CheckOverwrite,
                 &LabelPersReplace, &btnSave, &btnClear});
  LabelPersistence.set_text(Msg("rssetpers"));
  LabelNameISO.set_text(name_);
  btnSave.set_label(Msg("rssave"));
  btnClear.set_label(Msg("rsclear"));
  // The model is prepared before its text is read into the entry.
  model_.OnShow();
  EditPersistence.set_text(model_.EditText());

  // The handlers are connected only after the initial value is set, so that set_value does not
  // pass a position to the model before OnShow has run.
  SizePersistence.signal_value_changed().connect(sigc::mem_fun(*this, &TSetPersistence::SizePersistenceChange));
  EditPersistence.signal_focus_in_event().connect(sigc::mem_fun(*this, &TSetPersistence::EditPersistenceEnter));
  EditPersistence.signal_activate().connect(sigc::mem_fun(*this, &TSetPersistence::EditPersistenceEditingDone));
  EditPersistence.signal_focus_out_event().connect(sigc::mem_fun(*this, &TSetPersistence::EditPersistenceFocusOut));
  btnSave.signal_clicked().connect([this] {
    // Committing the entry first means a value typed without pressing Enter or leaving the field
    // is still saved.
    EditPersistenceEditingDone();
    // The overwrite box is read only at save time; ticking it alone changes nothing.
    model_.overwrite = CheckOverwrite.get_active();
    model_.Save();
    response(Gtk::RESPONSE_OK);
  });
  // Clear closes without calling Save, so nothing is handed over.
  btnClear.signal_clicked().connect([this] { response(Gtk::RESPONSE_CANCEL); });
  show_all_children();
}

void TSetPersistence::SizePersistenceChange() {
  // EditingDone moves the slider itself; without this guard that move would feed the position back
  // into the model and replace the text the user typed.
  if (syncing_) return;
  // The slider's double value is truncated to a whole position.
  model_.SetPosition(static_cast<int>(SizePersistence.get_value()));
  EditPersistence.set_text(model_.EditText());
}

bool TSetPersistence::EditPersistenceEnter(GdkEventFocus*) {
  model_.EnterEdit();
  EditPersistence.set_text(model_.EditText());
  // Returning false lets the entry's default focus handling continue.
  return false;
}

void TSetPersistence::EditPersistenceEditingDone() {
  // The model reads the typed text; Position and EditText then give the slider position and the
  // text written back into the entry.
  model_.EditingDone(EditPersistence.get_text());
  syncing_ = true;
  SizePersistence.set_value(model_.Position());
  syncing_ = false;
  EditPersistence.set_text(model_.EditText());
}

bool TSetPersistence::EditPersistenceFocusOut(GdkEventFocus*) {
  // Leaving the entry commits it just as Enter does.
  EditPersistenceEditingDone();
  return false;
}

void TSetPersistence::ShowModal() { run(); }

// ---------------------------------------------------------------- TFormSD

TFormSD::TFormSD(Gtk::Window* owner) {
  Setup(*this, owner, "Shutdown");
  auto* v = get_vbox();
  v->set_spacing(8);
  v->pack_start(LabelDesc, Gtk::PACK_SHRINK);
  v->pack_start(LabelTime, Gtk::PACK_SHRINK);
  Buttons(*this, BtnOk, BtnClear);
  ApplyTextSize({&LabelDesc, &LabelTime, &BtnOk, &BtnClear});
  LabelDesc.set_text(Msg("rsshutdownsys"));
  // The starting time is shown before the first tick.
  LabelTime.set_text(model_.TimeText());
  BtnOk.set_label("OK");
  BtnClear.set_label(Msg("rsclear"));
  // OK shuts down at once without waiting for the countdown.
  BtnOk.signal_clicked().connect(sigc::mem_fun(*this, &TFormSD::Shutdown));
  BtnClear.signal_clicked().connect([this] { response(Gtk::RESPONSE_CANCEL); });
  show_all_children();
}

bool TFormSD::Timer1Timer() {
  // Tick counts down one step and reports whether zero has been reached.
  bool zero = model_.Tick();
  LabelTime.set_text(model_.TimeText());
  if (zero) {
    Shutdown();
    return false;
  }
  // Returning true keeps the one-second timeout running; returning false at zero removes it.
  return true;
}

void TFormSD::Shutdown() {
  // Disconnecting first stops the timer from firing again and calling Shutdown a second time.
  Timer1.disconnect();
  ShutdownSystem();
  response(Gtk::RESPONSE_OK);
}

void TFormSD::ShowModal() {
  // The countdown starts only once the dialog is shown, ticking every 1000 ms.
  Timer1 = Glib::signal_timeout().connect(sigc::mem_fun(*this, &TFormSD::Timer1Timer), 1000);
  run();
  // After Clear or a closed window the timer is still connected; disconnecting it stops ticks from
  // reaching the dialog once it is gone.
  Timer1.disconnect();
}

// ---------------------------------------------------------------- TFormBL

TFormBL::TFormBL(Gtk::Window* owner) : table_(4, 7, true) {
  Setup(*this, owner, "Blacklist Unit");
  auto* v = get_vbox();
  v->set_spacing(6);
  v->pack_start(LabelDescr, Gtk::PACK_SHRINK);
  // The flags are indexed by drive letter (A at 0, Z at 25), so the vector must hold at least 26
  // entries.
  std::vector<bool> checked = ReadBlacklist();
  for (int i = 0; i < 26; ++i) {
    auto* c = Gtk::manage(new Gtk::CheckButton(std::string(1, static_cast<char>('A' + i))));
    c->set_active(checked[i]);
    checks_.push_back(c);
    // Letters fill the 4 by 7 table row by row: J (i = 9) goes to column 2 of row 1, and Z (i =
    // 25) goes to column 4 of row 3.
    table_.attach(*c, i % 7, i % 7 + 1, i / 7, i / 7 + 1);
  }
  v->pack_start(table_, Gtk::PACK_SHRINK);
  Buttons(*this, BtnSave, BtnClear);
  LabelDescr.set_text(Msg("rschooseunit"));
  BtnSave.set_label("Save");
  BtnClear.set_label("Clear");
  BtnSave.signal_clicked().connect([this] {
    std::vector<bool> now;
    // checks_ is in letter order, so the saved vector keeps the same letter-to-index rule that
    // ReadBlacklist gave.
    for (Gtk::CheckButton* c : checks_) now.push_back(c->get_active());
    SaveBlacklist(now);
    response(Gtk::RESPONSE_OK);
  });
  BtnClear.signal_clicked().connect([this] { response(Gtk::RESPONSE_CANCEL); });
  show_all_children();
}

void TFormBL::ShowModal() { run(); }

// ---------------------------------------------------------------- TBuildVHD

TBuildVHD::TBuildVHD(Gtk::Window* owner, DriveController& controller) : controller_(controller) {
  Setup(*this, owner, "Disk Image Format for Virtual Virtual HD");
  auto* v = get_vbox();
  v->set_spacing(6);
  set_size_request(300, -1);
  DiskImageFormat.set_alignment(0, 0.5);
  DiskImageMemory.set_alignment(0, 0.5);
  for (const std::string& f : VirtualDiskFormats()) DiskImageFormat_Combo.append_text(f);
  for (const std::string& s : VirtualDiskSizes()) DiskImageMemory_Combo.append_text(s);
  // The defaults are chosen by text, so they match only entries spelt exactly like that in the
  // lists above.
  DiskImageFormat_Combo.set_active_text("qcow2");
  DiskImageMemory_Combo.set_active_text("512 Mb");
  DiskImageFormat_Combo.set_tooltip_text("Set Disk Image Format for Virtual Hard Disk");
  DiskImageMemory_Combo.set_tooltip_text("Set memory reserved for Virtual Hard Disk");
  v->pack_start(DiskImageFormat, Gtk::PACK_SHRINK);
  v->pack_start(DiskImageFormat_Combo, Gtk::PACK_SHRINK);
  v->pack_start(DiskImageMemory, Gtk::PACK_SHRINK);
  v->pack_start(DiskImageMemory_Combo, Gtk::PACK_SHRINK);
  Buttons(*this, BtnSave, BtnClear);
  ApplyTextSize({&DiskImageFormat, &DiskImageFormat_Combo, &DiskImageMemory, &DiskImageMemory_Combo, &BtnSave,
                 &BtnClear});
  DiskImageFormat.set_text(Msg("rsformat"));
  DiskImageMemory.set_text(Msg("rsmemory"));
  BtnSave.set_label(Msg("rssave"));
  BtnClear.set_label(Msg("rsclear"));
  BtnSave.signal_clicked().connect([this] {
    // The disk is requested with the texts shown in the boxes, before the dialog closes.
    controller_.CreateVirtualDisk(DiskImageFormat_Combo.get_active_text(), DiskImageMemory_Combo.get_active_text());
    response(Gtk::RESPONSE_OK);
  });
  BtnClear.signal_clicked().connect([this] { response(Gtk::RESPONSE_CANCEL); });
  show_all_children();
}

void TBuildVHD::ShowModal() { run(); }

// ---------------------------------------------------------------- TVGA

TVGA::TVGA(Gtk::Window* owner) {
  Setup(*this, owner, "Set VGA");
  auto* v = get_vbox();
  v->set_spacing(6);
  for (const std::string& c : VgaCards()) ComboVGA.append_text(c);
  v->pack_start(LabelVGA, Gtk::PACK_SHRINK);
  v->pack_start(ComboVGA, Gtk::PACK_SHRINK);
  Buttons(*this, BtnSave, BtnClear);
  ApplyTextSize({&LabelVGA, &ComboVGA, &BtnSave, &BtnClear});
  LabelVGA.set_text(Msg("rssetqemuvga"));
  int index = StoredVgaIndex();
  // A negative index means no stored choice; the box is then left with nothing selected, and Save
  // passes an empty text.
  if (index >= 0) ComboVGA.set_active(index);
  BtnSave.set_label("Save");
  BtnClear.set_label("Clear");
  BtnSave.signal_clicked().connect([this] {
    SaveVga(ComboVGA.get_active_text());
    response(Gtk::RESPONSE_OK);
  });
  BtnClear.signal_clicked().connect([this] { response(Gtk::RESPONSE_CANCEL); });
  show_all_children();
}

void TVGA::ShowModal() { run(); }

}  // namespace velno::ui
