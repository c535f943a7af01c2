// One download of one item's image in one of the five download slots: wget
// writes <folder>/<file>.temp, its progress goes to the slot's row, and the
// completion checks what arrived, keeps a superseded image as an .old file,
// unpacks archives, tests images with 7z and records the image in the item.
// The download folder may belong to another account, who can put a link or
// a file of his at any name there at any time: the folder is held (walked
// once by the link rule) and the .temp is a file the program opened through
// it, which wget gets by its name under /proc; what arrived is moved into a
// folder of the program's own inside it, tested or unpacked there, and moved
// to its place by renames through the held folders.
// Every event reaches the window through the GUI loop (the thread waits for
// it); the slot's flag, the run's counters and the first batch's turn are
// atomic values shared with the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/held_place.h"
#include "core/log.h"
#include "core/events.h"
#include "core/software.h"
#include "downloads/partial_files.h"
#include "downloads/wget.h"

namespace velno {

// The state a download run shares between the queue (GUI thread) and its
// download threads.
struct DownloadRun {
  std::atomic<bool> active{false};   // a run is going on
  std::atomic<bool> stagger{false};  // the first batch is still starting
  std::atomic<int32_t> turn{0};      // slot whose turn it is to start (first batch)
  std::atomic<int32_t> batch{0};     // downloads in the first batch
  std::atomic<uint32_t> passed{0};   // first-batch slots that have had their turn (bit per slot)
  std::atomic<uint32_t> generation{0};  // counts the batches, so that a thread of an older run passes nothing
  std::atomic<int32_t> done{0};      // downloads ended
  std::atomic<int32_t> queued{0};    // items queued

  // A new first batch of n downloads in slots 0 .. n-1.
  void NewBatch(int32_t n);
  // The slot has had its turn (its first row refresh, or it ended or was
  // stopped before that): the turn moves on past every slot that has had it.
  void PassTurn(int32_t slot, uint32_t generation);
  // True while a thread of this slot must wait for its turn.
  bool MustWait(int32_t slot) const { return stagger && turn != slot; }
};

// A slot's running flag: true while its download runs.
using SlotFlag = std::shared_ptr<std::atomic<bool>>;

// The window's side of a download thread (GUI thread only).
class DownloadHost {
 public:
  virtual ~DownloadHost() = default;
  virtual void UpdateDownloadRow(int slot, const std::string& name, const std::string& speed,
                                 const std::string& percent, const std::string& size, const std::string& time) = 0;
  virtual void AddReportLine(const LogLine& text) = 0;
  virtual void SetPanelText(const std::string& text, int panel) = 0;
  // "start" (START/PAUSE), "stop" (CLEAR), "stop1" .. "stop5" (the slot stop buttons).
  virtual void EnableDownloadButton(const std::string& name, bool enabled) = 0;
  // The item leaves the queue file CFG/d_list.xml.
  virtual void RemoveListEntry(const SoftwarePtr& item) = 0;
  // The image arrived: record it in the item (folder ends with "/").
  virtual void DownloadEnded(const SoftwarePtr& item, const std::string& folder, const std::string& file,
                             const std::string& version) = 0;
  virtual void StartNextDownload(int slot) = 0;
  virtual void DownloadSlotEnded(int slot, const SoftwarePtr& item) = 0;
  // The restart question after a corrupted image: true for Yes.
  virtual bool AskRestart(const std::string& caption, const std::string& text) = 0;
  // The name an image unpacked from the item's archive takes in folder: the
  // member's name, or its numbered form (image(1).iso) when another item's
  // image or download holds that name, as the names of links are chosen. The
  // name stays the item's until its download ends.
  virtual std::string ClaimImageName(const SoftwarePtr& item, const std::string& folder, const std::string& name) {
    (void)item;
    (void)folder;
    return name;
  }
  // The item's download writes <folder>/<name>.temp, the file of that
  // identity: the record that lets only this item, and only with this file,
  // go on with it.
  virtual void PartialFileTaken(const SoftwarePtr& item, const std::string& folder, const std::string& name,
                                const PartialIdentity& file) {
    (void)item;
    (void)folder;
    (void)name;
    (void)file;
  }
  // The server's answer that began the item's <folder>/<name>.temp said this
  // of the file: a resumed download goes on only with the same file.
  virtual void PartialSourceKnown(const SoftwarePtr& item, const std::string& folder, const std::string& name,
                                  const PartialSource& source) {
    (void)item;
    (void)folder;
    (void)name;
    (void)source;
  }
};

// "Rename old file named ...": moves <folder>/<file> to the first free of
// <file>.old, <file>(2).old, <file>(3).old ... and returns that path (a
// missing file simply stays missing; the path is returned all the same).
std::string RenameToOld(const std::string& folder, const std::string& file);
// The same in a held folder, never following a link: whatever has the name
// (a link, a folder, a file) is moved aside, no name of the chain is
// replaced. Returns the name it was moved to, "" when nothing had the name
// or it could not be moved (errno tells which).
std::string RenameToOldIn(const HeldFolder& folder, const std::string& file);
// The n-th distinct form of a file name, as superseded images are numbered:
// <stem>(<n>)<ext>, the extension being the part from the last "." ("image.iso"
// gives "image(1).iso", "download" gives "download(1)"); a ".tar" before it
// stays with it ("x.tar.gz" gives "x(1).tar.gz"), and a leading "." starts no
// extension (".cfg" gives ".cfg(1)").
std::string NumberedFileName(const std::string& file, int n);
// Appends one line, the path, to <program folder>/CFG/older; false (nothing
// written, the refusal logged) for a path that is not printable as it stands.
bool AppendOlderFile(const std::string& path);
// The archives a download unpacks, in any letter case: ".zip", ".rar",
// ".tar", ".gz", ".br2", ".bz2".
bool IsArchiveName(const std::string& file);
// The files 7z can test before they are recorded: the archives above and
// ".7z", in any letter case.
bool IsTestableArchiveName(const std::string& file);
// ".iso" or ".img" in any letter case.
bool IsImageName(const std::string& file);

class TDownload : public std::enable_shared_from_this<TDownload> {
 public:
  struct Settings {
    int slot = 0;
    int slot_index = 0;
    int wait_new = 20;  // tenths of a second after a download
    bool use_system_wget = true;
    std::string folder;  // the download folder, without a trailing "/"
    WgetLimits limits;   // timeouts and tries of wget
    // The size the link check measured for checked_link (0: none known). A
    // .temp of that link longer than it is never continued, and a download
    // whose server names no length must end with it.
    int64_t checked_size = 0;
    std::string checked_link;
    // The name the download writes in the folder (its .temp, the file, the
    // record): the queue makes it distinct from the images of other items.
    // "" (or a name that is no plain file name): the name the link gives.
    std::string file;
    // The partial file recorded as this item's at that name: only the very
    // file of that identity is gone on with. Unknown (no record, or one that
    // names no file yet), or one that tells nothing apart (no birth time and
    // no generation number): a .temp there is gone on with only where no
    // other account can change the folder; elsewhere it is moved aside.
    PartialIdentity partial;
    // What the server said of that file when the download began it: a
    // resume sends its validator (If-Range) and goes on only while the
    // answers name the same file (its length, ETag and Last-Modified); where
    // no ETag names its bytes, the range begins a little before the file's
    // end and the bytes that come again must be those it holds.
    PartialSource source;
  };
  TDownload(SoftwarePtr item, const Settings& settings, SlotFlag flag, std::shared_ptr<DownloadRun> run,
            DownloadHost& host, EventLoop& loop);
  ~TDownload();

  // Runs the download on a thread of the registry; the thread holds the
  // object until it ends.
  void Start(WorkerRegistry& registry);
  // The download itself (the thread's body).
  void Execute();
  // Ends the slot: the stop button off, the flag off, then the slot's end
  // event. On the GUI thread (a stop command) the events run directly.
  void StopDownload();

  const SoftwarePtr& Item() const { return item_; }
  int Slot() const { return settings_.slot; }
  int SlotIndex() const { return settings_.slot_index; }
  const SlotFlag& Flag() const { return flag_; }
  bool Running() const { return *flag_; }
  // True once the thread's body has returned.
  bool Ended() const { return ended_; }
  // The queue stops the download: true when it stops (nothing is recorded),
  // false when its wget has ended and it is being finished (unpacked, tested,
  // recorded or failed): that goes on to its end, and the queue waits for it.
  bool ClaimStop();
  void SetStoppedByUser() { stopped_by_user_ = true; }
  bool StoppedByUser() const { return stopped_by_user_; }
  std::string SizeText() const;
  const Settings& GetSettings() const { return settings_; }
  // The file name this download writes in its folder (as <name>.temp until it
  // arrives); fixed when the download is made.
  const std::string& FileName() const { return file_; }
  // Bytes of the .temp file so far (for the log).
  int64_t BytesSoFar() const;
  // The name an image unpacked by this download holds in its folder ("" none
  // yet); GUI thread only, set through DownloadHost::ClaimImageName.
  const std::string& ImageName() const { return image_name_; }
  void SetImageName(const std::string& name) { image_name_ = name; }

 private:
  enum class Outcome { Ended, Stopped, Restart };
  Outcome RunOnce();
  void EndSteps();
  // What one attempt's wget runs ended with.
  struct Transfer {
    std::string url;        // the address the last wget fetched (after redirects)
    ServerAnswer answer;    // the server's last answer
    int64_t length_line;    // wget's own length line (-1 none)
    int64_t start_size;     // the .temp's length when the last wget began (0: none or empty)
    int bodies;             // answers of the last wget that carried a body (200, 206)
    ServerAnswer first_body;  // the first of them
    std::string refused;    // why a redirect was not followed ("" none)
    std::string failure;    // wget's own reason when it failed ("" none)
    std::string encoded;    // the form of a body nobody asked for, as WgetProgress::Encoded ("" none)
    // The bytes the .temp held when the last wget began are known to be the
    // start of the file its answers give (the same ETag, or the bytes asked
    // for again were the same): a 200 to the resume, which wget writes after
    // them from its own place on, gives the file whole.
    bool same_before = false;
  };
  // Completion after wget ended with status.
  Outcome Complete(int status, const Transfer& transfer);
  // The answers of this wget run so far (from the seen-th on) against what
  // the server said of the file when the download began it; the answer that
  // begins the file (or the first to continue one nothing is known of) says
  // it. Why they are not the same file ("" while they are).
  std::string SameFile(const WgetProgress& progress, size_t& seen, int64_t start_size, bool if_range);
  // The bytes that came again from at on (the file was cut back to at,
  // holding `before` there) against those: why they differ ("" while they
  // do not); verified counts the bytes compared so far.
  std::string SameBytes(int64_t at, const std::string& before, int64_t& verified) const;
  // The file at the address changed: what the .temp holds goes, and the
  // download starts over once (a second change ends it with the reason).
  Outcome StartOver(const std::string& change);
  // What the .temp held can never become the file: it goes, and the
  // download starts over once from byte 0, saying why in panel 1, the
  // report and the log; a second time it ends with the reason.
  Outcome BeginAgain(const std::string& why, const LogLine& error_text);
  // Removes the .temp when this download made it and it is empty: nothing
  // to resume, and nothing of the user's.
  void DropEmptyTemp();
  Outcome Corrupted(const std::string& file, const std::vector<std::pair<std::string, std::string>>& older);
  // Unpacks the archive's images into the download folder. False when
  // unpacking failed (why says why); the archive is then back where it was.
  // The archive lies as `archive` in work, a folder of the program's own
  // inside the download folder.
  enum class Unpacked { Ok, Failed, Corrupted };
  Unpacked ExtractImages(const HeldFolder& work, const std::string& archive, std::string& image,
                         std::vector<std::pair<std::string, std::string>>& older, std::string& why);
  // The .temp: opened (or made) through the held download folder, never
  // through a link, and only when it is a plain file of the program's own
  // with no other name; anything else at its name is moved aside. False
  // with the reason when it cannot be had.
  bool OpenTemp(std::string& why);
  // Moves aside what lies at the .temp's name and is not gone on with, and
  // tells the user why (the panel, the report, the log); a plain file moved
  // aside is listed with the older images, for the command that removes
  // them. False (errno set) when it stayed.
  bool MoveTempAside(const std::string& why);
  void CloseTemp();
  // Its length, read from the open file (-1 when none is open).
  int64_t TempSize() const;
  // TempSize, except on a file system whose driver runs in user space (FUSE):
  // there the bytes that can be read back (the length it gives may be more).
  int64_t TempSizeReadBack() const;
  // True while the name <file>.temp in the held folder is the file open.
  bool TempIsOurs() const;
  // Removes the open .temp from its folder, when the name still is it, and closes it.
  void RemoveTemp();
  // Moves the open .temp into work as name; false (anything else met there
  // put back) when its name no longer is the file this download wrote.
  bool TakeTempInto(const HeldFolder& work, const std::string& name);
  // Moves name from `from` into the download folder as to, moving aside
  // whatever has that name (recorded in older when older is given).
  bool PlaceInFolder(const HeldFolder& from, const std::string& name, const std::string& to,
                     std::vector<std::pair<std::string, std::string>>* older);
  // True when the file the last PlaceInFolder put in the held folder as
  // file lies at <settings folder>/<file>, that path's folder walked again
  // by the link rule; else false with the reason.
  bool LiesAtFolderPath(const std::string& file, std::string& why) const;
  void Finished();  // beep and one more finished download

  // Events (each through the GUI loop; the thread waits).
  void Sync(const std::function<void()>& fn);
  void Row();
  void Report(const LogLine& line);
  void Panel(const std::string& text);
  void Button(const std::string& name, bool enabled);
  void ListRemove();

  SoftwarePtr item_;
  Settings settings_;
  SlotFlag flag_;
  std::shared_ptr<DownloadRun> run_;
  DownloadHost& host_;
  EventLoop& loop_;
  std::atomic<bool> stopped_by_user_{false};
  std::atomic<bool> ended_{false};
  // Downloading, then Finishing once wget has ended and no stop came first;
  // Stopped once a stop came first. Changed only by compare and swap, so that
  // the thread and a stop agree on which came first.
  enum Stage : int { kDownloading, kFinishing, kStopped };
  std::atomic<int> stage_{kDownloading};
  uint32_t generation_ = 0;  // the batch this thread was started in
  bool started_over_ = false;  // a stale .temp was dropped and the download began anew
  bool made_temp_ = false;     // a wget of this download created the .temp
  std::string name_, link_, version_;  // read once at the start
  std::string file_;                   // the file name written in the folder (fixed at creation)
  HeldFolder dir_;                     // the download folder, held during an attempt
  int temp_fd_ = -1;                   // the .temp, open during an attempt
  PartialIdentity partial_;            // the .temp recorded as this item's (unknown: none recorded)
  PartialSource source_;               // what the server said of it when its download began it
  dev_t placed_dev_ = 0;               // the file PlaceInFolder last put in the folder
  ino_t placed_ino_ = 0;
  std::string image_name_;             // the image name claimed for an unpacked image (GUI thread)
  mutable std::mutex text_mu_;         // guards the texts the GUI reads
  std::string size_text_, percent_text_, speed_text_, time_text_;
};

}  // namespace velno
