// Which item each partial download file belongs to. A download writes
// <folder>/<name>.temp; the queue records the item that began it in
// CFG/d_partial.xml, so that after a restart (or after a failed attempt whose
// queue entry went) only that item goes on with it. A partial file nobody
// recorded (one left by an older version, or by hand) has no known owner:
// no download goes on with it.
//
// The file, enciphered like the other stores of CFG/ and written whole and
// atomically (before enciphering):
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <partials>
//     <partial ID="s-av-0001" file="image(1).iso" folder="/home/user/ISO"/>
//   </partials>
//
//   ID      the item's ID
//   file    the name written in folder, without ".temp": a plain name
//   folder  the download folder, without a trailing "/"
//
// A record whose partial file is gone when the file is read is dropped; one
// that is damaged or names no plain file is skipped. GUI thread only.
#pragma once

#include <string>
#include <vector>

namespace velno {

class PartialFiles {
 public:
  // path: the record file; "" for <program folder>/CFG/d_partial.xml, taken
  // when it is first needed.
  explicit PartialFiles(std::string path = "");

  // The ID of the item that began <folder>/<name>.temp ("" when unknown).
  std::string Owner(const std::string& folder, const std::string& name);
  // The name the item's download last wrote in folder ("" when none is recorded).
  std::string NameOf(const std::string& id, const std::string& folder);
  // The item's download writes name in folder: its record for that folder,
  // and any record of that name there, give way to this one. The record holds
  // in memory in any case; when the file cannot be written it throws
  // std::exception (after a restart the partial file then has no known owner).
  void Set(const std::string& id, const std::string& folder, const std::string& name);
  // The item's download in folder has ended with its file: its record goes.
  void Drop(const std::string& id, const std::string& folder);

  // True when <folder>/<name>.temp is there (as any kind of file).
  static bool TempPresent(const std::string& folder, const std::string& name);

 private:
  struct Record {
    std::string id, folder, name;
  };
  void Load();
  void Save() const;

  std::string path_;
  bool loaded_ = false;
  std::vector<Record> records_;
};

}  // namespace velno
