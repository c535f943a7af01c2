// The program's one road to the 7z archiver of the program folder: extracting
// an archive (whole or single members), listing it, and the folder listing the
// update import uses. Arguments always go to 7z as a list, never through a
// shell. Everything here waits for 7z; callers on a worker thread pass a sink
// that forwards the report line and panel text through their own events.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/log.h"

namespace velno {

// Where ExtractArchive reports: the report tab's line and the status-bar
// panel text. Unset members are skipped.
struct ArchiveSink {
  std::function<void(const LogLine& line)> report;
  std::function<void(const std::string& text, int panel)> panel;
};

// Runs "<program folder>/7z" <command> <archive> -y -ssc- [mask] -o<target>
// in the program folder and waits.
//   command: "x" keeps the members' folder paths, "e" puts every member flat
//            into the target folder.
//   mask:    a member name or wildcard; empty for every member.
//   target:  the output folder; empty means the archive path itself.
// Every "//" of the archive path becomes "/". Logs "Procedure: extract
// archive <archive>", reports " ...Extracting from <archive>" and, for the
// update answer <program folder>/regole.zip, the update panel texts. After 7z
// the folder named after the archive (its path up to the first "." of the
// file name) is opened to all users when it exists (u+rwX,go+rX, links not
// followed). With delete_after the archive is deleted, but only when 7z ended
// with 0 or 1 (warnings): a damaged archive is kept.
// Returns 7z's exit status (-1 when 7z could not be started or was ended by a
// signal). Applying update folders is the update import's business, not this.
int ExtractArchive(const std::string& command, const std::string& archive, const std::string& mask,
                   const std::string& target, bool delete_after = false, const ArchiveSink* sink = nullptr);

// Runs 7z e <archive> -y -ssc- -o<folder> <mask> -r and waits: every member
// matching the mask, in any folder of the archive, lands flat in folder.
// Returns 7z's exit status (-1 when it could not run).
int ExtractFiles(const std::string& archive, const std::string& mask, const std::string& folder);

// True when a line of "7z l <archive>" contains name, ignoring case. A last
// line without a line end is not tested.
bool ListArchive(const std::string& name, const std::string& archive);

// Appends folder + name of every sub-folder of folder (a folder text that
// ends with "/"); "." and "..", plain files and links are skipped. Listing
// order.
void ListSubFolders(const std::string& folder, std::vector<std::string>& list);

// One member of an archive as "7z l -slt" describes it.
struct ArchiveMember {
  std::string path;        // the member's path as stored
  bool folder = false;     // "Folder = +" or a directory attribute
  bool link = false;       // a symbolic or hard link
  bool special = false;    // a device, pipe or socket
  long long size = 0;      // "Size = "; -1 when it is no plain decimal number
};

// What "7z l -slt" says of an archive: its type ("zip", "7z", ...) and its
// members in stored order.
struct ArchiveListing {
  std::string type;
  std::vector<ArchiveMember> members;
};

// Lists the archive with "7z l -slt"; false when 7z failed (then the listing
// is empty).
bool ListArchiveMembers(const std::string& archive, ArchiveListing& listing);

// Parses the output of "7z l -slt": the type from the archive's block, the
// members from the blocks after the "----------" line.
ArchiveListing ParseTechnicalListing(const std::string& output);

}  // namespace velno
