#include "downloads/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "catalogue/list_files.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/ui_port.h"

namespace velno {

namespace {

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// A list file's size: decimal digits, or "-" and digits (an unknown size
// was stored as -1); anything else counts as 0.
int64_t ParseSize(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::optional<uint64_t> v = ReadDecimal(std::string_view(text).substr(negative ? 1 : 0), 0, INT64_MAX);
  if (!v) return 0;
  return negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
}

// The size of the item's present image; -1 when it has none.
int64_t PresentImageSize(const Software& item) {
  if (item.GetIsoFile().empty()) return -1;
  return SizeOf(item.GetPathIso() + item.GetIsoFile());
}

std::string DownloadFolder() { return ReadSetting(setting::IsoDirectory); }

// The download folder as the threads are given it: without a trailing "/".
std::string DownloadFolderPath() {
  std::string folder = DownloadFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A running download back in the queue, with what its link check measured.
QueueRow RowOf(const TDownload& t) {
  const TDownload::Settings& s = t.GetSettings();
  return QueueRow{t.Item(), t.SizeText(), s.checked_size, s.checked_link, t.FileName()};
}

}  // namespace

DownloadQueue::DownloadQueue(CatalogueService& catalogue, ConnectivityTest* connectivity, DownloadView& view,
                             EventLoop& loop, WorkerRegistry& registry)
    : catalogue_(catalogue), connectivity_(connectivity), view_(view), loop_(loop), registry_(registry) {
  state_.start_caption = Msg("rsstart");
}

DownloadQueue::~DownloadQueue() { *alive_ = false; }

std::string DownloadQueue::QueueFile() { return ProgramPath("CFG/d_list.xml"); }

int DownloadQueue::BusyCount() const { return static_cast<int>(BusySlots().size()); }

std::vector<std::shared_ptr<TDownload>> DownloadQueue::Holders() const {
  std::vector<std::shared_ptr<TDownload>> out;
  for (const auto& t : threads_)
    if (t->Running()) out.push_back(t);
  for (const Stopping& s : stopping_)
    if (s.finishing && !s.thread->Ended()) out.push_back(s.thread);
  return out;
}

std::vector<std::shared_ptr<TDownload>> DownloadQueue::Unended() const {
  std::vector<std::shared_ptr<TDownload>> out;
  for (const auto& t : threads_)
    if (t->Running()) out.push_back(t);
  for (const Stopping& s : stopping_)
    if (!s.thread->Ended()) out.push_back(s.thread);
  return out;
}

bool DownloadQueue::Downloading(const std::string& id) const {
  const auto holders = Holders();
  return std::any_of(holders.begin(), holders.end(), [&](const auto& t) { return t->Item()->GetID() == id; });
}

bool DownloadQueue::MustWait(const QueueRow& row) const {
  const auto unended = Unended();
  const std::string& id = row.item->GetID();
  if (std::any_of(unended.begin(), unended.end(), [&](const auto& t) { return t->Item()->GetID() == id; }))
    return true;
  // A second guard: the name chosen for the row already differs from every
  // file another thread writes.
  const std::string folder = DownloadFolderPath();
  const std::string name = ChooseFileName(row, folder);
  return !name.empty() && std::any_of(unended.begin(), unended.end(), [&](const auto& t) {
    return t->FileName() == name && SamePath(t->GetSettings().folder, folder);
  });
}

bool DownloadQueue::TakenByOther(const std::string& id, const std::string& folder, const std::string& name) const {
  // A name collides with a file another download writes, and with its .temp.
  auto clash = [&name](const std::string& other) {
    return other == name || other + ".temp" == name || name + ".temp" == other;
  };
  using L = CatalogueService::List;
  for (L list : {L::AV, L::UT, L::LNX, L::WIN, L::EX, L::SOF})
    for (const SoftwarePtr& s : catalogue_.Items(list))
      if (s && s->GetID() != id && !s->GetIsoFile().empty() && clash(s->GetIsoFile()) &&
          SamePath(s->GetPathIso().empty() ? "." : s->GetPathIso(), folder))
        return true;
  for (const auto& t : Unended())
    if (t->Item()->GetID() != id && SamePath(t->GetSettings().folder, folder) &&
        (clash(t->FileName()) || (!t->ImageName().empty() && clash(t->ImageName()))))
      return true;
  for (const QueueRow& r : rows_)
    if (r.item->GetID() != id && !r.file.empty() && clash(r.file)) return true;
  return false;
}

bool DownloadQueue::NameFree(const std::string& id, const std::string& folder, const std::string& name,
                             const std::string& own) const {
  if (TakenByOther(id, folder, name)) return false;
  // A partial file recorded as another item's stays as it is, and the
  // download takes another name. One no record names (left by an older
  // version, or a record lost) leaves the name free: the download decides
  // whether it goes on with it or moves it aside.
  if (!PartialFiles::TempPresent(folder, name) || name == own) return true;
  const std::string owner = partials_.Owner(folder, name);
  return owner.empty() || owner == id;
}

std::string DownloadQueue::ClaimImageName(const SoftwarePtr& item, const std::string& folder,
                                          const std::string& name) {
  // Named as the links are: the member's own name while no other item holds
  // it, else its first free numbered form; the download that unpacked it
  // holds it until the item records it.
  const std::string& id = item->GetID();
  std::string chosen = name;
  for (int n = 1; TakenByOther(id, folder, chosen) && n < 10000; ++n) chosen = NumberedFileName(name, n);
  for (const auto& t : threads_)
    if (t->Item()->GetID() == id && SamePath(t->GetSettings().folder, folder)) t->SetImageName(chosen);
  return chosen;
}

void DownloadQueue::PartialFileTaken(const SoftwarePtr& item, const std::string& folder, const std::string& name,
                                     const PartialIdentity& file) {
  try {
    partials_.Set(item->GetID(), folder, name, file);
  } catch (const std::exception& e) {
    TryWriteLog("Owner of partial file %s not recorded: %s", {name, e.what()});
  }
}

void DownloadQueue::PartialSourceKnown(const SoftwarePtr& item, const std::string& folder, const std::string& name,
                                       const PartialSource& source) {
  try {
    partials_.SetSource(item->GetID(), folder, name, source);
  } catch (const std::exception& e) {
    TryWriteLog("What the server said of partial file %s not recorded: %s", {name, e.what()});
  }
}

std::string DownloadQueue::ChooseFileName(const QueueRow& row, const std::string& folder) const {
  const std::string& id = row.item->GetID();
  if (!row.file.empty() && NameFree(id, folder, row.file, row.file)) return row.file;
  const std::string recorded = partials_.NameOf(id, folder);
  if (!recorded.empty() && PartialFiles::TempPresent(folder, recorded) && NameFree(id, folder, recorded, ""))
    return recorded;
  const std::string plain = LinkFileName(row.item->GetLinkDownload());
  if (plain.empty()) return "";
  if (NameFree(id, folder, plain, "")) return plain;
  for (int n = 1;; ++n) {
    const std::string numbered = NumberedFileName(plain, n);
    if (NameFree(id, folder, numbered, "")) return numbered;
  }
}

std::string DownloadQueue::Refusal(const std::string& id, const std::vector<QueueRow>& rows) const {
  if (Downloading(id)) return "it is being downloaded";
  if (std::any_of(rows.begin(), rows.end(), [&](const QueueRow& r) { return r.item->GetID() == id; }))
    return "it is in the download list already";
  return "";
}

std::vector<QueueRow> DownloadQueue::Admitted(std::vector<QueueRow> rows) const {
  std::vector<QueueRow> admitted;
  for (QueueRow& r : rows) {
    const std::string why = Refusal(r.item->GetID(), admitted);
    if (!why.empty()) {
      TryWriteLog("%s not queued: %s", {r.item->GetName(), why});
      continue;
    }
    admitted.push_back(std::move(r));
  }
  return admitted;
}

bool DownloadQueue::Admit(const QueueRow& row, bool front) {
  const std::string why = Refusal(row.item->GetID(), rows_);
  if (!why.empty()) {
    TryWriteLog("%s not queued: %s", {row.item->GetName(), why});
    return false;
  }
  rows_.insert(front ? rows_.begin() : rows_.end(), row);
  return true;
}

std::vector<SizedItem> DownloadQueue::QueueFileEntries(const std::vector<QueueRow>& rows) const {
  std::vector<SizedItem> entries;
  for (const auto& t : Holders()) entries.push_back(SizedItem{t->Item(), RowOf(*t).size});
  for (const QueueRow& r : rows) entries.push_back(SizedItem{r.item, r.size});
  return entries;
}

std::vector<int> DownloadQueue::BusySlots() const {
  std::vector<int> slots;
  for (const auto& t : Unended())
    if (std::find(slots.begin(), slots.end(), t->Slot()) == slots.end()) slots.push_back(t->Slot());
  return slots;
}

std::vector<int> DownloadQueue::RunningSlots() const {
  std::vector<int> slots;
  for (const auto& t : threads_)
    if (t->Running()) slots.push_back(t->Slot());
  return slots;
}

std::vector<std::pair<size_t, int>> DownloadQueue::PickRows() const {
  std::vector<std::pair<size_t, int>> picks;
  const std::vector<int> busy = BusySlots();
  int room = view_.NumDL() - static_cast<int>(busy.size());
  int slot = 0;
  // Rows whose links end in one name start side by side: each is given a
  // name of its own as it starts.
  std::vector<std::string> ids;  // of the rows picked so far
  for (size_t i = 0; i < rows_.size() && room > 0; ++i) {
    const QueueRow& row = rows_[i];
    if (MustWait(row) || std::find(ids.begin(), ids.end(), row.item->GetID()) != ids.end()) continue;
    while (slot < 5 && std::find(busy.begin(), busy.end(), slot) != busy.end()) ++slot;
    if (slot >= 5) break;
    picks.emplace_back(i, slot++);
    ids.push_back(row.item->GetID());
    --room;
  }
  return picks;
}

std::string DownloadQueue::CounterText() const {
  return FormatMsg("%d/%d", {run_->done.load(), run_->queued.load()});
}

void DownloadQueue::ShowCounter() { view_.SetPanelText(CounterText(), 3); }

void DownloadQueue::Idle() {
  state_.start_caption = Msg("rsstart");
  if (!rows_.empty()) {
    state_.start_enabled = true;
    state_.run_shape = ShapeBrush::Solid;
    state_.run_enabled = true;
  } else {
    state_.start_enabled = false;
    state_.run_shape = ShapeBrush::Clear;
    state_.run_enabled = false;
    state_.clear_enabled = false;
  }
}

// --- START, PAUSE, CLEAR, stops -------------------------------------------------------

void DownloadQueue::StartPauseClick() {
  if (state_.run_shape == ShapeBrush::Lime) state_.run_shape = ShapeBrush::Clear;
  if (state_.dl_shape == ShapeBrush::Lime) state_.dl_shape = ShapeBrush::Clear;
  if (run_->active) {
    TryWriteLog("Click stop download");
    StopThDownload();
    state_.start_enabled = true;
    state_.start_caption = Msg("rsstart");
    state_.run_shape = ShapeBrush::Solid;
    state_.run_enabled = true;
    view_.Changed();
    return;
  }
  TryWriteLog("Click start download");
  // The downloads write as root into the program folder's CFG and the image folder.
  if (!RootJobMayStart("The download")) return;
  view_.ResetStatus();
  view_.Changed();
  if (start_pending_) return;  // a test of the connection is under way
  if (!connectivity_) {
    StartRun();
    return;
  }
  start_pending_ = true;
  std::weak_ptr<bool> alive = alive_;
  ConnectivityTest* test = connectivity_;
  EventLoop* loop = &loop_;
  registry_.Start("DownloadPing", [this, alive, test, loop] {
    const bool online = test->Test(0, false, true);
    loop->Post([this, alive, online] {
      auto a = alive.lock();
      if (!a || !*a) return;
      start_pending_ = false;
      if (!online) {
        ShowMessage(Msg("rsnointernet"));
        return;
      }
      StartRun();
    });
  });
}

void DownloadQueue::StartRun() {
  if (run_->active) return;
  if (rows_.empty() || view_.NumDL() <= 0) return;
  // Rows whose item or file a thread still holds wait for it to end; the
  // others start in the free slots.
  const int wanted = std::min<int>(view_.NumDL(), static_cast<int>(rows_.size()));
  const std::vector<std::pair<size_t, int>> picks = PickRows();
  state_.start_enabled = false;
  state_.start_caption = Msg("rspause");
  state_.run_shape = ShapeBrush::Clear;
  state_.run_enabled = false;
  run_->active = true;
  view_.ShowDownloadPage();
  threads_.clear();
  // The first batch starts in slot order; a slot left out has had its turn.
  const int batch = picks.empty() ? 0 : picks.back().second + 1;
  run_->NewBatch(batch);
  const uint32_t generation = run_->generation.load();
  for (int s = 0; s < batch; ++s)
    if (std::none_of(picks.begin(), picks.end(), [s](const auto& p) { return p.second == s; }))
      run_->PassTurn(s, generation);
  for (const auto& [row, slot] : picks) {
    StartThDownload(rows_[row], slot);
    SleepMs(100);
  }
  for (auto it = picks.rbegin(); it != picks.rend(); ++it)
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(it->first));
  // The slots this run wants and did not fill (a stopped thread that has
  // not ended still holds them, or their rows wait for one) take rows as
  // threads end.
  owed_ = std::max(0, wanted - static_cast<int>(picks.size()));
  view_.Changed();
}

void DownloadQueue::StartThDownload(const QueueRow& row, int slot) {
  const SoftwarePtr& item = row.item;
  TDownload::Settings s;
  s.checked_size = row.checked_link.empty() ? 0 : row.size;
  s.checked_link = row.checked_link;
  s.folder = DownloadFolderPath();
  s.wait_new = ReadSettingInteger("Download", "wait_new", 20);
  s.use_system_wget = ReadSettingBool("Download", "repo", true);
  s.slot = slot;
  s.slot_index = static_cast<int>(threads_.size());
  // Each item ends with its own file: a name another item's image or
  // download holds is numbered. The name is recorded as the item's, so that
  // after a restart only this item goes on with its partial file.
  s.file = ChooseFileName(row, s.folder);
  if (!s.file.empty()) {
    // Only the very partial file this item's download wrote is gone on with.
    s.partial = partials_.IdentityOf(item->GetID(), s.folder, s.file);
    s.source = partials_.SourceOf(item->GetID(), s.folder, s.file);
    try {
      partials_.Set(item->GetID(), s.folder, s.file, s.partial);  // a record of the same name keeps its identity
    } catch (const std::exception& e) {
      TryWriteLog("Owner of partial file %s not recorded: %s", {s.file, e.what()});
    }
  }
  TryWriteLog("Prepare for download of %s in %s", {item->GetName(), s.folder});
  const std::string plain = LinkFileName(item->GetLinkDownload());
  if (!s.file.empty() && s.file != plain) {
    if (TakenByOther(item->GetID(), s.folder, plain))
      TryWriteLog("Download of %s is written as %s: the name of its link belongs to another item",
                  {item->GetName(), s.file});
    else if (const std::string owner = partials_.Owner(s.folder, plain); !owner.empty() && owner != item->GetID())
      TryWriteLog("Download of %s is written as %s: the partial file of its link's name is another item's",
                  {item->GetName(), s.file});
    else
      TryWriteLog("Download of %s is written as %s, the name its partial file has", {item->GetName(), s.file});
  }
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto thread = std::make_shared<TDownload>(item, s, flag, run_, *this, loop_);
  threads_.push_back(thread);
  all_threads_.push_back(thread);
  // The queue learns of the thread's end: a slot, an item and its file are
  // busy until then.
  std::weak_ptr<bool> alive = alive_;
  EventLoop* loop = &loop_;
  registry_.Start("TDownload", [this, thread, alive, loop] {
    thread->Execute();
    loop->Post([this, thread, alive] {
      auto a = alive.lock();
      if (a && *a) ThreadEnded(thread);
    });
  });
}

void DownloadQueue::ThreadEnded(const std::shared_ptr<TDownload>& t) {
  // A record never outlives the partial file it names.
  try {
    partials_.DropIfGone(t->Item()->GetID(), t->GetSettings().folder);
  } catch (const std::exception& e) {
    TryWriteLog("Owner of partial file not updated: %s", {e.what()});
  }
  const auto started = std::find(all_threads_.begin(), all_threads_.end(), t);
  if (started != all_threads_.end()) all_threads_.erase(started);
  const auto it = std::find_if(stopping_.begin(), stopping_.end(), [&](const Stopping& s) { return s.thread == t; });
  if (it != stopping_.end()) {
    const Stopping s = *it;
    stopping_.erase(it);
    ShowCounter();  // a download finished after its stop counted itself
    // A download stopped while it was being finished that began again (a
    // fresh start, or a restart after a corrupted image) ended without its
    // item: its entry is still in the queue file, and its row comes back.
    if (s.requeue && IsInDownloadList(*t->Item(), QueueFile()) && Admit(RowOf(*t), s.front)) {
      TryWriteLog("%s queued again: its download was stopped", {t->Item()->GetName()});
      if (!run_->active) Idle();
    }
  }
  if (run_->active) {
    FillOwedSlots();
    // Nothing runs and nothing is left to wait for: the run has ended.
    if (RunningSlots().empty() && Unended().empty()) EndRun();
  }
  view_.Changed();
}

void DownloadQueue::FillOwedSlots() {
  for (int s = 0; s < 5 && owed_ > 0 && BusyCount() < view_.NumDL(); ++s) {
    const std::vector<int> busy = BusySlots();
    if (std::find(busy.begin(), busy.end(), s) != busy.end()) continue;
    if (std::all_of(rows_.begin(), rows_.end(), [this](const QueueRow& r) { return MustWait(r); })) break;
    --owed_;
    StartNextDownload(s);
  }
}

void DownloadQueue::StopThread(const std::shared_ptr<TDownload>& t, bool requeue, bool front) {
  const QueueRow row = RowOf(*t);
  const bool stops = t->ClaimStop();
  *t->Flag() = false;
  stopping_.push_back(Stopping{t, !stops, requeue, front});
  if (stops) {
    if (requeue) Admit(row, front);
  } else {
    // Its wget has ended: the file is unpacked, tested and recorded (or it
    // fails) as if no stop had come; the item is not queued again.
    const std::string& name = t->Item()->GetName();
    TryWriteLog("Download of %s is being finished: it is not stopped", {name});
    view_.AddReportLine(LogLine("Download of %s is being finished: it is not stopped", {name}));
  }
  t->StopDownload();
}

void DownloadQueue::StartNextDownload(int slot) {
  ShowCounter();
  if (BusyCount() >= view_.NumDL()) return;
  TryWriteLog("Start update download function");
  if (slot < 0 || slot > 4) return;
  // A slot never starts an item that another thread holds, nor a link whose
  // file another thread writes: two wget would write one .temp file.
  const auto next = std::find_if(rows_.begin(), rows_.end(), [this](const QueueRow& r) { return !MustWait(r); });
  if (next != rows_.end()) {
    const QueueRow row = *next;
    rows_.erase(next);
    TryWriteLog("Add download of %s", {row.item->GetName()});
    StartThDownload(row, slot);
    state_.stop_enabled[static_cast<size_t>(slot)] = true;
  } else {
    TryWriteLog("No download on wait list");
    state_.stop_enabled[static_cast<size_t>(slot)] = false;
    if (!rows_.empty()) ++owed_;  // its rows wait for a thread to end
  }
  view_.Changed();
}

void DownloadQueue::StopThDownload() {
  run_->active = false;
  owed_ = 0;
  const auto threads = threads_;  // a slot's end renews the list
  for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
    const auto& t = *it;
    if (!t->Running()) continue;
    // The thread's own item goes back, whatever list it came from, once its
    // download no longer runs.
    StopThread(t, true, true);
  }
  threads_.clear();
  state_.stop_enabled.fill(false);
  view_.Changed();
}

void DownloadQueue::CloseThDownload() {
  view_.ShowDownloadPage();
  run_->active = false;
  owed_ = 0;
  TryWriteLog("Close all downloads");
  const auto threads = threads_;
  for (const auto& t : threads) {
    if (!t->Running()) continue;
    StopThread(t, false, false);
  }
  state_.stop_enabled.fill(false);
  threads_.clear();
  view_.Changed();
}

void DownloadQueue::CloseAll(int log_every_ms) {
  CloseThDownload();
  // Each thread ends its own wget when it sees its flag; the GUI's events run
  // meanwhile, so that a thread waiting for one of them can go on.
  // Every thread ends in bounded time once its flag is off (its wget gets a
  // grace and then SIGKILL), and the threads use this queue and its window
  // until they end: the wait has no limit.
  auto ended = [this] {
    return std::all_of(all_threads_.begin(), all_threads_.end(), [](const auto& t) { return t->Ended(); });
  };
  while (!view_.WaitUntil(ended, log_every_ms)) TryWriteLog("Waiting for the downloads to end");
  // Each thread's end reaches the queue through the GUI's events right after
  // it: they run now, so that none is left waiting behind the window.
  view_.WaitUntil([this] { return all_threads_.empty(); }, 5000);
  all_threads_.clear();
  stopping_.clear();
}

void DownloadQueue::ClearClick() {
  view_.SetStatusText("");
  CloseThDownload();
  rows_.clear();
  if (PathExists(QueueFile())) ::unlink(QueueFile().c_str());
  run_->done = 0;
  run_->queued = 0;
  view_.SetPanelText("0", 3);
  state_.start_enabled = false;
  state_.start_caption = Msg("rsstart");
  state_.run_shape = ShapeBrush::Clear;
  state_.run_enabled = false;
  state_.clear_enabled = false;
  view_.Changed();
}

void DownloadQueue::StopSlotClick(int slot) {
  TryWriteLog("Close download %d", {slot});
  if (slot < 0 || slot > 4) return;
  std::shared_ptr<TDownload> found;
  for (const auto& t : threads_)
    if (t->Running() && t->Slot() == slot) {
      found = t;
      break;
    }
  if (found) {
    const std::string name = found->Item()->GetName();
    TryWriteLog("Found active download of %s to stop", {name});
    if (auto line = GuardedLineOrNone("rsstopdown", "%s", {name})) view_.AddReportLine(*line);
    found->SetStoppedByUser();
    StopThread(found, true, false);
  }
  state_.stop_enabled[static_cast<size_t>(slot)] = false;
  if (!run_->active) Idle();
  view_.Changed();
}

void DownloadQueue::NumDLChange(int value) {
  const int old = ReadSettingInteger("Download", "numDL", 3);
  try {
    WriteSettingInteger("Download", "numDL", value);
  } catch (const std::exception& e) {
    TryWriteLog("numDL not saved: %s", {e.what()});
  }
  if (!run_->active) return;
  const std::vector<int> busy = BusySlots();
  const std::vector<int> running = RunningSlots();
  if (old < value && static_cast<int>(busy.size()) < value) {
    TryWriteLog("Increase active download");
    for (int s = 0; s < 5; ++s)
      if (std::find(busy.begin(), busy.end(), s) == busy.end()) {
        StartNextDownload(s);
        break;
      }
  } else if (old < value) {
    ++owed_;  // the added slot is held by a stopped thread: it takes a row when that ends
  } else if (value < old && value < static_cast<int>(running.size())) {
    TryWriteLog("Decrease active download");
    StopSlotClick(*std::max_element(running.begin(), running.end()));
  }
}

// --- thread events --------------------------------------------------------------------

void DownloadQueue::UpdateDownloadRow(int slot, const std::string& name, const std::string& speed,
                                      const std::string& percent, const std::string& size, const std::string& time) {
  if (slot < 0 || slot > 4) return;
  SlotRowState& r = state_.slots[static_cast<size_t>(slot)];
  r.name = name;
  r.speed = speed;
  r.percent = percent;
  r.size = size;
  r.time = time;
  if (IsNumeric(percent)) {
    r.progress = std::clamp(ParseIntOrMinusOne(percent), 0, 100);
    r.white_text = r.progress >= 50;
  }
  view_.Changed();
}

void DownloadQueue::AddReportLine(const LogLine& text) { view_.AddReportLine(text); }

void DownloadQueue::SetPanelText(const std::string& text, int panel) { view_.SetPanelText(text, panel); }

void DownloadQueue::EnableDownloadButton(const std::string& name, bool enabled) {
  if (name == "start") state_.start_enabled = enabled;
  else if (name == "stop") state_.clear_enabled = enabled;
  else if (name.size() == 5 && name.compare(0, 4, "stop") == 0 && name[4] >= '1' && name[4] <= '5')
    state_.stop_enabled[static_cast<size_t>(name[4] - '1')] = enabled;
  else return;
  view_.Changed();
}

// The entry of a download that ended (or failed) leaves the queue file; its
// row left the queue when the download started.
void DownloadQueue::RemoveListEntry(const SoftwarePtr& item) {
  RemoveQueueEntry(item, "It stays in the download list and is offered again at the next start.");
}

bool DownloadQueue::RemoveQueueEntry(const SoftwarePtr& item, const std::string& consequence) {
  const std::string queue = QueueFile();
  try {
    ::velno::RemoveListEntry(queue, *item);
    return true;
  } catch (const std::exception& e) {
    TryWriteLog("Queue file not updated, %s not removed: %s", {item->GetName(), e.what()});
    ShowMessage(item->GetName() + " could not be removed from the download list: " + queue +
                " could not be written (" + e.what() + ").\n\n" + consequence);
    return false;
  }
}

void DownloadQueue::DownloadEnded(const SoftwarePtr& thread_item, const std::string& folder, const std::string& file,
                                  const std::string& version) {
  // Its partial file has become the file.
  try {
    partials_.Drop(thread_item->GetID(), folder);
  } catch (const std::exception& e) {
    TryWriteLog("Owner of partial file not updated: %s", {e.what()});
  }
  if (file.empty()) return;  // nothing to record
  // The lists may have been reloaded since the download started: the item of
  // that ID now is the one to record into.
  SoftwarePtr item = FindSoftwareByID(thread_item->GetID());
  if (!item) item = thread_item;
  item->SetPathIso(folder);
  item->SetIsoFile(file);
  item->SetIsoVersion(version);
  for (const SoftwarePtr& chosen : catalogue_.Selection())
    if (chosen && chosen->GetID() == item->GetID()) {
      chosen->SetName(item->GetName());
      chosen->SetIsoFile(file);
      chosen->SetPathIso(folder);
    }
  try {
    WriteLoadedISO(*item);
  } catch (const std::exception& e) {
    TryWriteLog("Image store not updated: %s", {e.what()});
  }
  view_.ItemImageChanged(item);
  RemoveListEntry(item);
}

void DownloadQueue::DownloadSlotEnded(int slot, const SoftwarePtr& item) {
  UpdateDownloadRow(slot, "", "", "0", "", "");
  TryWriteLog("Check if there are active downloads");
  std::string running;
  for (const auto& t : threads_)
    if (t->Running()) running += " " + t->Item()->GetName();
  if (!running.empty()) {
    TryWriteLog("Download in execution again:%s", {running});
    return;
  }
  // A download that ended by itself while rows wait for a stopped thread
  // that has not ended: the run goes on, and the slots take them when it
  // ends. A stop of the last running download ends the run.
  const bool stopped = std::any_of(stopping_.begin(), stopping_.end(), [&](const Stopping& s) {
    return s.thread->Slot() == slot && s.thread->Item() == item && !s.thread->Ended();
  });
  if (run_->active && !stopped && owed_ > 0 && !rows_.empty() && !Unended().empty()) {
    TryWriteLog("Downloads wait for a stopped download to end");
    return;
  }
  EndRun();
}

void DownloadQueue::EndRun() {
  view_.SetPanelText(Msg("rsready"), 0);
  view_.SetStatusText("");
  TryWriteLog("All download terminate");
  state_.stop_enabled.fill(false);
  Idle();
  threads_.clear();
  run_->active = false;
  owed_ = 0;
  view_.Changed();
}

bool DownloadQueue::AskRestart(const std::string& caption, const std::string& text) {
  return CurrentUi().MessageBox(caption, text, MsgKind::Question, MsgButtons::YesNo) == MsgAnswer::Yes;
}

// --- queue editing --------------------------------------------------------------------

void DownloadQueue::MoveRowUp(size_t row) {
  if (row >= rows_.size()) return;
  QueueRow r = rows_[row];
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
  rows_.insert(rows_.begin(), r);
  view_.Changed();
}

void DownloadQueue::MoveRowDown(size_t row) {
  if (row >= rows_.size()) return;
  QueueRow r = rows_[row];
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
  rows_.push_back(r);
  view_.Changed();
}

void DownloadQueue::DeleteRow(size_t row, bool lower_counter) {
  if (row >= rows_.size()) return;
  const SoftwarePtr item = rows_[row].item;
  const std::string& caption = item->GetName();
  const std::string text =
      GuardedMsg("rsremovedla", "%s", "Do you want remove %s from download list?", {caption});
  const std::string title = GuardedMsg("rsremoveusb", "%s", "Remove %s", {caption});
  if (CurrentUi().MessageBox(title, text, MsgKind::Question, MsgButtons::YesNo) != MsgAnswer::Yes) return;
  if (!RemoveQueueEntry(item, "The download list stays as it was.")) return;
  TryWriteLog("%s removed from download list", {caption});
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
  if (lower_counter) {
    run_->queued.fetch_sub(1);
    ShowCounter();
  }
  if (rows_.empty() && !run_->active) {
    state_.run_enabled = false;
    state_.run_shape = ShapeBrush::Clear;
    state_.start_enabled = false;
    state_.start_caption = Msg("rsstart");
    state_.clear_enabled = false;
  }
  view_.Changed();
}

void DownloadQueue::PopupDelete(size_t row) { DeleteRow(row, true); }
void DownloadQueue::DoubleClickDelete(size_t row) { DeleteRow(row, false); }

std::string DownloadQueue::RowHint(size_t row) const {
  if (row >= rows_.size()) return "";
  return GuardedMsgOrNone("rsremovedl", "%s", {rows_[row].item->GetName()}).value_or("");
}

// --- list files -----------------------------------------------------------------------

SoftwarePtr DownloadQueue::FindSoftwareByID(const std::string& id) const {
  if (id.empty()) return nullptr;
  using L = CatalogueService::List;
  for (L list : {L::AV, L::UT, L::LNX, L::WIN, L::EX, L::SOF}) {
    SoftwarePtr hit;
    for (const SoftwarePtr& s : catalogue_.Items(list))
      if (s && s->GetID() == id) hit = s;
    if (hit) return hit;
  }
  return nullptr;
}

bool DownloadQueue::IsInDownloadList(const Software& item, const std::string& file) const {
  if (!PathExists(file)) return false;
  WaitFileFree(file, 100, 100);
  return ListFileHasEntry(file, item.GetID());
}

std::vector<QueueRow> DownloadQueue::RowsOfList(const std::vector<ListEntry>& entries,
                                               std::vector<SoftwarePtr>& declined) {
  std::vector<QueueRow> rows;
  using L = CatalogueService::List;
  const std::string folder = DownloadFolderPath();
  for (const ListEntry& e : entries) {
    L list;
    if (e.zam_xml == "ZAM_AVR.xml") list = L::AV;
    else if (e.zam_xml == "ZAM_UTI.xml") list = L::UT;
    else if (e.zam_xml == "ZAM_LNX.xml") list = L::LNX;
    else if (e.zam_xml == kWindowsCatalogueFile) list = L::WIN;
    else if (e.zam_xml == "ZAM_EXT.xml") list = L::EX;
    else if (e.zam_xml == "ZAM_SOF.xml" || e.zam_xml == "ZAM_SOF_my.xml") list = L::SOF;
    else continue;
    SoftwarePtr item;
    for (const SoftwarePtr& s : catalogue_.Items(list))
      if (s && s->GetID() == e.id) item = s;
    if (!item) continue;
    // Asked about no item that cannot join the queue.
    if (!Refusal(item->GetID(), rows).empty()) continue;
    const int64_t size = ParseSize(e.size);
    bool yes = true;
    // Only an image that is there can have the same size.
    if (PresentImageSize(*item) >= 0 && PresentImageSize(*item) == size) {
      yes = CurrentUi().MessageBox(Msg("rsaskdl2") + " - " + item->GetName(), Msg("rsexistingfile"),
                                   MsgKind::Question, MsgButtons::YesNo) == MsgAnswer::Yes;
    }
    if (yes) {
      // The partial file its download began here, when one is recorded as its own.
      std::string file = partials_.NameOf(item->GetID(), folder);
      if (!file.empty() && !PartialFiles::TempPresent(folder, file)) file.clear();
      rows.push_back(QueueRow{item, FormatByteSize(static_cast<double>(size)), size, "", file});
    } else {
      declined.push_back(item);
    }
  }
  return rows;
}

void DownloadQueue::LoadDownloadList(const std::string& file) {
  rows_.clear();
  if (!PathExists(file)) {
    view_.Changed();
    return;
  }
  // The queue file keeps the entry of a download that runs until it ends (a
  // reload of the lists meets it there): its item is not queued again, or it
  // would be downloaded a second time once this download has ended.
  // The rows pass the queue's rule as they join it: the questions about
  // same-size images let other events run meanwhile.
  const std::vector<ListEntry> entries = ReadListFile(file);
  std::vector<SoftwarePtr> declined;
  std::vector<QueueRow> rows = RowsOfList(entries, declined);
  rows_ = Admitted(std::move(rows));
  std::vector<std::string> ids;
  for (const ListEntry& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  const bool repeated = std::adjacent_find(ids.begin(), ids.end()) != ids.end();
  if (SamePath(file, QueueFile()) && !repeated) {
    for (const SoftwarePtr& item : declined) RemoveListEntry(item);
  } else {
    // A queue file that names an item twice is written anew with one entry
    // each: the end of its download takes only one out.
    try {
      WriteDownloadListFile(QueueFile(), QueueFileEntries(rows_));
    } catch (const std::exception& ex) {
      TryWriteLog("Queue file not updated: %s", {ex.what()});
    }
  }
  run_->queued.fetch_add(static_cast<int32_t>(rows_.size()));
  ShowCounter();
  if (!run_->active) {
    Idle();
    state_.clear_enabled = !rows_.empty();
  }
  view_.Changed();
}

void DownloadQueue::LoadListFromFile(const std::string& file) {
  TryWriteLog("Load download list from %s", {file});
  const std::string queue = QueueFile();
  // The chosen file is read whole before anything is replaced: it may be the
  // queue file itself, under this name or another.
  if (!PathExists(file)) {
    ShowMessage(file + ": " + GuardedMsg("rsfilenotfound", "%s", "%s not found", {"File"}));
    return;
  }
  const std::vector<ListEntry> list = ReadListFile(file);
  if (!PathExists(file)) return;  // damaged: moved aside and shown to the user; the queue stays
  std::vector<SoftwarePtr> declined;
  std::vector<QueueRow> rows = Admitted(RowsOfList(list, declined));
  // One write of the whole new queue file: a kill or a full disk leaves the
  // old file or the new one, never a part. The downloads that run keep their
  // entries until they end.
  const std::vector<SizedItem> entries = QueueFileEntries(rows);
  try {
    if (!entries.empty()) {
      WriteDownloadListFile(queue, entries);
    } else if (PathExists(queue) && ::unlink(queue.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot delete " + queue);
    }
  } catch (const std::exception& e) {
    TryWriteLog("Download list %s not loaded, the queue file could not be written: %s", {file, e.what()});
    ShowMessage("The download list could not be loaded: " + queue + " could not be written (" + e.what() +
                ").\n\nThe download list stays as it was.");
    return;
  }
  rows_ = std::move(rows);
  run_->done = 0;
  run_->queued = static_cast<int32_t>(rows_.size());
  ShowCounter();
  if (!run_->active) {
    Idle();
    state_.clear_enabled = !rows_.empty();
  }
  if (!rows_.empty()) {
    TryWriteLog("List download loaded");
    state_.clear_enabled = true;
    state_.start_enabled = !run_->active;
    state_.run_shape = ShapeBrush::Solid;
    state_.run_enabled = !run_->active;
  }
  view_.Changed();
}

void DownloadQueue::SaveListToFile(const std::string& file) {
  if (rows_.empty()) return;
  TryWriteLog("Save download list in %s", {file});
  std::vector<DownloadRow> rows;
  for (const QueueRow& r : rows_) rows.push_back(DownloadRow{r.item, r.size_text});
  SaveDownloadList(file, rows);
}

// --- queueing after the link check ----------------------------------------------------

void DownloadQueue::AddToDownloadList(int64_t size, const SoftwarePtr& item, bool ask) {
  const std::string& name = item->GetName();
  // Two link checks of one item can run at once (two quick ticks or double
  // clicks): the later one finds the item queued or running and adds nothing.
  if (!Refusal(item->GetID(), rows_).empty()) {
    CurrentUi().MessageBox("", Msg("rsdlexist"), MsgKind::Info, MsgButtons::Ok);
    return;
  }
  view_.SetPanelText("... " + Msg("rswaitamoment") + " ...", 1);
  if (size < 0 || (size >= 1 && size <= 1048576)) {
    if (CheckFormatText(Msg("rsfilenotfound"), "%s"))
      CurrentUi().MessageBox("", name + ": " + FormatMsg(Msg("rsfilenotfound"), {"Link"}), MsgKind::Info,
                             MsgButtons::Ok);
    TryWriteLog("ERROR: %s not added to download! %s", {name, item->GetLinkDownload()});
    view_.SetPanelText("", 1);
    return;
  }
  std::string question;
  if (CheckFormatText(Msg("rsaskdl"), "%s %s")) {
    std::string size_text;
    if (size == 0) {
      size_text = Msg("rsunknownsize");
      size = 1;  // the row and the queue file show 1 byte
    } else {
      size_text = FormatByteSize(static_cast<double>(size));
    }
    question = FormatMsg(Msg("rsaskdl"), {name, size_text}) + "\n\n" + Msg("rsrememberdownload");
  } else {
    question = "Do you want to download " + name;
  }
  const std::string queue = QueueFile();
  const bool first_entry = SizeOf(queue) < 190;
  bool yes = true;
  const int64_t present = PresentImageSize(*item);
  if (present >= 0 && present == size) {
    question += "\n\n" + Msg("rsexistingfile");
    yes = CurrentUi().MessageBox(Msg("rsaskdl2") + " - " + name, question, MsgKind::Question, MsgButtons::YesNo) ==
          MsgAnswer::Yes;
  } else if (ask || ReadSettingBool("Download", "msgBox", false)) {
    yes = CurrentUi().MessageBox(Msg("rsaskdl2") + " - " + name, question, MsgKind::Question, MsgButtons::YesNo) ==
          MsgAnswer::Yes;
  } else if (first_entry) {
    CurrentUi().MessageBox("", Msg("rsrememberdownload"), MsgKind::Info, MsgButtons::Ok);
  }
  // The questions above let other events run: another check of this item
  // may have queued it meanwhile.
  if (yes && !Refusal(item->GetID(), rows_).empty()) {
    TryWriteLog("%s not queued: %s", {name, Refusal(item->GetID(), rows_)});
    CurrentUi().MessageBox("", Msg("rsdlexist"), MsgKind::Info, MsgButtons::Ok);
    view_.SetPanelText("", 1);
    view_.Changed();
    return;
  }
  if (yes) {
    try {
      AddListEntry(queue, *item, size);
    } catch (const std::exception& e) {
      TryWriteLog("Queue file not updated, %s not added to download! %s", {name, e.what()});
      ShowMessage(name + " could not be added to the download list: " + queue + " could not be written (" +
                  e.what() + ").\n\nThe download list stays as it was.");
      view_.SetPanelText("", 1);
      view_.Changed();
      return;
    }
    state_.clear_enabled = true;
    const std::vector<int> busy = BusySlots();
    const bool slot_free = run_->active && static_cast<int>(busy.size()) < view_.NumDL();
    if (first_entry) {
      view_.AddReportLine(LogLine(""));
      view_.AddReportLine(LogLine(MsgWords("rsrememberdownload")));
      view_.AddReportLine(LogLine(""));
    }
    Admit(QueueRow{item, FormatByteSize(static_cast<double>(size)), size, item->GetLinkDownload(), ""}, false);
    view_.AddReportLine(LogLine(""));
    if (auto line = GuardedLineOrNone("rsadddllists", "%s", {name})) {
      view_.AddReportLine(*line);
      view_.SetStatusText(line->text());
      view_.SetPanelText("", 1);
    }
    if (!state_.start_enabled && !run_->active) {
      state_.run_enabled = true;
      state_.start_caption = Msg("rsstart");
      state_.start_enabled = true;
      state_.run_shape = ShapeBrush::Solid;
    }
    if (ReadSettingBool("Download", "msgBox", false))
      CurrentUi().MessageBox("", Msg("rsadddllist"), MsgKind::Info, MsgButtons::Ok);
    if (slot_free) {
      for (int s = 0; s < 5; ++s)
        if (std::find(busy.begin(), busy.end(), s) == busy.end()) {
          StartNextDownload(s);
          break;
        }
    }
    run_->queued.fetch_add(1);
    ShowCounter();
    TryWriteLog("1 --> %s added to download list", {name});
  }
  if (run_->queued > 0) {
    state_.dl_shape = ShapeBrush::Lime;
    state_.run_shape = ShapeBrush::Lime;
  }
  view_.Changed();
}

void DownloadQueue::VerifyLinkEnded(int64_t size, const SoftwarePtr& item, bool /*ask*/) {
  view_.SetPanelText(Msg("rswaitamoment"), 1);
  const bool offline = size < 0 || (size >= 1 && size < 1048576);
  if (auto line = GuardedLineOrNone(offline ? "rstestlinkko" : "rstestlinkok", "%s", {item->GetName()})) {
    view_.AddReportLine(*line);
    view_.SetStatusText(line->text());
  }
  view_.SetPanelText("", 1);
  TryWriteLog("Verify is ended: %s size is %d", {item->GetName(), size});
}

void DownloadQueue::ResetCounters() {
  run_->done = 0;
  run_->queued = 0;
}

}  // namespace velno
