// The download queue and its slots: the rows waiting on the Download page and
// their entries in CFG/d_list.xml, START/PAUSE, CLEAR, the five slot stop
// buttons, the slot count, the queue's popup commands, loading and saving
// list files, and queueing an item after its link check. All of it runs on
// the GUI thread; the download threads (downloads/download_thread.h) reach it
// through the DownloadHost targets. The page itself is drawn elsewhere from
// Rows() and State() whenever DownloadView::Changed() is called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/events.h"
#include "core/services.h"
#include "core/software.h"
#include "catalogue/list_files.h"
#include "downloads/download_thread.h"
#include "downloads/partial_files.h"

namespace velno {

// One row of the queue.
struct QueueRow {
  SoftwarePtr item;
  std::string size_text;  // FormatByteSize of the measured or stored size
  int64_t size = 0;       // the measured or stored size in bytes (1: unknown)
  // The link the size was measured for by this run's link check ("" when the
  // size came from a list file): a download of that link shorter than it is cut.
  std::string checked_link;
  // The file name a stopped download of this row wrote its .temp under ("":
  // none yet): the download goes on with it, and no other item's takes it.
  // A row loaded from a list file takes the name recorded for its item's
  // partial file in the download folder (downloads/partial_files.h).
  std::string file;
};

// One slot row of the page.
struct SlotRowState {
  std::string name, speed, size, time;
  std::string percent;
  int progress = 0;         // 0 .. 100
  bool white_text = false;  // the bar's text is white from 50 % on
};

// The brush of a shape behind a button.
enum class ShapeBrush { Clear, Solid, Lime, ReportColour };

// What the page's controls show.
struct DownloadPageState {
  bool start_enabled = false;  // startDL (and the caption below)
  std::string start_caption = "START";
  bool clear_enabled = false;  // clearDL
  bool run_enabled = false;    // runDL, the tool-bar button
  std::array<bool, 5> stop_enabled{};  // StopDL1 .. StopDL5
  ShapeBrush run_shape = ShapeBrush::Clear;  // ShaperunDL
  ShapeBrush dl_shape = ShapeBrush::Clear;   // ShapeDL
  std::array<SlotRowState, 5> slots;
};

// The window's side of the queue (GUI thread).
class DownloadView {
 public:
  virtual ~DownloadView() = default;
  // Rows() or State() changed: redraw them.
  virtual void Changed() = 0;
  // The slot count box (1 .. 5).
  virtual int NumDL() const = 0;
  virtual void ShowDownloadPage() = 0;
  virtual void AddReportLine(const LogLine& text) = 0;
  virtual void SetPanelText(const std::string& text, int panel) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  // The status label and panels back to their idle look (panel 3 shows the counter).
  virtual void ResetStatus() = 0;
  // An item's image changed: refresh its catalogue tab row.
  virtual void ItemImageChanged(const SoftwarePtr& item) = 0;
  // Runs the GUI's events until pred() holds or timeout_ms passed.
  virtual bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) = 0;
};

class DownloadQueue final : public DownloadHost {
 public:
  // catalogue: the lists items are found in; connectivity may be null (then
  // every test passes). The registry runs the download threads and the tests.
  DownloadQueue(CatalogueService& catalogue, ConnectivityTest* connectivity, DownloadView& view, EventLoop& loop,
                WorkerRegistry& registry);
  ~DownloadQueue() override;

  const std::vector<QueueRow>& Rows() const { return rows_; }
  const DownloadPageState& State() const { return state_; }
  DownloadRun& Run() { return *run_; }
  // The threads of the current run, in start order.
  const std::vector<std::shared_ptr<TDownload>>& Threads() const { return threads_; }
  int BusyCount() const;
  std::string CounterText() const;  // "%d/%d" of done and queued
  // The queue file, <program folder>/CFG/d_list.xml.
  static std::string QueueFile();

  // START or PAUSE (the button and the tool-bar image). START tests the
  // connection on a worker thread and goes on on the GUI thread.
  void StartPauseClick();
  // CLEAR: stops everything and empties the queue and its file.
  void ClearClick();
  // Stops every running download.
  void CloseThDownload();
  // Stops every running download, then runs the GUI's events until every
  // download thread this queue started has ended, however long that takes
  // (a line goes to the log every log_every_ms meanwhile).
  void CloseAll(int log_every_ms = 15000);
  // The stop button of one slot (0 .. 4).
  void StopSlotClick(int slot);
  // The slot count box changed to value.
  void NumDLChange(int value);

  // Queue editing (row positions in Rows()).
  void MoveRowUp(size_t row);    // to the top
  void MoveRowDown(size_t row);  // to the bottom
  void PopupDelete(size_t row);  // asks; lowers the queued counter
  void DoubleClickDelete(size_t row);  // asks; counters unchanged
  std::string RowHint(size_t row) const;

  // Fills the queue from a list file (at start, the queue file; again when
  // the lists are reloaded). An item whose download runs is not queued.
  void LoadDownloadList(const std::string& file);
  // The "Load download list" command with the chosen file: replaces the queue
  // and the queue file (the chosen file may be the queue file itself, under
  // any name). The chosen file is read whole and the new queue file written
  // once, atomically: when that write fails, the queue and its file stay as
  // they were and the user is told.
  void LoadListFromFile(const std::string& file);
  // The "Save download list" command with the chosen file.
  void SaveListToFile(const std::string& file);
  bool IsInDownloadList(const Software& item, const std::string& file) const;
  // The catalogue item with the ID (Antivirus, Utility, Linux, Windows,
  // Extra, useful software; within a list the last match); null when none.
  SoftwarePtr FindSoftwareByID(const std::string& id) const;

  // The end of a link check: queue the item (after the question), or report
  // whether its file is on-line. The row joins the queue only once the queue
  // file holds its entry: when that write fails the user is told and neither
  // changes.
  void AddToDownloadList(int64_t size, const SoftwarePtr& item, bool ask);
  void VerifyLinkEnded(int64_t size, const SoftwarePtr& item, bool ask);
  void ResetCounters();

  // DownloadHost
  void UpdateDownloadRow(int slot, const std::string& name, const std::string& speed, const std::string& percent,
                         const std::string& size, const std::string& time) override;
  void AddReportLine(const LogLine& text) override;
  void SetPanelText(const std::string& text, int panel) override;
  void EnableDownloadButton(const std::string& name, bool enabled) override;
  void RemoveListEntry(const SoftwarePtr& item) override;
  void DownloadEnded(const SoftwarePtr& item, const std::string& folder, const std::string& file,
                     const std::string& version) override;
  void StartNextDownload(int slot) override;
  void DownloadSlotEnded(int slot, const SoftwarePtr& item) override;
  bool AskRestart(const std::string& caption, const std::string& text) override;
  std::string ClaimImageName(const SoftwarePtr& item, const std::string& folder, const std::string& name) override;
  void PartialFileTaken(const SoftwarePtr& item, const std::string& folder, const std::string& name,
                        const PartialIdentity& file) override;
  void PartialSourceKnown(const SoftwarePtr& item, const std::string& folder, const std::string& name,
                          const PartialSource& source) override;

 private:
  void StartRun();
  void StopThDownload();
  void StartThDownload(const QueueRow& row, int slot);
  void Idle();  // the controls of an idle page, by whether rows wait
  void ShowCounter();
  // A slot is busy from the start of its download until its thread has
  // ended, a stopped one included; the running slots are those whose
  // download has not been stopped or ended.
  std::vector<int> BusySlots() const;
  std::vector<int> RunningSlots() const;
  // The threads that still run and will end their item themselves: the
  // running downloads, and those stopped while being finished.
  std::vector<std::shared_ptr<TDownload>> Holders() const;
  // The threads that have not ended: the running ones and every stopped one.
  std::vector<std::shared_ptr<TDownload>> Unended() const;
  // True while a download of the item with this ID runs or is being finished.
  bool Downloading(const std::string& id) const;
  // True while row cannot start: a thread that has not ended holds its item,
  // or writes the very file the row would write. Rows whose links end in one
  // name do not wait for each other: each writes a name of its own.
  bool MustWait(const QueueRow& row) const;
  // True when name in folder belongs to an item other than the one with this
  // ID: its recorded image, the file (or .temp) a thread that has not ended
  // writes or the image it unpacked, or the name a queued row's stopped
  // download began.
  bool TakenByOther(const std::string& id, const std::string& folder, const std::string& name) const;
  // True when a download of the item with this ID may write name in folder:
  // no other item holds it, and a <name>.temp there is not recorded as
  // another item's. A .temp of no known owner leaves the name free: the
  // download goes on with it only where no other account can change the
  // folder, and moves it aside elsewhere; a recorded one is gone on with
  // only while it is the very file recorded (TDownload::OpenTemp).
  bool NameFree(const std::string& id, const std::string& folder, const std::string& name,
                const std::string& own) const;
  // The file name a download of row writes in folder: the name a stopped
  // download of the row began (in memory, or recorded for its item) while it
  // is still free, else the link's name, or when that is not free, its lowest
  // free numbered form.
  std::string ChooseFileName(const QueueRow& row, const std::string& folder) const;
  // The rows that may start now, with the free slot each starts in (lowest
  // first), at most as many as the slot count leaves free.
  std::vector<std::pair<size_t, int>> PickRows() const;
  // Starts rows that waited for a thread to end in the slots left free for
  // them (owed_), while the run goes on.
  void FillOwedSlots();
  // The run has ended: the page's idle controls, the thread list renewed.
  void EndRun();
  // Stops a running thread: a download stops and its item goes back to the
  // queue (requeue, at the front or the end); one being finished goes on to
  // its end and the report says so. The queue waits for the thread to end.
  void StopThread(const std::shared_ptr<TDownload>& t, bool requeue, bool front);
  // The end of a thread's body (GUI thread).
  void ThreadEnded(const std::shared_ptr<TDownload>& t);
  // The rule every way into the queue passes: an item is queued once, and not
  // while a slot downloads it. Why the item with this ID cannot join rows ("",
  // when it can).
  std::string Refusal(const std::string& id, const std::vector<QueueRow>& rows) const;
  // rows as they may join the queue: a repeated item (its first row stays)
  // and an item that a slot downloads are dropped, each with a log line.
  std::vector<QueueRow> Admitted(std::vector<QueueRow> rows) const;
  // Puts row into the queue (at the front or the end) when the rule lets it;
  // false when it does not.
  bool Admit(const QueueRow& row, bool front);
  // The queue file's entries for rows: the downloads that run keep theirs
  // (their entries go when they end), then the rows.
  std::vector<SizedItem> QueueFileEntries(const std::vector<QueueRow>& rows) const;
  void DeleteRow(size_t row, bool lower_counter);
  // Takes the item's entry out of the queue file; when that write fails the
  // user is told (what stays is the file's entry, consequence says what it
  // means) and false is returned.
  bool RemoveQueueEntry(const SoftwarePtr& item, const std::string& consequence);
  // The rows of a list file's entries; entries whose item has an image of the
  // same size are asked about, and those answered No go into declined.
  std::vector<QueueRow> RowsOfList(const std::vector<ListEntry>& entries, std::vector<SoftwarePtr>& declined);

  CatalogueService& catalogue_;
  ConnectivityTest* connectivity_;
  DownloadView& view_;
  EventLoop& loop_;
  WorkerRegistry& registry_;
  std::shared_ptr<DownloadRun> run_ = std::make_shared<DownloadRun>();
  std::vector<QueueRow> rows_;
  DownloadPageState state_;
  std::vector<std::shared_ptr<TDownload>> threads_;
  // Every thread started whose end the queue has not seen yet, to wait for them at the end.
  std::vector<std::shared_ptr<TDownload>> all_threads_;
  // Threads stopped by the queue that have not ended yet.
  struct Stopping {
    std::shared_ptr<TDownload> thread;
    bool finishing = false;  // stopped while being finished: it ends its item itself
    bool requeue = false;    // its item goes back when that finishing ends without it
    bool front = false;      // at the front of the queue, else at its end
  };
  std::vector<Stopping> stopping_;
  // Slots of this run left free because a thread that has not ended held
  // them, or their row waited for one: each is filled when a thread ends.
  int owed_ = 0;
  // The owners of the partial files, kept across restarts.
  mutable PartialFiles partials_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool start_pending_ = false;
};

}  // namespace velno
