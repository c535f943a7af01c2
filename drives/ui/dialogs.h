// The small drive dialogs. Each is created by its opener for one use and shown
// modally (ShowModal); their logic lives in drives/ (hash.h, dialogs.h, qemu.h).
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "core/software.h"
#include "drives/controller.h"
#include "drives/dialogs.h"

namespace velno::ui {

// Typed comparison of an image's digests ("Hash").
class TFormHash : public Gtk::Dialog {
 public:
  TFormHash(Gtk::Window* owner, std::string image, std::string md5, std::string sha1);
  void ShowModal();

 private:
  void BtnOKClick();
  std::string image_, md5_, sha1_;
  Gtk::Label LabelISO, Label_MD5, Label_SHA1;
  Gtk::Entry Edit_MD5, Edit_SHA1;
  Gtk::Button BtnOK, BtnExit;
};

// Persistence size of an item ("Set persistence"); Save hands the answer over
// through CFG/persistence.txt.
class TSetPersistence : public Gtk::Dialog {
 public:
  TSetPersistence(Gtk::Window* owner, const Software& item);
  void ShowModal();

 private:
  void SizePersistenceChange();
  bool EditPersistenceEnter(GdkEventFocus*);
  void EditPersistenceEditingDone();
  bool EditPersistenceFocusOut(GdkEventFocus*);
  PersistenceDialogModel model_;
  std::string name_;
  bool syncing_ = false;
  Gtk::Label LabelPersistence, LabelNameISO, LabelPersReplace;
  Gtk::HScale SizePersistence;
  Gtk::Entry EditPersistence;
  Gtk::CheckButton CheckOverwrite;
  Gtk::Button btnSave, btnClear;
};

// The shutdown countdown ("Shutdown").
class TFormSD : public Gtk::Dialog {
 public:
  explicit TFormSD(Gtk::Window* owner);
  void ShowModal();

 private:
  bool Timer1Timer();
  void Shutdown();
  CountdownModel model_;
  sigc::connection Timer1;
  Gtk::Label LabelDesc, LabelTime;
  Gtk::Button BtnOk, BtnClear;
};

// The drive blacklist ("Blacklist Unit").
class TFormBL : public Gtk::Dialog {
 public:
  explicit TFormBL(Gtk::Window* owner);
  void ShowModal();

 private:
  std::vector<Gtk::CheckButton*> checks_;
  Gtk::Label LabelDescr;
  Gtk::Table table_;
  Gtk::Button BtnSave, BtnClear;
};

// The virtual-disk builder ("Disk Image Format for Virtual Virtual HD").
class TBuildVHD : public Gtk::Dialog {
 public:
  TBuildVHD(Gtk::Window* owner, DriveController& controller);
  void ShowModal();

 private:
  DriveController& controller_;
  Gtk::Label DiskImageFormat, DiskImageMemory;
  Gtk::ComboBoxText DiskImageFormat_Combo, DiskImageMemory_Combo;
  Gtk::Button BtnSave, BtnClear;
};

// The graphics-card choice ("Set VGA").
class TVGA : public Gtk::Dialog {
 public:
  explicit TVGA(Gtk::Window* owner);
  void ShowModal();

 private:
  Gtk::Label LabelVGA;
  Gtk::ComboBoxText ComboVGA;
  Gtk::Button BtnSave, BtnClear;
};

}  // namespace velno::ui
