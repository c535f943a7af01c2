// The record of the working tree: every file, link and folder the creation
// job put in the tree it made, and what the job's output (the copy onto the
// drive, the image) is built from. Whatever else stands in the tree is not
// the job's and never reaches the output.
//
// The record grows as the job writes: after each of its steps the job reads
// the folders whose status changed since the last look (an entry made,
// removed or renamed in a folder changes the folder's status), so each file
// is read once however many steps follow. The same look tells when a
// recorded entry went or turned into a link, or when a folder of another
// file system (a mount) appeared in the tree. The job's own moves and
// removals (the install scripts') leave the record through Forget.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velno::create {

class TreeRecord {
 public:
  // What a look found ("" rel and kNone: the tree is as the job left it).
  struct Change {
    enum What { kNone, kGone, kLink, kMount } what = kNone;
    std::string rel;  // relative to the tree
    explicit operator bool() const { return what != kNone; }
  };
  // One recorded entry: 'f' a plain file, 'l' a link, 'd' a folder.
  struct Entry {
    std::string rel;
    char kind;
  };

  // Starts an empty record of the tree at root (a folder the job made, no
  // trailing "/"); the names in skip_at_top (the tree's marks) never join it.
  void Start(const std::string& root, std::vector<std::string> skip_at_top);
  void Stop();
  bool Active() const { return active_; }
  const std::string& Root() const { return root_; }

  // The job's step just wrote: the folders whose status changed are read and
  // their new entries join the record. Returns the first change found.
  Change Update();
  // Every recorded folder read whatever its status (where output is built);
  // nothing joins the record.
  Change Verify();
  // The job moved or removed the entry: it leaves the record with everything
  // below it. root is the folder rel is taken from (with or without its "/");
  // a root other than the tree's is ignored.
  void Forget(const std::string& root, const std::string& rel);

  // The recorded entries, folders before what they hold, names in order.
  std::vector<Entry> Entries() const;

 private:
  struct Node {
    char kind = 'd';  // 'f', 'l' or 'd'
    std::map<std::string, Node> children;
    struct timespec ctime {};
    bool trusted = false;  // ctime tells every change after the last read
  };
  Change Walk(int dirfd, const std::string& rel, Node& node, bool full, const struct timespec& start);
  static void Collect(const Node& node, const std::string& rel, std::vector<Entry>& out);

  bool active_ = false;
  std::string root_;
  std::vector<std::string> skip_;
  dev_t dev_ = 0;
  Node top_;
};

}  // namespace velno::create
