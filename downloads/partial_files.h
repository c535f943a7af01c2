// Which item each partial download file belongs to. A download writes
// <folder>/<name>.temp; the queue records the item that began it in
// CFG/d_partial.xml, with what identifies the very file the download made
// (its file system, inode, birth time and generation number), so that after
// a restart (or after a failed attempt whose queue entry went) only that
// item goes on with it, and only with that file: another file put at the
// name (another item's partial file or image renamed there) is not it. A
// partial file no record names (one left by an older version, or a record
// lost), or one whose record tells nothing apart (its file system keeps
// neither a birth time nor a generation number), has no known owner: the
// download decides by its folder whether to go on with it.
// The record also keeps what the server said of the file when the download
// began it (its whole length, its ETag and Last-Modified), so that a resumed
// download goes on only with the same file at the server.
//
// The file, enciphered like the other stores of CFG/ and written whole and
// atomically (before enciphering):
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <partials>
//     <partial ID="s-av-0001" file="image(1).iso" folder="/home/user/ISO"
//              dev="2049" ino="1311" born="1797500000.123456789" gen="3141592653"
//              fsid="1234567890123" total="800000" etag="&quot;5f-a1&quot;"
//              modified="Tue, 15 Dec 2026 10:00:00 GMT"/>
//   </partials>
//
//   ID      the item's ID
//   file    the name written in folder, without ".temp": a plain name
//   folder  the download folder, without a trailing "/"
//   dev, ino, born   the partial file's device, inode and birth time
//           (seconds.nanoseconds, "0.0" where the file system keeps none);
//           missing while the download has not made its file yet
//   gen     the inode's generation number, where the file system gives one
//           (ext2/3/4 do, tmpfs does not); missing where it gives none, and
//           in records written before it was kept
//   inodes  "moving" where the file system gives its files new numbers when
//           it is mounted again (FAT, NTFS, FUSE); missing elsewhere
//   fsid    the file system's id (statfs), which stays when the disk is
//           mounted again on another device; missing where it gives none
//           (0), and in records written before it was kept
//   total, etag, modified   what the server's answer that began the file
//           said of it: its whole length, its ETag and Last-Modified (each
//           missing where the answer gave none, or a validator held a byte
//           that is no printable ASCII), all missing until that answer came
//
// A record whose partial file is gone when the file is read is dropped; one
// that is damaged or names no plain file is skipped. GUI thread only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/file_identity.h"

namespace velno {

// What identifies the partial file: the one identity of a file
// (core/file_identity.h), read in one place with the program's own records.
using PartialIdentity = FileIdentity;

// What the server said of a file when a download began it. known is false
// until an answer that began the file came (and in records written before it
// was kept): a resumed download then has nothing to hold the server to but
// the bytes themselves.
struct PartialSource {
  bool known = false;
  int64_t total = -1;     // the whole length (-1: none given)
  std::string etag;       // ETag ("" none)
  std::string modified;   // Last-Modified ("" none)
  bool operator==(const PartialSource&) const = default;
};
// Readable in test failures (gtest uses it).
std::ostream& operator<<(std::ostream& out, const PartialSource& source);
// A validator kept in the record and sent back to the server: printable
// ASCII of at most 512 bytes; anything else is not kept ("").
std::string KeptValidator(const std::string& value);

class PartialFiles {
 public:
  // path: the record file; "" for <program folder>/CFG/d_partial.xml, taken
  // when it is first needed.
  explicit PartialFiles(std::string path = "");

  // The ID of the item that began <folder>/<name>.temp ("" when unknown).
  std::string Owner(const std::string& folder, const std::string& name);
  // The name the item's download last wrote in folder ("" when none is recorded).
  std::string NameOf(const std::string& id, const std::string& folder);
  // The item's download writes name in folder, a file of the identity given
  // (unknown until the download made or went on with it): its record for
  // that folder, and any record of that name there, give way to this one.
  // What the server said of the file stays while the identity is that of
  // the same file (Matches), and goes when it is another one.
  // The record holds in memory in any case; when the file cannot be written
  // it throws std::exception (after a restart the partial file then has no
  // known owner).
  void Set(const std::string& id, const std::string& folder, const std::string& name, const PartialIdentity& file);
  // The identity recorded for the item's <folder>/<name>.temp (unknown when
  // none is recorded, or the record is of another name).
  PartialIdentity IdentityOf(const std::string& id, const std::string& folder, const std::string& name);
  // What the server said of the item's <folder>/<name>.temp when its
  // download began it (unknown when none is recorded).
  PartialSource SourceOf(const std::string& id, const std::string& folder, const std::string& name);
  // Records it in the item's record of that name (none: nothing is kept);
  // throws std::exception when the file cannot be written, as Set does.
  void SetSource(const std::string& id, const std::string& folder, const std::string& name,
                 const PartialSource& source);
  // Drops the item's record in folder when its partial file is no longer
  // there as the file recorded: a record never outlives its file.
  void DropIfGone(const std::string& id, const std::string& folder);
  // The item's download in folder has ended with its file: its record goes.
  void Drop(const std::string& id, const std::string& folder);

  // True when <folder>/<name>.temp is there (as any kind of file).
  static bool TempPresent(const std::string& folder, const std::string& name);

 private:
  struct Record {
    std::string id, folder, name;
    PartialIdentity file;
    PartialSource source;
  };
  void Load();
  void Save() const;

  std::string path_;
  bool loaded_ = false;
  std::vector<Record> records_;
};

}  // namespace velno
