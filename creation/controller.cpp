#include "creation/controller.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <filesystem>

#include "catalogue/extra_content.h"
#include "catalogue/list_files.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/root.h"
#include "core/settings.h"
#include "core/shell.h"
#include "core/shown_path.h"
#include "core/startup.h"
#include "core/target_path.h"
#include "core/ui_port.h"
#include "creation/companion.h"
#include "creation/create_text.h"
#include "creation/extra_images.h"
#include "creation/inventory.h"
#include "drives/drive_scan.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// Stands in for the tabs when the window gives no view.
struct NoInstalledView : InstalledItemsView {
  void AddInstalledFilter(CatalogueTab) override {}
  bool IsRowChecked(CatalogueTab, const SoftwarePtr&) const override { return false; }
  void SetRowChecked(CatalogueTab, const SoftwarePtr&, bool) override {}
  void MarksChanged() override {}
};

bool DriveChosen(const std::string& box) { return !box.empty() && box != "USB"; }

// Free bytes of the file system that holds folder; nullopt when unknown.
std::optional<int64_t> FreeBytes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// The hybrid items' unpacked images: each lies, while the job works, in a
// folder of the job's own beside its image, as large as the image, or in the
// system's temporary folder when the image's disk is read-only. Every
// unpack empties the folder first, so a disk holds the largest of its
// images at a time, beside the working tree when that is there too
// (tree_folder, tree_bytes). "" when each fits, else the box's text naming
// the place and the sizes.
std::string HybridSpaceRefusal(const SoftwareList& items, const std::string& tree_folder, int64_t tree_bytes) {
  struct Need {
    std::string folder, image;
    int64_t bytes = 0, tree = 0;
  };
  std::map<dev_t, Need> needs;
  for (const auto& item : items) {
    if (!item || item->GetPathIso().empty()) continue;
    bool hybrid = false;
    for (const auto& rule : *item->GetRegole()) hybrid = hybrid || (rule && rule->GetName() == "IsoHybrid");
    if (!hybrid) continue;
    const std::string image = create::ImagePath(*item);
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // fails its item in the job
    std::string folder = item->GetPathIso();
    struct statvfs vs {};
    if (::statvfs(folder.c_str(), &vs) != 0 || (vs.f_flag & ST_RDONLY) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      folder = tmp && *tmp ? tmp : "/tmp";
    }
    struct stat where {};
    if (::stat(folder.c_str(), &where) != 0) continue;
    Need& need = needs[where.st_dev];
    if (st.st_size > need.bytes) need = Need{folder, image, st.st_size, 0};
  }
  struct stat tree {};
  if (!tree_folder.empty() && (::stat(tree_folder.c_str(), &tree) == 0 ||
                               ::stat(fs::path(tree_folder).parent_path().c_str(), &tree) == 0))
    if (auto it = needs.find(tree.st_dev); it != needs.end()) it->second.tree = tree_bytes;
  for (const auto& [dev, need] : needs) {
    const std::optional<int64_t> free = FreeBytes(need.folder);
    if (!free || need.bytes + need.tree <= *free) continue;
    auto size = [](int64_t b) { return FormatByteSize(static_cast<double>(b)) + " (" + std::to_string(b) + " bytes)"; };
    return "The hybrid image " + need.image + " is unpacked in " + need.folder + " while the job works: that needs " +
           size(need.bytes) + (need.tree ? ", beside " + size(need.tree) + " for the temporary folder" : "") +
           ", and its disk has " + size(*free) + " free.";
  }
  return "";
}

// Whether the unpacked image of each hybrid item fits where it lands; else
// the refusal goes to the log, the report and a box.
bool HybridUnpacksFit(JobEvents& events, const SoftwareList& items, const std::string& tree_folder,
                      int64_t tree_bytes) {
  const std::string refusal = HybridSpaceRefusal(items, tree_folder, tree_bytes);
  if (refusal.empty()) return true;
  WriteLog("No space: %s", {refusal});
  events.AddReportLine(LogLine("%s", {refusal}));
  CurrentUi().MessageBox("no space", refusal, MsgKind::Info, MsgButtons::Ok);
  return false;
}

// The self-tests' output with what they found (the reasons of a test that
// failed) also gathered in found, for the box that follows them.
SelfTestOutput Gathering(SelfTestOutput out, std::string& found) {
  out.report = [report = std::move(out.report), &found](const LogLine& t) {
    if (report) report(t);
    found += (found.empty() ? "" : "\n") + t.text();
  };
  return out;
}

// A box's text with what the self-tests found after it.
std::string WithFound(const std::string& text, const std::string& found) {
  return found.empty() ? text : text + "\n\n" + found;
}

// Every creation job makes its own folder in the system's temporary folder:
// one that the link rule refuses is said, with what to do, before the job
// starts (to the log, the report and a box). True when it is usable.
bool SystemTempUsable(JobEvents& events) {
  const std::optional<LogLine> refused = SystemTempRefusal();
  if (!refused) return true;
  WriteLog(*refused);
  events.AddReportLine(*refused);
  CurrentUi().MessageBox(Msg("rsattentionplease"), refused->text(), MsgKind::Error, MsgButtons::Ok);
  return false;
}

std::string ProposedImageName() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "velno_%d_%m_%Y_%H_%M.iso", &tm);
  return buf;
}

}  // namespace

CreationController::CreationController(CreationView& view, JobEvents& events, Catalogue& catalogue,
                                       WorkerRegistry& registry, CreationServices services)
    : view_(view), events_(events), catalogue_(catalogue), registry_(registry), services_(std::move(services)) {}

CreationController::~CreationController() {
  Abort();
  WaitForJob();
}

void CreationController::Abort() {
  if (job_) job_->Abort();
}

void CreationController::WaitForJob() {
  while (job_ && job_->Running()) SleepMs(20);
}

const USB_info* CreationController::ReadyDrive() const {
  if (!DriveChosen(view_.DriveBoxText()) || !services_.chosen_drive) return nullptr;
  return services_.chosen_drive();
}

SelfTestTarget CreationController::Target() const {
  SelfTestTarget t;
  t.temp_folder = view_.TempFolder();
  // The drive only by its place for root's work: Create USB's own mount, or
  // the one SelfTest takes for a test run from the menu.
  if (drive_mount_) t.drive_root = drive_mount_->Point() + "/";
  t.partition = view_.DriveBoxText();
  return t;
}

SelfTestOutput CreationController::Output() {
  SelfTestOutput out;
  out.panel = [this](const std::string& t) { events_.SetPanelText(drive_mount_ ? drive_mount_->ShownText(t) : t, 1); };
  out.report = [this](const LogLine& t) { events_.AddReportLine(drive_mount_ ? drive_mount_->ShownLine(t) : t); };
  return out;
}

void CreationController::Guarded(const char* name, const std::string& arg) {
  if (auto text = GuardedLineOrNone(name, "%s", {arg})) {
    events_.SetPanelText(text->text(), 1);
    events_.AddReportLine(*text);
  }
}

bool CreationController::SelfTest(CreationSelfTest test) {
  SelfTestTarget target = Target();
  // Run from the menu, outside Create USB, a test that works on the drive
  // takes the drive's place for root's work (drives/drive_scan.h), named as
  // the user's mount point in every text, and lets it go when it ends.
  std::shared_ptr<DrivePlace> drive;
  const bool on_drive = test == CreationSelfTest::CopyAndIni || test == CreationSelfTest::Syslinux;
  if (on_drive && !drive_mount_) {
    if (const USB_info* d = ReadyDrive()) {
      std::string why;
      drive = DrivePlace::ForWork(*d, &why);
      if (!drive) {
        const LogLine text("The drive is not tested: %s", {why});
        WriteLog(text);
        Output().Show(text);
        return false;
      }
      target.drive_root = drive->Path() + "/";
    }
  }
  bool ok = false;
  switch (test) {
    case CreationSelfTest::FileOperations: ok = TestFileOperations(target, Output()); break;
    case CreationSelfTest::CopyAndIni: ok = TestCopyAndIni(target, Output()); break;
    case CreationSelfTest::SyslinuxTool: ok = CheckSyslinuxTool(); break;
    case CreationSelfTest::Syslinux: ok = TestSyslinux(target); break;
    case CreationSelfTest::Genisoimage: ok = TestGenisoimage(target, Output()); break;
  }
  if (drive) drive->Release();
  return ok;
}

// Runs on every drive refresh: the list is read below the drive's mount point
// held by descriptor and checked to be the drive's mount (DrivePlace::ForRead),
// not through a mount of the program's own for each read; a mount point that
// is no mount of the drive any more gives no list.
void CreationController::LoadInstalledItems() {
  std::optional<std::string> root;
  std::shared_ptr<DrivePlace> drive;
  if (const USB_info* d = ReadyDrive()) {
    std::string why;
    drive = DrivePlace::ForRead(*d, &why);
    if (drive) root = drive->Path() + "/";
    else WriteLog("Installed items not read from the drive: %s", {why});
  }
  NoInstalledView none;
  InstalledItemsView& view = services_.installed_view ? *services_.installed_view : none;
  try {
    velno::LoadInstalledItems(catalogue_, root, view);
  } catch (const InventoryError& e) {
    // The drive named as the user knows it, while it is still held.
    const std::string shown = ShownPaths(e.what());
    WriteLog("Installed items not loaded: %s", {shown});
    CurrentUi().MessageBox("", shown, MsgKind::Error, MsgButtons::Ok);
  }
}

void CreationController::SplitSelection(CreationJob& job, const char* not_section, const char* not_value,
                                        const std::string& target, bool* companion) {
  IniFile iso_ini(ProgramPath("CFG/ISO.ini"));
  const USB_info* drive = ReadyDrive();
  // Extra images copied whole, by the file they become (compared without
  // regard to case, as on a FAT32 drive): the item and the image that took it.
  std::map<std::string, std::pair<std::string, std::string>> copies;
  for (const auto& item : catalogue_.Selection) {
    if (iso_ini.ReadString(not_section, item->GetID()) == not_value) {
      CurrentUi().MessageBox(Msg("rserrorbuildiso"),
                             item->GetName() + "\n" + FormatMsg(Msg("rsisonotcompatible"), {target}),
                             MsgKind::Error, MsgButtons::Ok);
      continue;
    }
    const bool copied_whole = ContainsNoCase(item->GetID(), "s-ex-") && !item->GetDerived() &&
                              !ContainsNoCase(item->GetCatalogueFile(), "ZAM_SOF");
    if (copied_whole) {
      // Two different images that would become one file: the second is left
      // out, else one would replace the other and both entries start it.
      const std::string image = create::ImagePath(*item);
      const std::string file =
          std::string(ContainsNoCase(item->GetID(), "s-ex-AUT-") ? "_ISO_" : "Extra") + "/" +
          ExtraImageTargetName(fs::path(item->GetIsoFile()).filename().string());
      auto [taken, fresh] = copies.try_emplace(LowerAscii(file), item->GetName(), image);
      if (!fresh && taken->second.second != image) {
        const std::string text = item->GetName() + "\nIts image " + image + " would be copied as " + file +
                                 ", which the image of " + taken->second.first + " (" + taken->second.second +
                                 ") becomes already. The item is left out; give one of the two images another name.";
        WriteLog("Extra item left out: %s\nIts image %s would be copied as %s, which the image of %s (%s) becomes "
                 "already. The item is left out; give one of the two images another name.",
                 {item->GetName(), image, file, taken->second.first, taken->second.second});
        CurrentUi().MessageBox("Extra", text, MsgKind::Error, MsgButtons::Ok);
        continue;
      }
      // Nor over the image of another item that the drive holds already.
      if (const std::string holder = drive && target == "USB" && fresh
                                         ? DriveHolderOfExtraImage(
                                               (drive_mount_ ? drive_mount_->Point() : drive->MountPoint) + "/", *item)
                                         : std::string();
          !holder.empty()) {
        std::string name = holder;
        for (const auto& known : catalogue_.ListaSoftEX)
          if (known && known->GetID() == holder) name = known->GetName();
        const std::string text = item->GetName() + "\nIts image " + image + " would be copied as " + file +
                                 ", which the drive holds already as the image of " + name +
                                 ". The item is left out; give its image another name, or remove " + name +
                                 " from the drive first.";
        WriteLog("Extra item left out: %s\nIts image %s would be copied as %s, which the drive holds already as the image "
                 "of %s", {item->GetName(), image, file, name});
        CurrentUi().MessageBox("Extra", text, MsgKind::Error, MsgButtons::Ok);
        copies.erase(taken);
        continue;
      }
    }
    if (companion && item->GetDerived() && ContainsNoCase(item->GetDerivata(), "Windows") && view_.CompanionOn() &&
        drive && drive->FileSystem == "FAT32")
      *companion = true;
    SoftwarePtr copy = CloneSoftware(*item);
    if (ContainsNoCase(item->GetCatalogueFile(), "ZAM_SOF")) job.UsefulItems.push_back(copy);
    else if (ContainsNoCase(item->GetID(), "s-ex-")) job.ExtraItems.push_back(copy);
    else job.Items.push_back(copy);
  }
}

bool CreationController::StartJob(std::unique_ptr<CreationJob> job, bool usb) {
  CreationJob& j = *job;
  j.TempFolder = view_.TempFolder();
  j.ImageFolder = IsoFolder;
  j.Loop = &road_;
  j.UEFIEnabled = view_.EfiMenuOn();
  // The window's lists: the job's Start takes its own copies of them.
  j.Sources.av = &catalogue_.ListaSoftAV;
  j.Sources.ut = &catalogue_.ListaSoftUT;
  j.Sources.lnx = &catalogue_.ListaSoftLNX;
  j.Sources.win = &catalogue_.ListaSoftWIN;
  j.Sources.ex = &catalogue_.ListaSoftEX;
  j.Sources.der = &catalogue_.ListaSoftDER;
  j.OnStatus.Bind([this](const std::string& t) { events_.SetStatusText(t); });
  j.OnPanel.Bind([this](const std::string& t, int32_t p) { events_.SetPanelText(t, p); });
  j.OnReport.Bind([this](const LogLine& t) { events_.AddReportLine(t); });
  j.OnProgressMain.Bind([this](int32_t v) { events_.SetProgressMain(v); });
  j.OnProgressMainMax.Bind([this](int32_t v) { events_.SetProgressMainMax(v); });
  j.OnProgressFile.Bind([this](int32_t v) { events_.SetProgressFile(v); });
  j.OnProgressFileMax.Bind([this](int32_t v) { events_.SetProgressFileMax(v); });
  j.OnStartTimer.Bind([this] { events_.StartTimer(); });
  j.OnStopTimer.Bind([this](bool ok) { events_.StopTimer(ok); });
  j.OnExtractError.Bind([this] { ExtractErrorFAT32(); });
  if (usb) {
    j.OnUSBBuilt.Bind([this](bool direct) { USBBuilt(direct); });
    j.OnUsedSpace.Bind([this](int64_t b) { events_.AddUsedSpace(b); });
    j.RefreshDrives = services_.load_usb_info;
    j.EnableMenuUSB = [this] { view_.EnableMenuUSB(true); };
  } else {
    j.OnISOBuilt.Bind([this](const std::string& p) { ISOBuilt(p); });
  }
  if (before_start) before_start(j);
  view_.SetCaption("0% " + view_.WindowTitle());
  job_ = std::move(job);
  try {
    job_->Start(registry_);
  } catch (const std::exception& e) {
    WriteCriticalLog("Creation job not started: %s", {e.what()});
    if (job_->DriveMount) job_->DriveMount->Release();
    view_.EnableControls();
    view_.EnableMenuUSB(true);
    view_.SetCaption(view_.WindowTitle());
    return false;
  }
  return true;
}

bool CreationController::CreateUSB() {
  // The job runs as root: not from a program folder that another account can change.
  if (!RootJobMayStart(Msg("rscreateusb"))) return false;
  const USB_info* drive = ReadyDrive();
  view_.ResetStatus();
  if (!drive || !IsMountPoint(drive->MountPoint)) {
    // The drive-search button is red while the box points at it.
    view_.SetSearchUSBColour(kColourRed);
    CurrentUi().MessageBox("Info", Msg("rsnousb"), MsgKind::Info, MsgButtons::Ok);
    events_.SetPanelText(Msg("rswarning"), 0);
    events_.SetPanelText(Msg("rsnoremovableconnected"), 1);
    events_.SetPanelText("", 1);
    view_.SetSearchUSBColour(kColourWhite);
    view_.ClearDrivePanel();
    if (services_.remove_installed_filter) services_.remove_installed_filter();
    LoadInstalledItems();
    events_.SetPanelText(Msg("rsready"), 0);
    events_.SetPanelText("", 1);
    return false;
  }
  const int64_t personal = PersonalExtraSize();
  if (static_cast<double>(personal + catalogue_.MissingSize) > drive->SpazioLiberoUsb) {
    CurrentUi().MessageBox("no space", Msg("rsnospace"), MsgKind::Info, MsgButtons::Ok);
    return false;
  }
  if (!DirectExtract) {
    std::optional<int64_t> free = FreeBytes(view_.TempFolder());
    if (!free) free = FreeBytes(fs::path(view_.TempFolder()).parent_path().string());
    if (free && *free != 0 && personal + catalogue_.SelectionSize > *free) {
      CurrentUi().MessageBox("no space", Msg("rsnospacepc"), MsgKind::Info, MsgButtons::Ok);
      return false;
    }
  }
  if (!HybridUnpacksFit(events_, catalogue_.Selection, DirectExtract ? "" : view_.TempFolder(),
                        personal + catalogue_.SelectionSize))
    return false;
  // Whether the drive holds a software list (the question's words): read
  // below the drive's mount point held by descriptor and checked to be the
  // drive's mount, as the installed list is.
  bool listed = false;
  {
    std::string why;
    if (const std::shared_ptr<DrivePlace> place = DrivePlace::ForRead(*drive, &why)) {
      struct stat st {};
      listed = StatBeneath(place->Path(), kInventoryFile, &st, true);
    } else {
      WriteLog("Software list not looked for on the drive: %s", {why});
    }
  }
  std::string question = Msg(listed ? "rsoverwriteusb" : "rscreateusb2");
  if (drive->BusType != "usb") question += "\n" + Msg("rswarninghd");
  if (CurrentUi().MessageBox(Msg("rscreateusb"), question, MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes)
    return false;
  for (const std::string& line : {std::string(41, '='), std::string(41, '*'),
                                  std::string("--------------GO USB CREATE--------------"), std::string(41, '*'),
                                  std::string(41, '=')})
    WriteLog("%s", {line});
  view_.EnableMenuUSB(false);

  if (!SystemTempUsable(events_)) {
    view_.EnableMenuUSB(true);
    return false;
  }
  // Everything Create USB writes onto the drive goes by a path only root can
  // change: a drive mounted where the program did not mount it is mounted
  // again, for this job alone, at a folder of the program's own.
  std::string no_mount;
  drive_mount_ = JobDriveMount::Take(*drive, &no_mount);
  if (!drive_mount_) {
    const LogLine text("%s: %s", {Msg("rscreateusb"), no_mount});
    events_.AddReportLine(text);
    CurrentUi().MessageBox(Msg("rscreateusb"), text.text(), MsgKind::Error, MsgButtons::Ok);
    view_.EnableMenuUSB(true);
    return false;
  }
  // Until the job takes it: a Create USB that stops before unmounts it here.
  struct Handover {
    std::shared_ptr<JobDriveMount>& held;
    ~Handover() { held.reset(); }
  } handover{drive_mount_};
  const std::string drive_root = drive_mount_->Point() + "/";
  if (SelfTest(CreationSelfTest::Syslinux)) {
    Guarded("rschecksofok", "Syslinux");
  } else {
    Guarded("rschecksofko", "Syslinux");
    if (auto text = GuardedMsgOrNone("rserrorfirew", "%s", {"USB"}))
      CurrentUi().MessageBox("", *text, MsgKind::Error, MsgButtons::Ok);
    view_.EnableMenuUSB(true);
    return false;
  }
  events_.SetPanelText(Msg("rscheckcopy"), 1);
  events_.AddReportLine(LogLine(MsgWords("rscheckcopy")));
  // What the tests found (a temporary folder that may not be emptied, a file
  // not written, and why) goes into the box too, not only into the report.
  std::string found;
  const SelfTestOutput out = Gathering(Output(), found);
  const bool files_ok = TestFileOperations(Target(), out);
  const bool drive_ok = TestCopyAndIni(Target(), out);
  if (!files_ok || !drive_ok) {
    events_.SetPanelText(Msg("rscheckko"), 1);
    events_.AddReportLine(LogLine(MsgWords("rscheckko")));
    CurrentUi().MessageBox("", WithFound(Msg("rswarningcmc"), drive_mount_->ShownText(found)), MsgKind::Warning,
                           MsgButtons::Ok);
    view_.EnableMenuUSB(true);
    return false;
  }
  events_.SetPanelText(Msg("rscheckok"), 1);
  events_.AddReportLine(LogLine(MsgWords("rscheckok")));
  events_.SetProgressMain(0);
  events_.SetProgressFile(0);
  WorkMode = "USB";
  view_.DisableControls();
  view_.ShowReportPage();
  events_.SetPanelText(" USB", 0);
  view_.ClearReport();
  SelectionSummary summary = SummariseSelection(catalogue_.Selection, view_.Counts(), view_.EfiMenuOn(), WorkMode);
  for (const LogLine& line : summary.report) events_.AddReportLine(line);
  WriteLog("%s", {summary.log_line});
  view_.SetStatusCaption("");

  auto job = std::make_unique<CreationJob>();
  std::error_code ec;
  fs::create_directory(drive_root + "VELNO", ec);
  bool companion = false;
  SplitSelection(*job, "NotUSB", "i", "USB", &companion);
  if (companion) {
    WriteCompanionConfig(drive_root);
    RestoreWindowsBootNames(drive_root);
  }
  job->Mode = "USB";
  job->LabelUSB = drive->LabelUSB;
  job->MountPoint = drive_mount_->Point();
  job->DriveMount = drive_mount_;
  job->ModelUSB = drive->ModelUSB;
  job->DeviceUSB = view_.DeviceText();
  job->SpazioLiberoUsb = drive->SpazioLiberoUsb;
  job->SpazioTotaleUsb = drive->SpazioTotaleUsb;
  job->SerialUSB = drive->SerialUSB;
  job->FileSystem = drive->FileSystem;
  job->PartitionUSB = view_.DriveBoxText();
  job->KestrunEnabled = view_.CompanionOn();
  job->DirectExtraction = DirectExtract;
  job->PersistenceOn = view_.PersistenceOn();
  return StartJob(std::move(job), true);
}

bool CreationController::CreateISO() {
  // The job runs as root: not from a program folder that another account can change.
  if (!RootJobMayStart(Msg("rscreateiso"))) return false;
  view_.ResetStatus();
  if (!HybridUnpacksFit(events_, catalogue_.Selection, view_.TempFolder(),
                        PersonalExtraSize() + catalogue_.SelectionSize))
    return false;
  if (!SystemTempUsable(events_)) return false;
  std::string folder = ReadSettingString("ISO", "ISO_VELNO", ProgramPath("ISO"));
  if (!create::IsFolder(folder)) {
    folder = ProgramPath("ISO");
    std::error_code ec;
    // In the program folder of the person who started the program, his (core/fs_identity.h).
    const ActingAs maker(ProgramFolderAccountFor(folder));
    if (maker.Taken()) fs::create_directories(folder, ec);
    WriteSetting("ISO", "ISO_VELNO", folder);
  }
  // What the test found (a temporary folder that may not be emptied, and why)
  // goes into the box too, not only into the report.
  std::string found;
  if (!TestGenisoimage(Target(), Gathering(Output(), found))) {
    Guarded("rschecksofko", "Mkisofs");
    if (auto text = GuardedMsgOrNone("rserrorfirew", "%s", {"ISO"}))
      CurrentUi().MessageBox("", WithFound(*text, found), MsgKind::Error, MsgButtons::Ok);
    return false;
  }
  Guarded("rschecksofok", "Mkisofs");
  events_.SetPanelText(Msg("rscheckcopy"), 1);
  events_.AddReportLine(LogLine(MsgWords("rscheckcopy")));
  found.clear();
  if (TestFileOperations(Target(), Gathering(Output(), found))) {
    events_.SetPanelText(Msg("rscheckok"), 1);
    events_.AddReportLine(LogLine(MsgWords("rscheckok")));
  } else {
    events_.SetPanelText(Msg("rscheckko"), 1);
    events_.AddReportLine(LogLine(MsgWords("rscheckko")));
    if (CurrentUi().MessageBox(Msg("rscreateiso"), WithFound(Msg("rscreateiso2") + "\n" + Msg("rswarningcmc"), found),
                               MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes)
      return false;
  }
  events_.SetPanelText(Msg("rssavevelnoiso"), 1);
  std::optional<std::string> chosen =
      CurrentUi().SaveFileDialog(Msg("rssavevelnoiso"), folder, ProposedImageName(), {{"Disk Image", "*.iso"}});
  if (!chosen || chosen->empty()) return false;
  // An image folder that the link rule for a folder written into refuses
  // (another account's link to a folder he may not write into) stops here,
  // before anything is written; the job walks it again and holds it from its
  // start.
  {
    const fs::path target(*chosen);
    std::string why;
    if (!HeldFolder::WalkToWrite(target.has_parent_path() ? target.parent_path().string() : ".", &why)) {
      const LogLine text("The folder of the image %s is refused: %s", {*chosen, why});
      WriteLog(text);
      events_.AddReportLine(text);
      CurrentUi().MessageBox(Msg("rserrorbuildiso"), text.text(), MsgKind::Error, MsgButtons::Ok);
      return false;
    }
  }
  WriteSetting("ISO", "ISO_VELNO", chosen->substr(0, chosen->rfind('/') + 1));

  WorkMode = "ISO";
  view_.DisableControls();
  view_.ShowReportPage();
  view_.ClearReport();
  SelectionSummary summary = SummariseSelection(catalogue_.Selection, view_.Counts(), view_.EfiMenuOn(), WorkMode);
  for (const LogLine& line : summary.report) events_.AddReportLine(line);
  WriteLog("%s", {summary.log_line});
  events_.SetPanelText(" ISO", 0);
  view_.SetStatusCaption("");

  auto job = std::make_unique<CreationJob>();
  SplitSelection(*job, "NotISO", "u", "ISO", nullptr);
  job->Mode = "ISO";
  job->ISOFileName = *chosen;
  return StartJob(std::move(job), false);
}

void CreationController::USBBuilt(bool direct_extraction) {
  const bool built = job_ && job_->Built && job_->Failure().empty();
  view_.EnableMenuUSB(true);
  view_.EnableControls();
  view_.SetCaption(view_.WindowTitle());
  // A drive whose label the job changed is mounted again, at another point: its data are read afresh
  // before the chosen drive and the items on it are shown.
  if (services_.load_usb_info) services_.load_usb_info();
  if (services_.refresh_chosen_drive) services_.refresh_chosen_drive();
  events_.SetPanelText(built ? Msg("rsusbbuilt") : Msg("rsusberr"), 1);
  if (!direct_extraction) {
    events_.AddReportLine(LogLine(""));
    events_.AddReportLine(LogLine(MsgWords("rsrepeatquest")));
  }
  const std::string contiguous = ProgramPath("CheckContiguous.txt");
  if (create::PathExists(contiguous)) {
    std::string list;
    for (const std::string& line : create::ReadLines(contiguous)) list += "\n" + line;
    CurrentUi().MessageBox(Msg("rsattentionplease"), Msg("rscheckcontiguous") + "\n" + list, MsgKind::Info,
                           MsgButtons::Ok);
    events_.AddReportLine(LogLine(MsgWords("rsattentionplease")));
    std::error_code ec;
    fs::remove(contiguous, ec);
  }
  // A drive that did not become bootable gets no "USB Built!" box.
  if (built)
    CurrentUi().MessageBox("VELNO", Msg("rsusbbuilt2") + "\n\n" + Msg("rsincrementale"), MsgKind::Info,
                           MsgButtons::Ok);
  if (view_.ShutdownAfterUSB()) view_.ShowShutdownCountdown();
}

void CreationController::ISOBuilt(const std::string& image) {
  const bool built = job_ && job_->Built && job_->Failure().empty();
  view_.EnableControls();
  view_.SetCaption(view_.WindowTitle());
  if (built && create::PathExists(image)) {
    events_.SetPanelText(Msg("rsisobuilt"), 1);
    events_.AddReportLine(LogLine(MsgWords("rsisobuilt2")));
    events_.AddReportLine(LogLine(""));
    events_.AddReportLine(LogLine("%s", {image}));
  } else {
    events_.AddReportLine(LogLine(MsgWords("rserrorbuildiso")));
  }
  if (view_.ShutdownAfterISO()) view_.ShowShutdownCountdown();
}

void CreationController::ExtractErrorFAT32() {
  view_.EnableControls();
  view_.SetCaption(view_.WindowTitle());
  // The job's own mount of the drive is gone: its data are read afresh, as after a built drive.
  if (services_.load_usb_info) services_.load_usb_info();
  if (services_.refresh_chosen_drive) services_.refresh_chosen_drive();
  events_.SetPanelText(Msg("rsusberror"), 1);
  events_.AddReportLine(LogLine(""));
  events_.AddReportLine(LogLine(MsgWords("rsusberror4gb")));
  WriteCriticalLog(MsgWords("rsusberror4gb"));
}

void CreationController::UninstallEnded(const std::string& text) {
  events_.SetProgressMain(0);
  events_.SetProgressMainMax(100);
  events_.SetProgressFile(0);
  events_.SetProgressFileMax(100);
  view_.SetStatusCaption("");
  events_.SetPanelText("", 1);
  view_.EnableControls();
  view_.SetCaption(view_.WindowTitle());
  if (services_.refresh_chosen_drive) services_.refresh_chosen_drive();
  view_.SetStatusCaption("");
  events_.SetPanelText(text, 1);
  WriteLog("Uninstall ended: %s", {text});
}

}  // namespace velno
