// What the program made in places that other accounts may change, known from
// its own record: never from a name, an owner and a mode, which any account
// can arrange by renaming the program's things where he may write.
//
// The temporary folder's mark, the job folders and the unpack folders are
// recorded when the program makes them, in the program folder's CFG (which
// only the program's user, or the person who started it, can change), with
// what identifies each: its file system (the id statfs gives, else the
// device), its inode, its birth time (statx) and the inode's generation
// number (FS_IOC_GETVERSION) where the file system keeps them. A mark also
// holds a random token that only the record holds besides it: on a file
// system that keeps no stable inode numbers (FAT, exFAT, NTFS and other FUSE
// file systems, network shares) the token alone tells it.
//
// The record, CFG/own-places, mode 0600, one entry a line, written whole and
// atomically; the path, last, runs to the line's end and is shown only:
//
//   kind=velno-job- self=<identity> in=<identity> token=- path=/tmp/velno-job-abcdef
//
//   kind   what it is: "temp-mark", or the prefix of a folder's name
//   self   what was made; in: the folder it was made in
//   token  the mark's token ("-" for a folder)
//
// An identity is dev:ino:fsid:born_sec:born_nsec:generation:flags (flags: 1
// an fsid, 2 a birth time, 4 a generation number, 8 inode numbers kept across
// mounts), as FileIdentity::Text writes it. The record is read and written
// with the program's own identity, whatever the calling thread acts as.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/file_identity.h"

namespace velno {

// What identifies each place: the one identity of a file (core/file_identity.h).
using OwnIdentity = FileIdentity;

struct OwnRecord {
  std::string kind;
  OwnIdentity self, in;
  std::string token;  // "" for none
  std::string path;   // for messages only
};

// The kind of the temporary folder's mark.
inline constexpr const char* kTempMarkKind = "temp-mark";

// The record's entries (none when there is no record or no program folder).
std::vector<OwnRecord> ReadOwnRecords();
// Adds an entry; false (why telling it) when the record cannot be written.
bool AddOwnRecord(const OwnRecord& record, std::string* why = nullptr);
// Drops every entry for which which says true; false when the record cannot
// be written (why telling it).
bool DropOwnRecords(const std::function<bool(const OwnRecord&)>& which, std::string* why = nullptr);

// A new random token (32 hexadecimal digits).
std::string NewOwnToken();

}  // namespace velno
