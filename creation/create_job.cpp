#include "creation/create_job.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "bootmenus/syslinux_menu.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/ini.h"
#include "core/job_folder.h"
#include "core/log.h"
#include "core/root.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/webaddr.h"
#include "creation/create_fs.h"
#include "creation/create_text.h"
#include "creation/extra_images.h"
#include "creation/inventory.h"
#include "drives/drive_scan.h"
#include "creation/uninstall_record.h"
#include "core/atomic_file.h"
#include "core/target_path.h"
#if __has_include("bootmenus/grub_menu.h")
#include "bootmenus/grub_menu.h"
#define VELNO_HAVE_GRUB_MENU 1
#endif

namespace velno {

namespace fs = std::filesystem;

namespace {

// Thrown between steps once the program is closing.
struct JobAborted {};

// Independent copies of a list's items (an empty slot stays empty).
SoftwareList CopiesOf(const SoftwareList& list) {
  SoftwareList copies;
  copies.reserve(list.size());
  for (const SoftwarePtr& item : list) copies.push_back(item ? CloneSoftware(*item) : nullptr);
  return copies;
}

}  // namespace

CreationJob::~CreationJob() { DropStagedTools(); }

std::string CreationJob::StagedTool(const std::string& rel) const {
  return staged_tools_.empty() ? std::string() : staged_tools_ + "/" + rel;
}

void CreationJob::DropStagedTools() {
  if (staged_tools_.empty()) return;
  std::error_code ec;
  fs::remove_all(staged_tools_, ec);
  staged_tools_.clear();
}

std::string CreationJob::BaseFolder() const {
  if (UsbMode() && DirectExtraction) return DriveRoot();
  return TempFolder + "/";
}

void CreationJob::OwnSources() {
  auto own = [](const SoftwareList*& list, SoftwareList& copy) {
    if (!list || list == &copy) return;
    copy = CopiesOf(*list);
    list = &copy;
  };
  own(Sources.av, owned_.av);
  own(Sources.ut, owned_.ut);
  own(Sources.lnx, owned_.lnx);
  own(Sources.win, owned_.win);
  own(Sources.ex, owned_.ex);
  own(Sources.der, owned_.der);
  // The body sets its install list itself (the job's Items).
  Sources.install = nullptr;
  Items = CopiesOf(Items);
  UsefulItems = CopiesOf(UsefulItems);
  ExtraItems = CopiesOf(ExtraItems);
}

void CreationJob::OwnSettings() {
  TakeSettings();
  settings_owned_ = true;
}

void CreationJob::TakeSettings() {
  auto take = [](const std::string& path) {
    SettingsCopy copy;
    try {
      copy.ini = std::make_shared<const IniFile>(path);
    } catch (const IniError& e) {
      copy.error = e.what();  // the step that reads it fails as it did when it read the file
    }
    return copy;
  };
  settings_copy_ = take(SettingsPath());
  extra_copy_ = take(ProgramPath("CFG/extra.ini"));
  // The menus name the site of this copy; a copy that could not be read gives the default address,
  // never the live file's.
  MenuSite = WebAddress(WebKind::Site, settings_copy_.ini.get());
}

const IniFile& CreationJob::StartSettings() {
  if (!settings_copy_.ini && settings_copy_.error.empty()) TakeSettings();
  if (!settings_copy_.ini) throw IniError(settings_copy_.error);
  return *settings_copy_.ini;
}

const IniFile& CreationJob::StartExtra() {
  if (!extra_copy_.ini && extra_copy_.error.empty()) TakeSettings();
  if (!extra_copy_.ini) throw IniError(extra_copy_.error);
  return *extra_copy_.ini;
}

void CreationJob::Start(WorkerRegistry& registry) {
  OwnSources();
  OwnSettings();
  running_ = true;
  try {
    registry.Start("CreateTh", [this] {
      Execute();
      running_ = false;
    });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void CreationJob::MarkWorkingTree() {
  const std::string marker = TempFolder + "/" + create::kJobTreeMarkerName;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "the temporary folder " + ShownTemp() + " takes no file");
  ::close(fd);
  tree_marked_ = true;
  Tree.Start(TempFolder, {kTempMarkerName, create::kJobTreeMarkerName});
}

void CreationJob::HoldWorkingTree(HeldFolder chosen) {
  ReleaseWorkingTree();
  if (!chosen) throw std::runtime_error("the temporary folder " + TempFolder + " cannot be opened");
  if (chosen.OnlyOwnerCanChange()) {
    // The folder the job emptied through its handle holds nothing but the mark, unless someone wrote there meanwhile.
    for (const std::string& name : chosen.Names())
      if (name != kTempMarkerName)
        throw std::runtime_error("the temporary folder " + TempFolder + " changed while the job emptied it: " +
                                 EscapeControls(name) + " stands in it; nothing was written");
    tree_shown_ = TempFolder;
    tree_ = std::move(chosen);
  } else {
    // Another account may change what stands in the chosen folder: the tree is a folder of the job's own in it.
    const std::string name = create::kOwnTreeName;
    if (chosen.ActsAs()) {
      // Reached through another account's link: a new folder, made as he
      // would make it and then taken as the job's own.
      std::string why;
      HeldFolder own = HeldFolder::MakeOwn(chosen, name + "-", &why);
      if (!own)
        throw std::runtime_error("the temporary folder " + TempFolder + " takes no folder of the job's own: " + why);
      tree_made_ = own.Path().substr(own.Path().rfind('/') + 1);
      tree_shown_ = TempFolder + "/" + tree_made_;
      tree_parent_ = std::move(chosen);
      tree_ = std::move(own);
      temp_chosen_ = TempFolder;
      TempFolder = tree_.ToolPath();
      tree_as_ = ShownAs::Fd(tree_.Fd(), tree_shown_);
      return;
    }
    if (::mkdirat(chosen.Fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(),
                              "the temporary folder " + TempFolder + " takes no folder " + name);
    HeldFolder own = chosen.Sub(name);
    struct stat st {};
    std::string refusal;
    if (!own || !own.StatSelf(&st))
      refusal = "a link or no folder";
    else if (!TrustedAsRoot(st.st_uid))
      refusal = "a folder of the user " + std::to_string(st.st_uid);
    else if ((st.st_mode & 077) != 0)
      refusal = "a folder that others may enter";
    // On a disk that keeps no modes no chmod mends it: its mount does.
    if (const DiskModes disk = own ? DiskModesOf(own.Fd(), st) : DiskModes{}; !refusal.empty() && disk.fixed && !disk.closed)
      refusal += " (" + FixedModesRemedy(disk.mount_point) + ")";
    if (!refusal.empty())
      throw std::runtime_error("the temporary folder " + TempFolder + " holds " + name + ", which is " + refusal +
                               ", not the job's own folder; nothing was written");
    // What an earlier job left in its own folder goes with the rest.
    if (!own.RemoveContents())
      throw std::runtime_error("the temporary folder " + TempFolder + " could not be emptied: " + name + " stayed");
    tree_shown_ = TempFolder + "/" + name;
    tree_ = std::move(own);
  }
  temp_chosen_ = TempFolder;
  TempFolder = tree_.ToolPath();
  tree_as_ = ShownAs::Fd(tree_.Fd(), tree_shown_);
}

void CreationJob::ReleaseWorkingTree() {
  if (!tree_) return;
  // The job's own folder, opened to all for the tools while the job ran, is closed again for the next job.
  if (tree_shown_ != temp_chosen_ && ::fchmod(tree_.Fd(), 0700) != 0)
    TryWriteLog("Working tree %s not closed: %s", {tree_shown_, std::strerror(errno)});
  TempFolder = temp_chosen_;
  tree_as_ = ShownAs();
  if (!tree_made_.empty()) {
    // By its name only while that is still the job's folder.
    struct stat mine {}, there {};
    tree_.RemoveContents();
    if (tree_.StatSelf(&mine) && tree_parent_.Stat(tree_made_, &there) && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
      tree_parent_.RemoveFolder(tree_made_);
    tree_made_.clear();
    tree_parent_ = HeldFolder();
  }
  // What the job and its root tools made in a temporary folder of the person
  // who started the program is his (core/fs_identity.h): given through the
  // folder held, entry by entry, no link followed.
  if (struct stat st {}; tree_.StatSelf(&st) && StarterOwning(st))
    for (const std::string& name : tree_.Names()) GiveTreeToStarter(tree_.Fd(), name);
  tree_ = HeldFolder();
}

void CreationJob::RecordTreeFiles() { CheckWorkingTree(); }

void CreationJob::ForgetTreeFile(const std::string& rel) { Tree.Forget(TempFolder, rel); }

std::string CreationJob::TreeChangeText(const create::TreeRecord::Change& change) const {
  using Change = create::TreeRecord::Change;
  const std::string changed = "the temporary folder " + ShownTemp() + " changed while the job ran: ";
  switch (change.what) {
    case Change::kNone:
      return "";
    case Change::kGone:
      return changed + change.rel + ", which the job had put there, is gone";
    case Change::kLink:
      return changed + change.rel + ", which the job had put there, is now a link";
    case Change::kMount:
      return "the temporary folder " + ShownTemp() + " holds the mount point " + (tree_ ? tree_shown_ : TempFolder) +
             "/" + change.rel + ": what is mounted there is not the job's";
  }
  return "";
}

std::string CreationJob::WorkingTreeChange() {
  if (!tree_marked_) return "";
  struct stat st {};
  const std::string marker = TempFolder + "/" + create::kJobTreeMarkerName;
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "the temporary folder " + ShownTemp() + " was emptied while the job ran; what the job had put there is lost";
  // The marker is a dot file, which "rm -rf <folder>/*" leaves: the job's own files tell.
  return TreeChangeText(Tree.Update());
}

void CreationJob::CheckWorkingTree() {
  if (const std::string why = WorkingTreeChange(); !why.empty()) throw std::runtime_error(why);
}

std::string CreationJob::TreeMountText() const {
  if (!tree_marked_) return "";
  // Every mount counts (a bind mount of a folder of the same disk keeps its device). The tree's
  // path now, as the folder held is reached.
  char real[PATH_MAX];
  if (!::realpath(TempFolder.c_str(), real))
    return "the temporary folder " + ShownTemp() + " was emptied while the job ran; what the job had put there is lost";
  const std::string tree = real;
  const std::optional<std::vector<std::string>> points = AllMountPoints();
  if (!points) return "the mounts of the temporary folder " + ShownTemp() + " cannot be read";
  for (const std::string& point : *points)
    if (point == tree || point.rfind(tree + "/", 0) == 0)
      return "the temporary folder " + ShownTemp() + " holds the mount point " + point +
             ": what is mounted there is not the job's";
  return "";
}

std::string CreationJob::OutputTreeChange() {
  if (!tree_marked_) return "";
  if (std::string why = TreeMountText(); !why.empty()) return why;
  struct stat st {};
  const std::string marker = TempFolder + "/" + create::kJobTreeMarkerName;
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "the temporary folder " + ShownTemp() + " was emptied while the job ran; what the job had put there is lost";
  // Every recorded entry is read once more, whatever its folder's status says.
  return TreeChangeText(Tree.Verify());
}

void CreationJob::CheckTreeForOutput() {
  if (const std::string why = OutputTreeChange(); !why.empty()) throw std::runtime_error(why);
}

void CreationJob::KeepDriveRecords() {
  const std::string root = DriveRoot();
  auto keep = [&root](const std::string& rel) -> std::optional<std::string> {
    struct stat st {};
    if (!StatBeneath(root, rel, &st)) return std::nullopt;
    std::string error;
    std::optional<std::string> text = ReadRegularFileBeneath(root, rel, &error);
    if (!text) throw std::runtime_error("cannot read " + root + rel + " before the inventory step: " + error);
    return text;
  };
  records_before_.inventory = keep(kInventoryFile);
  records_before_.backup = keep(std::string(kInventoryFile) + ".back");
  records_before_.record = keep(std::string(kUninstallRecordRel));
  records_before_.kept = true;
}

void CreationJob::PutBackDriveRecords() {
  if (!records_before_.kept) return;
  records_before_.kept = false;
  const std::string root = DriveRoot();
  auto put_back = [&root](const std::string& rel, const std::optional<std::string>& text) {
    try {
      if (text) {
        ReplaceFileAtomically(root + rel, *text);
      } else {
        struct stat st {};
        if (StatBeneath(root, rel, &st) && !RemoveFileBeneath(root, rel))
          throw std::runtime_error("cannot remove " + root + rel);
      }
    } catch (const std::exception& e) {
      TryWriteLog("Drive record not put back: %s", {e.what()});
    }
  };
  put_back(kInventoryFile, records_before_.inventory);
  put_back(std::string(kInventoryFile) + ".back", records_before_.backup);
  put_back(std::string(kUninstallRecordRel), records_before_.record);
  TryWriteLog("The drive's inventory and uninstall record are back as they were before this job: its files did not "
              "all reach the drive");
}

void CreationJob::UnmarkWorkingTree() {
  if (!tree_marked_) return;
  tree_marked_ = false;
  Tree.Stop();
  ::unlink((TempFolder + "/" + create::kJobTreeMarkerName).c_str());
}

void CreationJob::Step(const char* name) {
  if (Aborted()) throw JobAborted{};
  // What the step before wrote joins the record.
  CheckWorkingTree();
  step_ = name;
  Checkpoint(name);
}

int CreationJob::RunChild(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.out = Stream::Discard;
  opts.workdir = ProgramFolder;
  // The child ends with the program, also when the program ends without
  // running its clean-up (the parent-death signal of setpriv).
  std::vector<std::string> argv = args;
  std::string exe = program;
  if (create::PathExists("/usr/bin/setpriv")) {
    argv.insert(argv.begin(), {"--pdeathsig", "TERM", "--", program});
    exe = "/usr/bin/setpriv";
  }
  Process p = Process::Start(exe, argv, opts);
  WatchedChild watched(*this, p.Pid());
  return p.Wait();
}

void CreationJob::FullBars() {
  ProgressMain(0);
  ProgressValue = 100;
  SyncProgressMainMax();
  SyncProgressMain();
  SyncProgressFileMax();
  SyncProgressFile();
}

void CreationJob::End() {
  if (ExtractionFailed) {
    SyncExtractError();
  } else if (UsbMode()) {
    SyncUSBBuilt();
  } else {
    SyncISOBuilt();
  }
  if (EnableMenuUSB) EventsLoop().Sync(EnableMenuUSB);
}

void CreationJob::Execute() {
  ExtractionFailed = false;
  ExtractionErrors = 0;
  TotalSize = 0;
  Built = false;
  tree_marked_ = false;
  Tree.Stop();
  records_before_ = {};
  tree_copied_ = false;
  ReleaseWorkingTree();
  // Each run reads the settings as they were when it started.
  if (!settings_owned_) TakeSettings();
  settings_owned_ = false;
  // The tools the job starts keep their temporary files in the job's own
  // folder (or the system's /tmp when none can be made), never in a TMPDIR
  // that another account may change.
  const std::shared_ptr<JobFolder> temporary = TemporaryFolder();
  const ToolTemporaryFolder tools_temporary(temporary ? temporary->Folder().ToolPath() : "/tmp");
  // Its tools get no path through a folder another account can change and,
  // where the kernel can, write only beneath what the job holds and the drive.
  std::vector<std::string> drive_places;
  if (UsbMode()) {
    drive_places = {MountPoint, DeviceUSB, PartitionUSB};
    std::string disk;
    int number = 0;
    if (SplitPartitionDevice(PartitionUSB, &disk, &number)) drive_places.push_back(disk);
  }
  const RootJobTools root_job_tools(std::move(drive_places));
  SyncStartTimer();
  try {
    // A working tree that is not VELNO's own stops the job before anything is written.
    if (!UsbMode() || !DirectExtraction) {
      Step("temporary folder");
      if (const std::string why = TempFolderRefusal(TempFolder, ImageFolder); !why.empty())
        throw std::runtime_error("the temporary folder " + TempFolder + " is " + why + "; nothing was written");
    }
    // An image folder that the link rule refuses stops the job before anything is written.
    if (!UsbMode()) {
      Step("image folder");
      HoldImageFolder();
    }
    if (UsbMode()) drive_fs_.Hold(MountPoint);
    if (UsbMode() && DirectExtraction && EagerWriteBackOn) write_back_.Start(MountPoint);
    Step("job log");
    if (UsbMode()) StartSudoProbe();
    if (!UsbMode()) {
      WriteLog("Create ISO in %s", {ISOFileName});
    } else {
      WriteLog("Create USB: %s %s serial: %s filesystem: %s space: %s of %s", {PartitionUSB, ModelUSB, SerialUSB, FileSystem, FormatByteSize(SpazioLiberoUsb), FormatByteSize(SpazioTotaleUsb)});
    }
    // Temporary files of an atomic write that an earlier job left on the drive go.
    if (UsbMode()) RemoveDriveTemporaries(DriveRoot());
    WriteLog("Softwares loading:");
    for (const auto& item : Items) WriteLog("%s", {item->GetName()});
    for (const auto& item : UsefulItems) WriteLog("%s", {item->GetName()});

    Step("extraction");
    if (!ExtractSoftware()) {
      ExtractionFailed = true;
      write_back_.Stop();
      drive_fs_.Release();
      ReleaseDriveMount();
      DropStagedTools();
      UnmarkWorkingTree();
      ReleaseWorkingTree();
      FullBars();
      Built = false;
      SyncStopTimer();
      End();
      return;
    }
    Step("useful software");
    if (!UsefulItems.empty()) CopyUsefulSoftware();
    Step("personal files");
    CopyPersonalExtra();
    if (UsbMode()) {
      Step("drive inventory");
      // Through the working tree, the drive gets the job's files only at the copy below.
      if (!DirectExtraction) KeepDriveRecords();
      static const SoftwareList kNone;
      UpdateSoftwareXml(DriveRoot(), TempFolder, Items, Sources.der ? *Sources.der : kNone);
      Checkpoint("inventory written");
      SettleUninstallRecords(*this);
    }
    Step("boot menus");
    BuildMenus();
    if (UsbMode() && !DirectExtraction) {
      Step("copy onto the drive");
      if (EagerWriteBackOn) write_back_.Start(MountPoint);
      CopyTempTree();
      tree_copied_ = true;
    }
    Step(".disk/info");
    WriteDiskInfo();
    Step(UsbMode() ? "syslinux" : "image build");
    write_back_.Stop();
    Built = UsbMode() ? MakeUSBBootable() : BuildISOImage();
    if (UsbMode()) {
      // "USB Built!" only for data that the drive holds, not the page cache.
      Step("flush of the drive");
      FlushDrive();
    }
  } catch (const JobAborted&) {
    failure_ = step_ + ": the program is closing";
    Built = false;
  } catch (const std::exception& e) {
    failure_ = step_ + ": " + EscapeControls(e.what());
    Built = false;
  } catch (...) {
    failure_ = step_ + ": unknown error";
    Built = false;
  }
  Checkpoint("job end");
  if (!failure_.empty()) {
    if (!tree_copied_) PutBackDriveRecords();
    TryWriteLog("Creation stopped at %s", {failure_});
    try {
      WriteCriticalLog("Creation stopped at %s", {failure_});
    } catch (...) {
    }
    Report("Error at %s", {failure_});
  }
  write_back_.Stop();
  drive_fs_.Release();
  ReleaseDriveMount();
  DropStagedTools();
  UnmarkWorkingTree();
  ReleaseWorkingTree();
  image_folder_ = HeldFolder();
  DropTemporaryPlaces();
  FullBars();
  Panel(Msg("rsready"), 0);
  Panel("", 3);
  if (Built) {
    TryWriteLog("Creation VELNO ended!");
    Status(" " + Msg("rsfinish"));
  } else if (!UsbMode()) {
    TryWriteLog("Creation ISO VELNO ended with error");
    Status(Msg("rsisoerr"));
  } else {
    TryWriteLog("Creation USB VELNO ended with error");
    Status(Msg("rsusberr"));
  }
  SyncStopTimer();
  End();
}

// The job's own mount of the drive goes with the job (the user's stays).
void CreationJob::ReleaseDriveMount() {
  if (!DriveMount) return;
  // Where the drive is now (mounted anew by a relabel) is the job's place too.
  const RootJobTools drive_now({MountPoint});
  if (const std::string why = DriveMount->Release(); !why.empty()) Report("%s", {why});
}

void CreationJob::FlushDrive() {
  WriteLog("Flushing %s", {MountPoint});
  const std::string error = drive_fs_.Flush(MountPoint);
  if (!error.empty()) {
    WriteLog("Drive not flushed: %s", {error});
    throw std::runtime_error("the drive did not take the written data: " + error);
  }
  WriteLog("Drive flushed");
}

void CreationJob::BuildMenus() {
  CallbackMenuSink panel([this](const std::string& text) { Panel(text, 1); },
                        [this](const LogLine& line) { Report(line); });
  FailureKeepingSink sink(panel);
  MenuSources sources = Sources;
  sources.install = &Items;
  MenuContext ctx = UsbMode() ? MenuContext::DriveCreation(MountPoint, DirectExtraction, TempFolder, sink)
                              : MenuContext::ImageCreation(TempFolder, sink);
  // The writers read only the job's copies: a copy that could not be read at the start fails the
  // menus (as every step that reads it), never sending the writers to the live file.
  ctx.settings = &StartSettings();
  ctx.extra = &StartExtra();
  ctx.site = MenuSite;
  // The GRUB2 menu writer reads its template and removes it.
  ForgetTreeFile(kGrubTemplateRel);  // the menu writer reads and removes it
  bool ok = BuildSyslinuxMenu(ctx, sources);
  if (UEFIEnabled) {
    if (LowerAscii(FileSystem) == "ntfs") {
      WriteCriticalLog("UEFI can boot only with flash drive FAT32");
    } else {
#ifdef VELNO_HAVE_GRUB_MENU
      GrubMenuOptions options;
      options.site = MenuSite;
      ok = BuildGrubEfiMenu(ctx, sources, options) && ok;
#else
      WriteLog("GRUB2 menus are not part of this build");
#endif
    }
  }
  if (ok) return;
  // A drive or image whose menus are not all written is not built: the job
  // ends as failed with the writer's reason in panel 1, the report and the
  // logs, and in the error.log of the drive (or of the image's tree).
  const std::string why =
      sink.FirstFailure().empty() ? std::string("a boot menu could not be written") : sink.FirstFailure();
  Panel(why, 1);
  try {
    AppendErrorLog(UsbMode() ? DriveRoot() : BaseFolder(), "Boot menus not written: %s", {why});
  } catch (const std::exception& e) {
    TryWriteLog("error.log not written: %s", {e.what()});
  }
  throw std::runtime_error(why);
}

void CreationJob::CopyTempTree() {
  const std::string root = DriveRoot();
  const std::string shown = tree_ ? tree_shown_ : TempFolder;
  Report(MsgWords("rscopyjob"));
  WriteLog("Start copy files from %s in %s", {shown, root});
  Panel(" ..." + Msg("rscopyjob"), 1);
  // The drive gets what the job recorded in its tree, hidden entries left out, and nothing else that
  // stands there. Links that 7z made from an image's tree come along: each is copied as its
  // target when that lies inside the tree, else skipped with a report line. Every file is opened
  // from the tree's own handle, never by a path that names the tree again.
  CheckTreeForOutput();
  const HeldFolder walked = tree_ ? HeldFolder() : HeldFolder::WalkToWrite(TempFolder);
  const HeldFolder& tree = tree_ ? tree_ : walked;
  if (!tree) throw std::runtime_error("the temporary folder " + shown + " cannot be opened");
  std::vector<std::string> plain;
  std::vector<bool> recorded_link;
  for (const create::TreeRecord::Entry& e : Tree.Entries()) {
    if (e.kind == 'd') continue;
    if (e.rel[0] == '.' || e.rel.find("/.") != std::string::npos) continue;
    plain.push_back(e.rel);
    recorded_link.push_back(e.kind == 'l');
  }
  const int n = static_cast<int>(plain.size());
  ProgressFile(0);
  ProgressValue = n;
  SyncProgressFileMax();
  int skipped_links = 0;
  for (int i = 0; i < n; ++i) {
    if (Aborted()) throw JobAborted{};
    const std::string& rel = plain[i];
    const std::string src = shown + "/" + rel;
    if (ContainsNoCase(rel, "ldlinux")) continue;
    // A file of the tree that went before its copy fails the job: the drive would lack it.
    struct stat st;
    if (!tree.Stat(rel, &st))
      throw std::runtime_error(src + " went from the temporary folder before it reached the drive");
    if (S_ISLNK(st.st_mode) && !recorded_link[i])
      throw std::runtime_error(TreeChangeText({create::TreeRecord::Change::kLink, rel}));
    const std::string dest = root + rel;
    fs::create_directories(fs::path(dest).parent_path());
    if (auto text = GuardedMsgOrNone("rscopyingfile", "%d %d %s", {i, n, fs::path(rel).filename().string()}))
      Status(" " + *text);
    std::string why;
    int in = -1;
    if (!S_ISLNK(st.st_mode)) {
      in = tree.Open(rel, O_RDONLY | O_NONBLOCK);
      if (in < 0) throw std::runtime_error(src + " went from the temporary folder before it reached the drive");
    } else {
      // A link is followed only below the tree (never out of it, never through /proc).
      struct open_how how {};
      how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
      in = static_cast<int>(::syscall(SYS_openat2, tree.Fd(), rel.c_str(), &how, sizeof how));
      struct stat target {};
      if (in < 0)
        why = errno == ENOENT ? "its target is missing" : "it points outside the extracted files";
      else if (::fstat(in, &target) != 0 || S_ISDIR(target.st_mode))
        why = "it points to a folder";
      else if (!S_ISREG(target.st_mode))
        why = "it points to no regular file";
    }
    if (!why.empty()) {
      // A link out of the tree or to no file is skipped with its report line (FAT32 holds no links).
      if (in >= 0) ::close(in);
      const LogLine line("Link skipped: %s (%s)", {src, why});
      Report(line);
      TryWriteLog(line);
      ++skipped_links;
    } else {
      try {
        CopyFromFd(in, src, dest);
      } catch (...) {
        ::close(in);
        throw;
      }
      ::close(in);
    }
    ProgressFile(i);
    Panel("- " + std::to_string(n - i), 3);
  }
  if (skipped_links > 0) WriteLog("%d links of the temporary folder not copied", {skipped_links});
  WriteLog("Ending copying files");
}

void CreationJob::WriteDiskInfo() {
  WriteLog("Create folder .disk");
  const std::string base = UsbMode() ? DriveRoot() : TempFolder + "/";
  fs::create_directories(base + ".disk");
  std::ofstream out(base + ".disk/info", std::ios::binary | std::ios::trunc);
  out << "VELNO\n";
  if (!out.flush()) throw std::system_error(EIO, std::generic_category(), "cannot write " + base + ".disk/info");
  WriteLog("Folder .disk created");
}

}  // namespace velno
