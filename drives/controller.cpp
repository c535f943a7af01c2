/*
 * Implements the drive tools behind the main window's commands, all run on the GUI thread. A drive
 * scan fills drives_ and the drive box, and SelectedDrive maps the box's index back onto drives_,
 * so most commands start from that record. Longer work runs as worker jobs held in format_job_,
 * disc_job_ and hash_jobs_ and started on workers_. Their end callbacks (FormatEnded, EraseEnded,
 * BurnEnded, the hash dialog) capture this, so the destructor joins every job first. The burner
 * chain runs DetectBurners, DetectBurner, ReadMediaInfo, then ReadBurnSpeeds, and each step
 * enables more of burner_controls_.
 */
#include "drives/controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/root.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/target_path.h"
#include "core/tools_archive.h"
#include "core/ui_port.h"
#include "drives/dialogs.h"
#include "drives/drive_parse.h"
#include "drives/drive_scan.h"
#include "drives/drive_show.h"
#include "drives/tools.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// Filters for the digest and integrity dialogs, which accept both .iso and .img files.
const std::vector<FileFilter> kImageFilters = {{"Image Disk", "*.iso"}, {"Disk Image", "*.img"}};

// The parent folder of a path, with trailing slashes removed but a lone "/" kept. For example,
// "/home/u/iso/a.iso" gives "/home/u/iso", and "/a.iso" gives "/" because the loop stops at size
// 1. Callers compare it with the stored ISO folder and rewrite the setting only when it differs.
std::string FolderOf(const std::string& file) {
  std::string f = fs::path(file).parent_path().string();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

}  // namespace

// With a null workers the controller makes and owns a registry. own_workers_ is declared before
// workers_, so it already exists when workers_ binds to *own_workers_.
DriveController::DriveController(DriveView& view, JobEvents& events, Services& services, WorkerRegistry* workers)
    : view_(view),
      events_(events),
      services_(services),
      own_workers_(workers ? nullptr : std::make_unique<WorkerRegistry>()),
      workers_(workers ? *workers : *own_workers_) {}

// Joining first keeps the job callbacks, which capture this, from reaching a destroyed controller.
DriveController::~DriveController() { WaitForJobs(); }

// Joins the format job, then the disc job, then each digest job. A job pointer that was never set
// is skipped.
void DriveController::WaitForJobs() {
  if (format_job_) format_job_->Join();
  if (disc_job_) disc_job_->Join();
  for (auto& h : hash_jobs_) h->Join();
}

void DriveController::EnsurePassword() {
  // Asks only when no password is stored and SudoAsksPassword reports that one is needed; later
  // root commands reuse SudoPassword.
  if (SudoPassword.empty() && SudoAsksPassword()) AskSudoPassword();
}

// ---------------------------------------------------------------- drives

void DriveController::SearchDrives() {
  // While a format runs, the scan returns at once. FormatEnded clears formatting_device_ and then
  // calls SearchDrives itself.
  if (!formatting_device_.empty()) {
    // The format job's end runs the scan; the partition must not be mounted meanwhile.
    WriteLog("Drive scan deferred: a format is running");
    return;
  }
  // The panel, the record list and the drive box are emptied first, so a scan that finds nothing
  // leaves no stale drive on view.
  view_.ShowReportPage();
  view_.ResetStatus();
  drives_.clear();
  view_.SetDriveItems({});
  view_.SetDriveCommandsEnabled(false);
  view_.SetDriveCaption("USB:");
  EnsurePassword();

  WriteLog("Check fdisk");
  std::string listing = ReadPartitionListing();
  WriteLog("Fdisk loaded");
  // ScanCandidates works on the partition listing, the NTFS option and the StoredHideHD setting.
  std::vector<std::string> items = ScanCandidates(listing, view_.Options().ntfs, StoredHideHD());
  if (!items.empty()) {
    view_.SetDriveCommandsEnabled(true);
    WriteLog("Load USB parameters");
    // The records come from the same listing. SelectedDrive later reads drives_ by the drive box's
    // index.
    drives_ = velno::LoadUSBInfo(items, listing);
  } else {
    // With no candidate, the box holds only the placeholder "USB". SelectedDrive treats it as no
    // drive, so ShowSelectedDrive clears the panel.
    items = {"USB"};
  }
  view_.SetDriveItems(items);
  ShowSelectedDrive();
}

// Re-reads only the devices already listed. With an empty list it returns before any password
// prompt.
void DriveController::LoadUSBInfo() {
  std::vector<std::string> devices;
  for (const USB_info& d : drives_) devices.push_back(d.DeviceUSB);
  if (devices.empty()) return;
  EnsurePassword();
  drives_ = velno::LoadUSBInfo(devices);
}

const USB_info* DriveController::SelectedDrive() const {
  std::string text = view_.SelectedDriveText();
  int i = view_.SelectedDriveIndex();
  // Returns nullptr for an empty or "USB" entry and for an index outside drives_. The pointer
  // points into drives_ and holds only until a scan or LoadUSBInfo replaces the vector.
  if (text.empty() || text == "USB" || i < 0 || i >= static_cast<int>(drives_.size())) return nullptr;
  return &drives_[static_cast<size_t>(i)];
}

void DriveController::ShowSelectedDrive() {
  SleepMs(100);
  const USB_info* rec = SelectedDrive();
  // With no drive, the fields, the usage bar (0 of 100), the caption, the catalogue's installed
  // filter and the space colour are reset, and the panel shows the ready message.
  if (!rec) {
    view_.ShowDriveFields({});
    view_.SetUsageBar(0, 100, "");
    view_.SetDriveCaption("");
    if (services_.catalogue) services_.catalogue->RemoveInstalledFilter();
    view_.SetSpaceColour(DriveSpaceColour::Default);
    events_.SetPanelText(Msg("rsready"), 0);
    events_.SetPanelText("", 1);
    return;
  }
  WriteLog("Charge USB main");
  // ComputeDriveDisplay runs twice. First, with 0 bytes needed, it gives the fields, totals, bar
  // and caption. Second, once the creation service has loaded the drive's items, it gives the
  // space colour for the catalogue's needed size.
  DriveDisplay d = ComputeDriveDisplay(*rec, 0);
  view_.ShowDriveFields(d.fields);
  drive_total_ = d.drive_total;
  drive_used_ = d.drive_used;
  view_.SetUsageBar(d.bar.position, d.bar.maximum, d.bar.hint);
  view_.SetDriveCaption(d.caption);
  WriteLog("Load Softwares from USB");
  if (services_.creation) services_.creation->LoadInstalledItems();
  // needed is the personal extra size plus the catalogue's missing size. Without a catalogue
  // service it stays 0.
  int64_t needed = 0;
  if (services_.catalogue)
    needed = services_.catalogue->PersonalExtraSize() + services_.catalogue->Totals().MissingSize;
  view_.SetSpaceColour(ComputeDriveDisplay(*rec, needed).colour);
  WriteLog("USB charged");
  WriteLog("%s", {std::string(41, '-')});
}

// ---------------------------------------------------------------- formatting

bool DriveController::FormatSelected() {
  // Formatting runs as root: not from a program folder that another account can change.
  if (!RootJobMayStart(Msg("rsformatusb") + " FAT32")) return false;
  events_.SetPanelText("", 1);
  events_.AddReportLine(LogLine(""));
  view_.ResetStatus();
  bool started = false;
  const USB_info* rec = SelectedDrive();
  const std::string unit = rec && !rec->LabelUSB.empty() ? rec->LabelUSB : "No Label";
  const std::string mount_point = rec ? rec->MountPoint : std::string();

  // A running format is checked first. A mounted drive then goes to the system-partition check and
  // the confirmation. No record, or an unmounted drive, falls to the last branch, which says no
  // USB is present and rescans.
  if (rec && FormatRunning()) {
    ShowInfo("Info", "A format is already running.");
  } else if (rec && !mount_point.empty() && IsMountPoint(mount_point)) {
    const std::string device = rec->DeviceUSB;
    // Partitions the running system uses are refused before the user is asked anything.
    if (IsSystemPartition(device)) {
      WriteLog("Format refused: %s is used by the running system", {device});
      ShowError(Msg("rsformatusb") + " FAT32", device + " is used by the running system and cannot be formatted.");
    } else if (AskYesNo(Msg("rsformatusb") + " FAT32",
                        GuardedMsg("rsformattheunit", "%s", "Format the unit %s?", {unit}))) {
      if (auto line = GuardedLineOrNone("rsformatstart", "%s", {unit})) {
        events_.AddReportLine(*line);
        events_.SetPanelText(line->text(), 1);
      }
      WriteLog("Format %s", {device});
      events_.SetPanelText(GuardedMsg("rsformatting", "%s", " ...formatting %s", {unit}), 1);
      EnsurePassword();
      // FormatRunning was false above, so any earlier job has ended. It is joined before its
      // unique_ptr is replaced.
      if (format_job_) format_job_->Join();
      // Set before Start so that any scan requested while the job runs is deferred.
      formatting_device_ = device;
      format_job_ = std::make_unique<TExec>(device, unit, events_,
                                            [this](const FormatOutcome& o) { FormatEnded(o); });
      format_job_->Start(workers_, TExec::kName);
      WriteLog("Format ending");
      started = true;
    }
  } else {
    ShowInfo("Info", Msg("rsnousb"));
    SearchDrives();
  }
  // These refresh steps run on every branch, including while a started job is still working.
  view_.ResetStatus();
  ShowSelectedDrive();
  SleepMs(200);
  if (services_.catalogue) services_.catalogue->ReapplyCategoryFilters();
  return started;
}

void DriveController::FormatEnded(const FormatOutcome& o) {
  // The refusal flag is checked before ok, so a refused format shows the system-partition error
  // instead of the generic failure box.
  const bool ok = FormatSucceeded(o);
  // Cleared before SearchDrives; otherwise the scan would defer itself and never run.
  formatting_device_.clear();
  // The rescan comes after the job: the partition is no longer being written.
  SearchDrives();
  if (o.refused) {
    ShowError(Msg("rsnoformat"), o.device + " is used by the running system and cannot be formatted.");
    WriteLog("Format of %s fail", {o.unit_name});
  } else if (!ok) {
    CurrentUi().MessageBox("", Msg("rsnoformat"), MsgKind::Error, MsgButtons::Ok);
    WriteLog("Format of %s fail", {o.unit_name});
    if (auto line = GuardedLineOrNone("rsformatfail", "%s", {o.unit_name})) events_.AddReportLine(*line);
    events_.SetPanelText("", 1);
  } else {
    WriteLog("Format of %s end", {o.unit_name});
    if (auto line = GuardedLineOrNone("rsformatend", "%s", {o.unit_name})) {
      events_.AddReportLine(*line);
      events_.SetPanelText(line->text(), 1);
    }
  }
}

bool DriveController::FormatPersistence(const std::string& file) {
  std::string f = file;
  if (f.empty()) {
    auto chosen = CurrentUi().OpenFileDialog(Msg("rsloadpers"), ProgramFolder, "", {});
    if (!chosen) return false;
    f = *chosen;
  }
  // The file is checked and formatted as opened on the drive's place for
  // root's work, never by the user's path (FormatPersistenceFile).
  const USB_info* rec = SelectedDrive();
  // why starts as the unmounted-drive reason. For a mounted drive it is cleared, and
  // FormatPersistenceFile may fill it.
  std::string why = "no drive is mounted";
  if (rec && !rec->MountPoint.empty() && IsMountPoint(rec->MountPoint)) {
    EnsurePassword();
    why.clear();
    if (FormatPersistenceFile(f, *rec, &why)) return true;
  } else {
    WriteLog("Persistence format refused: %s", {why});
  }
  // The error box appears only when a reason is set, so a failure that leaves why empty shows
  // nothing here.
  if (!why.empty()) ShowError(Msg("rsloadpers"), "The persistence file cannot be formatted: " + why + ".");
  return false;
}

void DriveController::UpdateMenu() {
  // WorkMode is set to "USB" even when no drive is selected.
  WorkMode = "USB";
  const USB_info* rec = SelectedDrive();
  // The menus are read and written on a mount point only root can change: a
  // drive mounted where the program did not mount it is mounted once more, at
  // a folder of the program's own, for this command alone (drives/drive_scan.h).
  std::shared_ptr<DrivePlace> drive;
  if (rec && !rec->MountPoint.empty() && IsMountPoint(rec->MountPoint)) {
    std::string why;
    // ForWork may give no place and a reason. The command then reports the reason, shows it and
    // stops before touching any menu.
    drive = DrivePlace::ForWork(*rec, &why);
    if (!drive) {
      WriteLog("Menu update of %s not started: %s", {rec->MountPoint, why});
      const LogLine text("Update menu: %s", {why});
      events_.AddReportLine(text);
      ShowError(Msg("rsattentionplease"), text.text());
      return;
    }
  }
  // The program's own mount goes when the command ends; should it stay, the
  // report says so.
  auto release = [this, &drive] {
    // After drive.reset(), a later call returns at once, so the release works only once. A
    // non-empty text from Release, meaning a mount that stayed, goes to the report.
    if (!drive) return;
    if (const std::string kept = drive->Release(); !kept.empty()) events_.AddReportLine(LogLine("%s", {kept}));
    drive.reset();
  };
  struct stat st {};
  // drive is set only when rec is, so rec is non-null inside this branch. With no drive, the "file
  // not found" message appears.
  if (drive && StatBeneath(drive->Path(), "VELNO/software.xml", &st, true)) {
    WriteLog("start update menu");
    const MenuTarget target{drive->Path(), rec->FileSystem, view_.Options().efi_menu};
    // With no bootmenus service, written counts as true and the command still ends with "Finish".
    const bool written = !services_.bootmenus || services_.bootmenus->Rebuild(target);
    // The mount is released before the result is judged, so both outcomes drop the program's own
    // mount.
    release();
    if (!written) {
      // The menu writer's error stays in view: no "Finish" over it.
      WriteLog("Menu update of %s failed", {rec->MountPoint});
      return;
    }
  } else {
    release();
    WriteLog("File list to update software not found");
    if (auto text = GuardedMsgOrNone("rsfilespnotfound", "%s", {"software.xml"})) ShowMessage(*text);
  }
  events_.SetPanelText(Msg("rsfinish"), 1);
}

// ---------------------------------------------------------------- QEMU

namespace {

// Returns true after a message when FindQemu finds no QEMU; callers then stop.
bool QemuMissing(const QemuSettings& s) {
  if (FindQemu(s)) return false;
  WriteLog("QEMU not found");
  if (auto text = GuardedMsgOrNone("rssoftnfl", "%s %s", {"Qemu", "qemu"})) ShowMessage(*text);
  return true;
}

// The image and the virtual disk go to the machine as the files the program
// opened by the link rule; a refused one is said and nothing starts.
bool OpenMachineFiles(const QemuSettings& s, const std::string& image, std::vector<std::string>& args,
                      std::vector<int>& files) {
  // The image is opened read-only (false) and the virtual disk writable (true) when it is enabled
  // and named.
  std::vector<std::pair<std::string, bool>> wanted;
  if (!image.empty()) wanted.push_back({image, false});
  if (s.enable_vhd && !s.vhd.empty()) wanted.push_back({s.vhd, true});
  for (const auto& [path, write] : wanted) {
    int fd = -1;
    std::string why;
    // On the first refusal, every descriptor opened so far is closed and files is emptied. On
    // success, files holds the descriptors in opening order for qemu_.Start.
    if (!OpenForMachine(args, path, write, &fd, &why)) {
      for (int f : files) ::close(f);
      files.clear();
      ShowError("QEMU", path + ": " + why);
      return false;
    }
    files.push_back(fd);
  }
  return true;
}

}  // namespace

bool DriveController::TestBootDrive() {
  QemuSettings s = ReadQemuSettings(512);
  if (QemuMissing(s)) return false;
  const USB_info* rec = SelectedDrive();
  if (!rec) return false;
  // Only one test machine runs at a time.
  if (qemu_.Running()) {
    ShowInfo("Info", "A test machine is already running.");
    return false;
  }
  const std::string disk = DiskOfPartition(rec->DeviceUSB);
  // A mounted drive is booted read-only: its writes go to a throw-away snapshot.
  const bool mounted = !rec->MountPoint.empty() && IsMountPoint(rec->MountPoint);
  // Root is used only when DiskNeedsRoot says so for this disk and mount state, and only then is a
  // password asked for.
  const bool as_root = DiskNeedsRoot(disk, mounted);
  if (as_root) EnsurePassword();
  std::vector<std::string> args = DriveTestArgs(s, disk, mounted);
  WriteLog("%s%s", {as_root ? "sudo " : "", CommandText(QemuProgram(s), args)});
  std::vector<int> files;
  // The image argument is empty because the drive reaches the machine through args; only an
  // enabled virtual disk is opened here.
  if (!OpenMachineFiles(s, "", args, files)) return false;
  // A ProcessError from Start is shown, and the method reports that no machine started.
  try {
    qemu_.Start(QemuProgram(s), args, as_root, [](int status) {
      WriteLog("QEMU ended with status %s", {std::to_string(status)});
    }, files);
  } catch (const ProcessError& e) {
    ShowError("QEMU", e.what());
    return false;
  }
  return true;
}

bool DriveController::TestBootImage(const std::string& path) {
  QemuSettings s = ReadQemuSettings(1024);
  if (QemuMissing(s)) return false;
  if (qemu_.Running()) {
    ShowInfo("Info", "A test machine is already running.");
    return false;
  }
  std::string image = path;
  if (image.empty()) {
    // The stored folder defaults to ProgramFolder. If it is not a directory, ProgramPath("ISO") is
    // created and stored in its place.
    std::string folder = ReadSettingString("ISO", "ISO_VELNO", ProgramFolder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      folder = ProgramPath("ISO");
      fs::create_directories(folder, ec);
      WriteSetting("ISO", "ISO_VELNO", folder);
    }
    auto chosen = CurrentUi().OpenFileDialog(Msg("rsopenvelnoiso"), folder, "", {{"Disk Image", "*.iso"}});
    if (!chosen) return false;
    image = *chosen;
    // The chosen file's folder is stored only when it differs from the dialog's folder.
    if (FolderOf(image) != folder) WriteSetting("ISO", "ISO_VELNO", FolderOf(image));
  }
  std::vector<std::string> args = ImageTestArgs(s, image);
  std::vector<int> files;
  if (!OpenMachineFiles(s, image, args, files)) return false;
  try {
    // Unlike a drive test, an image test always runs as the user (false).
    qemu_.Start(QemuProgram(s), args, false,
                [](int status) { WriteLog("QEMU ended with status %s", {std::to_string(status)}); }, files);
  } catch (const ProcessError& e) {
    ShowError("QEMU", e.what());
    return false;
  }
  return true;
}

bool DriveController::CreateVirtualDisk(const std::string& format, const std::string& size_entry,
                                        const std::string& file) {
  std::string f = file;
  if (f.empty()) {
    auto chosen = CurrentUi().SaveFileDialog(Msg("rschoosename") + " - Virtual HD", ProgramFolder, "",
                                             {{"Virtual HD", "*." + format}});
    if (!chosen) return false;
    f = *chosen;
  }
  std::string error;
  if (!velno::CreateVirtualDisk(format, f, size_entry, &error)) {
    // An empty error text is replaced by a generic qemu-img message.
    ShowError("Virtual HD", error.empty() ? "qemu-img failed" : error);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- discs

void DriveController::DetectBurners() {
  // Media info stays disabled until a burner address is found.
  view_.SetMediaInfoEnabled(false);
  std::error_code ec;
  // When the tool is missing, it is extracted from the VELNO_1 archive. A failure is only logged,
  // and the existence check below decides what happens next.
  if (!fs::exists(BurnerToolPath(), ec)) {
    WriteLog("Extract cdrecord_linux");
    try {
      ExtractWith7z(ProgramPath("VELNO_1"), "cdrecord_linux", ProgramPath("tools"));
    } catch (const ProcessError& e) {
      WriteLog("Tools archive not read: %s", {e.what()});
    }
  }
  if (fs::exists(BurnerToolPath(), ec)) {
    // The address, controls, entry and speeds are reset only when the tool exists.
    BurnerDevice.clear();
    burner_controls_ = {};
    view_.SetBurnerControls(burner_controls_);
    view_.SetBurnerEntry("");
    view_.SetSpeeds({});
    std::string out = RunBurnerTool({"-scanbus"});
    WriteLog("Searching cd reader");
    view_.ClearReport();
    events_.AddReportLine(LogLine(" ...Check presence burner:"));
    std::vector<std::string> lines;
    // ParseScanBus returns the last CD-ROM address. Each matching line is reported between blank
    // lines.
    BurnerDevice = ParseScanBus(out, &lines);
    for (const std::string& line : lines) {
      events_.AddReportLine(LogLine(""));
      events_.AddReportLine(LogLine("%s", {line}));
      events_.AddReportLine(LogLine(""));
      WriteLog("%s", {line});
    }
  } else {
    WriteLog("cdrecord not found");
  }
  if (!BurnerDevice.empty()) {
    view_.SetMediaInfoEnabled(true);
    DetectBurner(BurnerDevice);
  } else {
    WriteLog("Burner not found");
    ShowMessage(Msg("rsburnernf"));
  }
}

// The drive check runs with one "dev=" argument. The media check at the end runs whether or not a
// burner was found.
void DriveController::DetectBurner(const std::string& device) {
  std::string out = RunBurnerTool(CheckDriveArgs(device));
  WriteLog("Verify if there is a burner");
  events_.AddReportLine(LogLine(" ...Check if CD-Reader is burner:"));
  DriveCheck c = ParseCheckDrive(out);
  view_.SetVendorModel(c.vendor, c.model);
  if (c.burner) {
    WriteLog("burner found");
    view_.SetBurnerEntry(c.vendor + " " + c.model);
    events_.AddReportLine(LogLine("\n Burner found in %s\n Vendor: %s\n Model: %s\n", {device, c.vendor, c.model}));
  } else {
    WriteLog("burner not found");
    events_.AddReportLine(LogLine("\n Burner not found\n"));
  }
  ReadMediaInfo(device);
}

void DriveController::ReadMediaInfo(const std::string& device) {
  std::string out = RunBurnerTool(MediaInfoArgs(device));
  WriteLog("check if it's inserted a writable disk");
  // An empty output means the tool could not run. Controls and MediaClass are then left as they
  // were.
  if (out.empty()) return;
  events_.AddReportLine(LogLine(""));
  events_.AddReportLine(LogLine(" ...Check Media Info:"));
  events_.AddReportLine(LogLine(""));
  MediaInfo m = ParseMediaInfo(out);
  for (const std::string& line : m.report) events_.AddReportLine(LogLine("%s", {line}));
  // MediaClass keeps its earlier value when the output names no class, and the speed reading then
  // uses that value.
  if (!m.media_class.empty()) MediaClass = m.media_class;
  // Erase is only ever switched on here. BurnEnded and DetectBurners switch it off.
  if (m.erasable) {
    burner_controls_.erase = true;
    view_.SetBurnerControls(burner_controls_);
  }
  // Speeds are read only for a blank disc (status "empty").
  if (m.status == "empty") {
    WriteLog("Disk found");
    ReadBurnSpeeds(device, MediaClass);
  } else {
    WriteLog("No disk writable");
  }
}

void DriveController::ReadBurnSpeeds(const std::string& device, const std::string& media_class) {
  EnsurePassword();
  std::string out = RunBurnerToolAsRoot(SpeedListArgs(device));
  // An empty output leaves the earlier speed list in the view.
  if (out.empty()) return;
  view_.SetSpeeds({});
  events_.AddReportLine(LogLine(""));
  events_.AddReportLine(LogLine(" ...Check for burning speed:"));
  events_.AddReportLine(LogLine(""));
  std::vector<std::string> entries;
  for (int f : ParseWriteSpeeds(out, media_class)) {
    events_.AddReportLine(LogLine(" %s %d X", {media_class, f}));
    // Each factor becomes "<n> X", for example 8 gives "8 X". EraseDisc and BurnImage strip " X"
    // again.
    entries.push_back(std::to_string(f) + " X");
  }
  // Speeds and burn are enabled only when at least one speed was parsed.
  if (!entries.empty()) {
    burner_controls_.speeds = true;
    burner_controls_.burn = true;
    view_.SetBurnerControls(burner_controls_);
  }
  view_.SetSpeeds(entries);
}

bool DriveController::EraseDisc() {
  // Refused while a disc job is still running. RootJobMayStart then rules on root work before any
  // password prompt.
  if (disc_job_ && disc_job_->Running()) return false;
  if (!RootJobMayStart(Msg("rserasedisc"))) return false;
  EnsurePassword();
  if (disc_job_) disc_job_->Join();
  std::string speed = view_.SelectedSpeed();
  // Removes every " X", so "8 X" becomes "8". With no speed selected, an empty speed is passed on.
  for (size_t p; (p = speed.find(" X")) != std::string::npos;) speed.erase(p, 2);
  // The job takes the device and media class on the GUI thread when it is made. Its end calls
  // EraseEnded, which re-reads the media of BurnerDevice so erase and speeds match the erased
  // disc.
  disc_job_ = std::make_unique<BurnedTh>(BurnedTh::Mode::Erase, "", "", "", speed, events_, [this] { EraseEnded(); });
  disc_job_->Start(workers_, BurnedTh::kName);
  return true;
}

bool DriveController::BurnImage(const std::string& path) {
  if (disc_job_ && disc_job_->Running()) return false;
  if (!RootJobMayStart(Msg("rsburniso"))) return false;
  std::string image = path;
  if (image.empty()) {
    // Here the stored ISO folder defaults to ProgramPath("ISO"), while TestBootImage defaults to
    // ProgramFolder.
    std::string folder = ReadSettingString("ISO", "ISO_VELNO", ProgramPath("ISO"));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      folder = ProgramPath("ISO");
      fs::create_directories(folder, ec);
      WriteSetting("ISO", "ISO_VELNO", folder);
    }
    // The image to burn exists already: an open dialog, which never asks to replace it.
    auto chosen = CurrentUi().OpenFileDialog(Msg("rsloadiso"), folder, "velno.iso", {{"Image Disk", "*.iso"}});
    if (!chosen) return false;
    image = *chosen;
    if (FolderOf(image) != folder) WriteSetting("ISO", "ISO_VELNO", FolderOf(image));
  }
  EnsurePassword();
  if (disc_job_) disc_job_->Join();
  std::string speed = view_.SelectedSpeed();
  for (size_t p; (p = speed.find(" X")) != std::string::npos;) speed.erase(p, 2);
  // The selected speed, stripped as in EraseDisc, goes to the burn job with the chosen image.
  disc_job_ = std::make_unique<BurnedTh>(BurnedTh::Mode::Burn, image, "", "", speed, events_, [this] { BurnEnded(); });
  disc_job_->Start(workers_, BurnedTh::kName);
  return true;
}

void DriveController::EraseEnded() { ReadMediaInfo(BurnerDevice); }

// All burner controls and speeds are cleared, so another media check must run before the next
// burn.
void DriveController::BurnEnded() {
  burner_controls_ = {};
  view_.SetBurnerControls(burner_controls_);
  view_.SetSpeeds({});
}

// ---------------------------------------------------------------- digests

void DriveController::StartHash(std::unique_ptr<THash> job) {
  // Ended digest jobs are joined and dropped, and running ones are kept. The list then holds only
  // running jobs plus the new one, which is started before it is moved in.
  std::erase_if(hash_jobs_, [](const std::unique_ptr<THash>& h) {
    if (h->Running()) return false;
    h->Join();
    return true;
  });
  job->Start(workers_, THash::kName);
  hash_jobs_.push_back(std::move(job));
}

bool DriveController::ComputeHashes(const std::string& file) {
  std::string f = file;
  if (f.empty()) {
    auto chosen = CurrentUi().OpenFileDialog(Msg("rsloadiso"), IsoFolder, "", kImageFilters);
    if (!chosen) return false;
    f = *chosen;
  }
  view_.ShowReportPage();
  StartHash(std::make_unique<THash>(f, "", false, events_));
  return true;
}

bool DriveController::CompareHashWithText(const std::string& file) {
  std::string f = file;
  if (f.empty()) {
    std::string folder = ReadSetting(setting::IsoDirectory);
    auto chosen = CurrentUi().OpenFileDialog(Msg("rschooseiso"), folder, "", kImageFilters);
    if (!chosen) return false;
    f = *chosen;
  }
  // The dialog callback captures this; the destructor joins the job before the controller goes
  // away.
  StartHash(std::make_unique<THash>(
      f, "", true, events_,
      [this](const std::string& name, const std::string& md5, const std::string& sha1) {
        view_.ShowHashDialog(name, md5, sha1);
      }));
  return true;
}

bool DriveController::CompareTwoImages(const std::string& first, const std::string& second) {
  std::string a = first, b = second;
  if (a.empty()) {
    auto chosen = CurrentUi().OpenFileDialog(GuardedMsg("rschooseniso", "%s", "Choose the %s ISO", {"first"}),
                                             IsoFolder, "", kImageFilters);
    if (!chosen) return false;
    a = *chosen;
  }
  if (b.empty()) {
    auto chosen = CurrentUi().OpenFileDialog(GuardedMsg("rschooseniso", "%s", "Choose the %s ISO", {"second"}),
                                             FolderOf(a), "", kImageFilters);
    if (!chosen) return false;
    b = *chosen;
  }
  view_.ShowReportPage();
  StartHash(std::make_unique<THash>(a, b, false, events_));
  return true;
}

bool DriveController::CheckImageIntegrity(const std::string& file) {
  std::string f = file;
  if (f.empty()) {
    auto chosen = CurrentUi().OpenFileDialog(Msg("rsloadiso"), IsoFolder, "", kImageFilters);
    if (!chosen) return false;
    f = *chosen;
  }
  events_.SetPanelText(Msg("rswaitamoment"), 1);
  bool whole = false;
  try {
    // A ProcessError from TestArchive counts as a corrupted file, and the wait text is cleared
    // either way.
    whole = TestArchive(f);
  } catch (const ProcessError&) {
    whole = false;  // a test that cannot run counts as a corrupted file
  }
  ShowMessage(whole ? GuardedMsg("rsfilewhole", "%s", "File %s correct", {f})
                    : GuardedMsg("rsfilecorrupted", "%s", "File %s corrupted", {f}));
  events_.SetPanelText("", 1);
  return whole;
}

// ---------------------------------------------------------------- self-test

bool DriveController::RunSelfTest(const SelfTests& tests) {
  // The tool self-test is told whether a drive is currently selected.
  return RunToolSelfTest(tests, SelectedDrive() != nullptr, events_, view_);
}

bool DriveController::RunSelfTest(std::function<bool()> wget) {
  auto creation = [this](CreationSelfTest test) -> std::function<bool()> {
    // Each creation test returns false when there is no creation service, instead of calling
    // through a null pointer.
    return [this, test] { return services_.creation && services_.creation->SelfTest(test); };
  };
  SelfTests tests;
  tests.FileOperations = creation(CreationSelfTest::FileOperations);
  tests.CopyAndIni = creation(CreationSelfTest::CopyAndIni);
  tests.SyslinuxTool = creation(CreationSelfTest::SyslinuxTool);
  tests.Wget = std::move(wget);
  tests.Syslinux = creation(CreationSelfTest::Syslinux);
  tests.Genisoimage = creation(CreationSelfTest::Genisoimage);
  return RunSelfTest(tests);
}

}  // namespace velno
