// The drive's eager write-back: its changes go out to the disk while the job
// goes on writing, so that the flush before "USB Built!" finds little left.
// The system otherwise keeps gigabytes of an extraction in memory until that
// flush, with the drive idle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

namespace velno::create {

// A thread that, every 100 ms, starts the write-out of the files written
// since its last round (sync_file_range, which neither waits for the disk nor
// commits a journal or empties the disk's cache, as a flush of the whole file
// system does each time). It learns which files through inotify on the
// drive's folders: the folders there at the start (breadth first, at most
// kExistingFolders of them) and every folder made while it runs. Where it
// cannot tell (no inotify, events lost, a folder it cannot watch) a round
// flushes the whole file system instead. It only starts writes: errors reach
// the job's own flush of the drive (HeldFileSystem), which alone reports them.
class EagerWriteBack {
 public:
  static constexpr size_t kExistingFolders = 1000;

  EagerWriteBack() = default;
  ~EagerWriteBack();
  EagerWriteBack(const EagerWriteBack&) = delete;
  EagerWriteBack& operator=(const EagerWriteBack&) = delete;
  // Starts on the folder's tree (nothing when it cannot be opened, or when
  // already started).
  void Start(const std::string& folder);
  // Ends the thread after its running round; nothing when not started.
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  void Run();
  // Watches folder for files written and folders made in it (false when it
  // cannot be watched for want of resources: the rounds then flush everything).
  bool AddWatch(const std::string& folder);
  // Watches the folders below folder (watched already), breadth first, at
  // most budget of them. With fresh (a folder made while the thread runs) the
  // files found there go out at the next round: they may have been written
  // before the watch began.
  void WatchBelow(const std::string& folder, size_t budget, bool fresh);
  void ReadEvents();
  void PushPending();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string root_;
  int tree_fd_ = -1;   // the folder itself, for the rounds that flush the whole file system
  int inotify_ = -1;
  bool blind_ = false;  // no inotify, or a folder left unwatched for want of room: every round flushes everything
  bool lost_ = false;   // events were lost: this round flushes everything
  std::unordered_map<int, std::string> folders_;  // watch descriptor to folder
  std::set<std::string> pending_;                 // files written since the last round
};

}  // namespace velno::create
