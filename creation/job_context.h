// The creation job as its steps and the install-script commands see it: the
// fields of one USB or image job, the script state that lines of one job share,
// and the thirteen events by which the job reaches the main window. Each event
// runs its target on the GUI thread and waits for it (WorkerEvent); the worker
// fills the argument fields (StatusText, StatusPanel, ProgressValue, Built ...)
// before firing, so they need no lock. An unbound event is skipped.
// CopyFileProgress is the single-file copy with per-file progress that the
// steps use. Abort (the program is closing) ends the child program a step
// runs and stops the copies; the steps stop at their next check.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/events.h"
#include "core/job_events.h"
#include "core/software.h"
#include "creation/tree_record.h"

namespace velno {

class JobDriveMount;
class JobFolder;

namespace create {
class OpenedImage;
class OwnFolder;
}

// Copies from the read position of in to out in 64 KiB blocks, calling
// after_block (when set) with the bytes copied so far; returns their number.
// Throws std::system_error when a read or write fails.
int64_t CopyFdBlocks(int in, int out, const std::function<void(int64_t)>& after_block = {});

class CreateJob {
 public:
  CreateJob() = default;
  CreateJob(const CreateJob&) = delete;
  CreateJob& operator=(const CreateJob&) = delete;
  virtual ~CreateJob();

  // --- Fields filled by the creator ---
  std::string MountPoint;    // mount point of the drive, without a trailing "/" (empty for an image)
  // The drive's place as the creator took it for the job (drives/drive_scan.h):
  // MountPoint is its Point(); a second mount of the job's own goes when the
  // job ends, and the window's texts name the drive by its own mount point.
  std::shared_ptr<JobDriveMount> DriveMount;
  std::string LabelUSB;
  std::string DeviceUSB;
  std::string PartitionUSB;
  std::string FileSystem;    // "FAT32", "NTFS", ... (empty for an image)
  std::string ModelUSB;
  SoftwareList Items;        // catalogue items to install, in selection order
  SoftwareList UsefulItems;  // useful-software items to copy
  SoftwareList ExtraItems;   // Extra items
  std::string TempFolder;    // working tree (no trailing "/")
  std::string ImageFolder;   // the image folder when the job was made: never emptied as the working tree
  std::string Mode = "USB";  // "USB" or "ISO": the work mode the job was started in
  bool DirectExtraction = false;
  bool AlreadyOnDrive = false;
  bool KestrunEnabled = false;
  bool UEFIEnabled = false;
  bool Built = false;
  bool PersistenceOn = false;
  bool ExtractionFailed = false;
  // Archiver runs of this job that extracted nothing sound (an image that is
  // damaged, empty or no regular file): the job does not end as built.
  int ExtractionErrors = 0;
  // The name of the item whose image the extraction works on ("" between
  // items): the lines of its image's failures name it.
  std::string CurrentItem;
  // One failure of the current item's image (not extracted, not copied, not
  // taken): the line, led by the item's name, goes to error.log in root, the
  // daily log and the report, and ExtractionErrors counts it, so that the job
  // ends unbuilt.
  void ImageFailed(const std::string& root, const std::string& line);
  // The image at path, opened once (create::OpenImage) for every rule and
  // step that reads it: the image held is handed out again while its path is
  // the one asked for; another path is opened and held in its place.
  // DropItemImage closes it (between items). Creation thread only.
  std::shared_ptr<const create::OpenedImage> ItemImage(const std::string& path);
  void DropItemImage() { item_image_.reset(); }
  // The job's one temporary folder (core/job_folder.h), in which every
  // temporary place of the job is made: made at its first use, it goes with
  // the job. nullptr (why telling it) when it cannot be made.
  std::shared_ptr<JobFolder> TemporaryFolder(std::string* why = nullptr);
  // The job's own folder for unpacking hybrid images (create::OwnFolder),
  // on the disk of the image: made beside it, in image_folder walked by the
  // link rule, and shared by the IsoHybrid lines of the job whose images lie
  // there. When that folder takes none (read-only, refused by the rule) it
  // is made in the job's temporary folder and *instead tells why. A hybrid
  // image of another folder gets a folder there, the former one goes; the
  // last goes with the job. nullptr (why telling it) when none can be made.
  std::shared_ptr<create::OwnFolder> HybridFolder(const std::string& image_folder, std::string* why = nullptr,
                                                  std::string* instead = nullptr);
  // The hybrid folder the job holds now (nullptr: none).
  std::shared_ptr<create::OwnFolder> CurrentHybridFolder() const { return hybrid_folder_; }
  // Removes the job's temporary folder with all it holds (the job's end).
  void DropTemporaryPlaces();
  std::string ISOFileName;
  // The site address the boot menus name, from the settings the job took at
  // its start (the default when they could not be read); empty: the menu
  // writers read the site setting (a job that never took its settings).
  std::string MenuSite;
  // What the job put in its working tree (active while it works in one): the
  // install scripts' moves and removals there leave it through Forget.
  create::TreeRecord Tree;
  std::string SerialUSB;     // file-system UUID of the drive
  double SpazioLiberoUsb = 0, SpazioTotaleUsb = 0;

  // --- Event arguments (written by the worker, read by the targets while it waits) ---
  std::string StatusText;
  int32_t StatusPanel = 0;
  int64_t ProgressValue = 0;

  // --- Script state shared by the lines of one job ---
  std::string ValoreDevice;
  std::string ValoreIdentifier = "default";
  std::string ReplacedLabel;  // never reset during a job: it carries over between items

  // --- Byte counters of the extraction ---
  int64_t ItemExtracted = 0, ItemSize = 0, BytesDone = 0, TotalSize = 0;
  // The item bar runs from 0 to kItemBarMax whatever the image's size (the
  // bar's events carry 32 bits): bytes of the current item as a share of
  // ItemSize, 0 while the size is unknown, never more than the maximum.
  static constexpr int32_t kItemBarMax = 100;
  int32_t ItemBarValue(int64_t bytes) const;

  // --- The thirteen events ---
  WorkerEvent<const std::string&> OnStatus;
  WorkerEvent<const std::string&, int32_t> OnPanel;
  WorkerEvent<const LogLine&> OnReport;
  WorkerEvent<int32_t> OnProgressMain;
  WorkerEvent<int32_t> OnProgressMainMax;
  WorkerEvent<int32_t> OnProgressFile;
  WorkerEvent<int32_t> OnProgressFileMax;
  WorkerEvent<bool> OnUSBBuilt;
  WorkerEvent<const std::string&> OnISOBuilt;
  WorkerEvent<> OnExtractError;
  WorkerEvent<int64_t> OnUsedSpace;
  WorkerEvent<> OnStartTimer;
  WorkerEvent<bool> OnStopTimer;

  // The loop the events go through (nullptr: the installed GUI loop).
  EventLoop* Loop = nullptr;
  // Sends the events through the one job road: the ten window targets
  // (status, panel, report, the four bars, used space, timer start and stop)
  // are bound to the sink's targets and every event runs through its
  // Synchronize. The three end events stay for the creator to bind.
  void UseJobEvents(JobEvents& sink);
  // Obtains the sudo password when none is held; the default asks on the GUI
  // thread through the loop (AskSudoPassword). Tests replace it.
  std::function<void()> EnsureSudoPassword;

  // --- Forwarders: fire one event with the argument fields ---
  void SyncStatusText();
  void SyncPanelText();
  void SyncProgressMain();
  void SyncProgressMainMax();
  void SyncProgressFile();
  void SyncProgressFileMax();
  void SyncUSBBuilt();
  void SyncISOBuilt();
  void SyncExtractError();
  void SyncUsedSpace();
  void SyncStartTimer();
  void SyncStopTimer();

  // Shorthands: set the argument fields, then fire.
  void Status(const std::string& text);
  void Panel(const std::string& text, int32_t panel = 1);
  void Report(const LogLine& line);
  // text with the job's own mount of the drive named as the user knows the drive.
  std::string ShownDrive(const std::string& text) const;
  void Report(LogWords words, std::initializer_list<LogValue> values = {}) { Report(LogLine(words, values)); }
  void ProgressMain(int64_t value);
  void ProgressMainMax(int64_t value);
  void ProgressFile(int64_t value);
  void UsedSpace(int64_t bytes);

  // The folder the script's relative paths are taken from: the drive's mount
  // point with direct extraction, else the working tree; always ends with "/".
  std::string TargetRoot() const;
  // The drive's mount point followed by "/".
  std::string DriveRoot() const;
  bool UsbMode() const { return Mode == "USB"; }

  // The program is closing: the watched child program gets SIGTERM, copies
  // stop, and the steps stop at their next check. A child that is still
  // running kAbortGrace after its SIGTERM (one that ignores the signal or
  // waits in a call it does not leave) gets SIGKILL. Any thread; it does not
  // wait.
  void Abort();
  static constexpr std::chrono::milliseconds kAbortGrace{5000};
  bool Aborted() const { return aborted_; }
  // The child program a step runs, for Abort to end (ended at once when the
  // job is already aborted); UnwatchChild once it has been waited for.
  void WatchChild(pid_t pid);
  void UnwatchChild();

  // Copies with per-file progress: the destination gets exactly the
  // source's size; 64 KiB blocks, one OnProgressMain per block (values scaled
  // down for files of 2 GiB or more). Throws std::system_error when a file
  // cannot be read or written. The caller opened both descriptors (for
  // example beneath a root) and keeps and closes them.
  void CopyFdProgress(int source_fd, int destination_fd);
  // Copies the open source (named source in messages) to destination (whose
  // last part is not followed; created, or overwritten in place) when it is a
  // regular file. The destination lies in the job's held tree or on the drive
  // the job mounted, places no other account can change.
  void CopyFromFd(int source_fd, const std::string& source, const std::string& destination);

 private:
  std::shared_ptr<const create::OpenedImage> item_image_;
  std::shared_ptr<JobFolder> temporary_folder_;  // goes after what lies in it
  std::shared_ptr<create::OwnFolder> hybrid_folder_;
  std::string hybrid_beside_;  // the image folder hybrid_folder_ was asked for

 public:

 protected:
  EventLoop& EventsLoop() const { return Loop ? *Loop : GuiLoop(); }

 private:
  // An event loop whose Sync is the sink's Synchronize.
  class SinkLoop final : public EventLoop {
   public:
    explicit SinkLoop(JobEvents& sink) : sink_(sink) {}
    void Sync(const std::function<void()>& fn) override { sink_.Synchronize(fn); }
    void Post(std::function<void()> fn) override { sink_.Synchronize(fn); }
    bool OnGuiThread() const override { return false; }
    void Close() override {}

   private:
    JobEvents& sink_;
  };
  std::unique_ptr<SinkLoop> sink_loop_;
  // Sends sig to the watched child; child_mu_ held.
  void SignalChildLocked(int sig);
  // Sends SIGTERM to the watched child and starts its grace; child_mu_ held.
  void TerminateChildLocked();
  // Ends with SIGKILL each watched child whose grace has run out; runs from
  // the first Abort until the job goes.
  void GraceLoop();
  std::atomic<bool> aborted_{false};
  std::mutex child_mu_;
  std::condition_variable child_cv_;
  pid_t child_ = -1;
  int child_fd_ = -1;  // the child's pidfd (-1: none, signals go by number)
  uint64_t child_serial_ = 0;  // counts the watched children, so that a grace belongs to one
  uint64_t terminated_serial_ = 0;  // the child the last SIGTERM went to
  std::chrono::steady_clock::time_point terminated_at_;
  bool closing_ = false;
  std::thread grace_;
};

// Watches a child program for the job's Abort while in scope.
class WatchedChild {
 public:
  WatchedChild(CreateJob& job, pid_t pid) : job_(job) { job_.WatchChild(pid); }
  ~WatchedChild() { job_.UnwatchChild(); }
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

 private:
  CreateJob& job_;
};

}  // namespace velno
