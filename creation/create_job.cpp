#include "creation/create_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "bootmenus/syslinux_menu.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/log.h"
#include "core/messages.h"
#include "creation/create_fs.h"
#include "creation/create_text.h"
#include "creation/extra_images.h"
#include "creation/inventory.h"
#include "creation/uninstall_record.h"
#if __has_include("bootmenus/grub_menu.h")
#include "bootmenus/grub_menu.h"
#define VELNO_HAVE_GRUB_MENU 1
#endif

namespace velno {

namespace fs = std::filesystem;

namespace {

// Thrown between steps once the program is closing.
struct JobAborted {};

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

void CreationJob::Start(WorkerRegistry& registry) {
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
    throw std::system_error(errno, std::generic_category(), "the temporary folder " + TempFolder + " takes no file");
  ::close(fd);
  tree_marked_ = true;
}

bool CreationJob::WorkingTreeEmptied() const {
  if (!tree_marked_) return false;
  struct stat st {};
  const std::string marker = TempFolder + "/" + create::kJobTreeMarkerName;
  return ::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

void CreationJob::CheckWorkingTree() const {
  if (WorkingTreeEmptied())
    throw std::runtime_error("the temporary folder " + TempFolder +
                             " was emptied while the job ran; what the job had put there is lost");
}

void CreationJob::UnmarkWorkingTree() {
  if (!tree_marked_) return;
  tree_marked_ = false;
  ::unlink((TempFolder + "/" + create::kJobTreeMarkerName).c_str());
}

void CreationJob::Step(const char* name) {
  if (Aborted()) throw JobAborted{};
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
  SyncStartTimer();
  try {
    // A working tree that is not VELNO's own stops the job before anything is written.
    if (!UsbMode() || !DirectExtraction) {
      Step("temporary folder");
      if (const std::string why = TempFolderRefusal(TempFolder, ImageFolder); !why.empty())
        throw std::runtime_error("the temporary folder " + TempFolder + " is " + why + "; nothing was written");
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
      DropStagedTools();
      UnmarkWorkingTree();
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
  if (!failure_.empty()) {
    TryWriteLog("Creation stopped at %s", {failure_});
    try {
      WriteCriticalLog("Creation stopped at %s", {failure_});
    } catch (...) {
    }
    Report("Error at %s", {failure_});
  }
  write_back_.Stop();
  drive_fs_.Release();
  DropStagedTools();
  UnmarkWorkingTree();
  if (Aborted() && !partial_image_.empty()) {
    std::error_code ec;
    fs::remove(partial_image_, ec);
  }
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
  CallbackMenuSink panel([this](const std::string& text) { Panel(text, 1); }, nullptr);
  FailureKeepingSink sink(panel);
  MenuSources sources = Sources;
  sources.install = &Items;
  MenuContext ctx = UsbMode() ? MenuContext::DriveCreation(MountPoint, DirectExtraction, TempFolder, sink)
                              : MenuContext::ImageCreation(TempFolder, sink);
  bool ok = BuildSyslinuxMenu(ctx, sources);
  if (UEFIEnabled) {
    if (LowerAscii(FileSystem) == "ntfs") {
      WriteCriticalLog("UEFI can boot only with flash drive FAT32");
    } else {
#ifdef VELNO_HAVE_GRUB_MENU
      ok = BuildGrubEfiMenu(ctx, sources) && ok;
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
  Report(MsgWords("rscopyjob"));
  WriteLog("Start copy files from %s in %s", {TempFolder, root});
  Panel(" ..." + Msg("rscopyjob"), 1);
  // Links that 7z made from an image's tree come along: each is copied as its
  // target when that lies inside the tree, else skipped with a report line.
  std::vector<std::string> plain;
  ListCopySources(plain, TempFolder + "/");
  const int n = static_cast<int>(plain.size());
  ProgressFile(0);
  ProgressValue = n;
  SyncProgressFileMax();
  const std::string from = TempFolder + "/";
  for (int i = 0; i < n; ++i) {
    if (Aborted()) throw JobAborted{};
    const std::string& src = plain[i];
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0 || ContainsNoCase(src, "ldlinux")) continue;
    const std::string dest = create::ReplaceFirstNoCase(src, from, root);
    fs::create_directories(fs::path(dest).parent_path());
    if (auto text = GuardedMsgOrNone("rscopyingfile", "%d %d %s", {i, n, fs::path(src).filename().string()}))
      Status(" " + *text);
    CopyLinkedFile(src, dest, TempFolder);
    ProgressFile(i);
    Panel("- " + std::to_string(n - i), 3);
  }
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
