#include "creation/eager_write_back.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>

namespace velno::create {

namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Starts writing out what the regular file at path holds in memory. Anything
// else (a link, a device, a pipe, a file gone or replaced) is left alone.
void StartWriteOut(const std::string& path) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == before.st_ino &&
      opened.st_dev == before.st_dev)
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

}  // namespace

EagerWriteBack::~EagerWriteBack() { Stop(); }

void EagerWriteBack::Start(const std::string& folder) {
  if (thread_.joinable()) return;
  tree_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tree_fd_ < 0) return;
  root_ = folder;
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The folder itself at once, so that nothing the job writes there first goes unseen.
  blind_ = inotify_ < 0 || !AddWatch(root_);
  lost_ = false;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void EagerWriteBack::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (inotify_ >= 0) ::close(inotify_);
  ::close(tree_fd_);
  inotify_ = tree_fd_ = -1;
  folders_.clear();
  pending_.clear();
  root_.clear();
}

bool EagerWriteBack::AddWatch(const std::string& folder) {
  const int wd = ::inotify_add_watch(inotify_, folder.c_str(), kFolderEvents);
  if (wd >= 0) {
    folders_[wd] = folder;
    return true;
  }
  // A folder gone or replaced by a file is nothing to watch; no room for a watch is.
  return errno != ENOSPC && errno != ENOMEM;
}

void EagerWriteBack::WatchBelow(const std::string& folder, size_t budget, bool fresh) {
  std::deque<std::string> queue{folder};
  while (!queue.empty()) {
    const std::string here = queue.front();
    queue.pop_front();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::file_type type = it->symlink_status(ec).type();
      const std::string path = it->path().string();
      if (type == std::filesystem::file_type::regular && fresh) pending_.insert(path);
      if (type != std::filesystem::file_type::directory || budget == 0) continue;
      --budget;
      if (!AddWatch(path)) blind_ = true;
      queue.push_back(path);
    }
  }
}

void EagerWriteBack::ReadEvents() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) return;  // all read (EAGAIN)
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        lost_ = true;
        continue;
      }
      if (event->mask & IN_IGNORED) {
        folders_.erase(event->wd);
        continue;
      }
      const auto folder = folders_.find(event->wd);
      if (folder == folders_.end() || event->len == 0) continue;
      const std::string path = folder->second + "/" + event->name;
      if (!(event->mask & IN_ISDIR)) {
        pending_.insert(path);
      } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        if (!AddWatch(path)) blind_ = true;
        WatchBelow(path, SIZE_MAX, true);
      }
    }
  }
}

void EagerWriteBack::PushPending() {
  if (blind_ || lost_) {
    ::syncfs(tree_fd_);
    pending_.clear();
    lost_ = false;
    return;
  }
  for (const std::string& path : pending_) StartWriteOut(path);
  pending_.clear();
}

void EagerWriteBack::Run() {
  // The folders there before the job, until the budget is spent.
  if (inotify_ >= 0) WatchBelow(root_, kExistingFolders, false);
  // The pause keeps an idle drive from being asked all the time.
  constexpr auto kPause = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    lock.unlock();
    if (inotify_ >= 0) ReadEvents();
    PushPending();
    lock.lock();
    wake_.wait_for(lock, kPause, [this] { return stop_; });
  }
}

}  // namespace velno::create
