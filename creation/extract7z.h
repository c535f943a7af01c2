// Extraction with the program folder's 7z for the creation job: one archiver
// run per member mask, its output read in chunks (waiting up to 100 ms for
// data) into the report and the byte progress, the FAT32 guard against
// Windows image files that the file system cannot hold, and the opening of
// the result to all users (a+rX,u+w; links neither followed nor changed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "creation/image_source.h"
#include "creation/job_context.h"

namespace velno {

// Largest file a FAT32 file system holds.
constexpr uint64_t kFat32MaxFile = 4294967295ull;

// Extracts each mask of masks (blank-separated) from archive into the target
// root (or, in USB mode for a mask beginning with ".", the drive root) followed
// by destination. command must be "x" or "e" and no mask may begin with "-":
// otherwise one error.log line and nothing runs. False only when the FAT32
// guard stopped the extraction. "Path_USB" in the archive path stands for the
// target root. A missing archive is one error.log line (result true). An
// archive that is no regular file or is empty, and a run that ends with a
// fatal status of 7z (2 or more), is a failed extraction of the job's current
// item (CreateJob::ImageFailed: one line naming it in error.log, the daily log
// and the report, counted in ExtractionErrors); no later mask runs.
// The archive is opened once (create::OpenImage, its link rule included: a
// link that its owner could not follow fails the item) and 7z reads that
// open file by its /proc/self/fd name, never the path again.
bool Extract7z(CreateJob& job, const std::string& archive, const std::string& command, const std::string& masks,
               const std::string& destination);
// The same from an archive the caller opened (the item's image, opened once
// for all its rules; an archive opened beneath a folder).
bool Extract7z(CreateJob& job, const create::OpenedImage& archive, const std::string& command,
               const std::string& masks, const std::string& destination);

// Extracts into an absolute folder (the job's folder for hybrid images): no FAT32 guard,
// no Path_USB; every chunk of output reaches the report. Failed extractions
// as for Extract7z.
// destination_folder may name a folder the job holds open ("/proc/self/fd/N"),
// given to 7z with keep_fds; nothing of it is opened to other users.
void Extract7zTree(CreateJob& job, const create::OpenedImage& archive, const std::string& command,
                   const std::string& masks, const std::string& destination_folder,
                   const std::vector<int>& keep_fds = {});

// True when no Windows image file below "sources/" of the image is larger
// than a FAT32 file can be; each offending file is logged and reported.
bool FindLargeWimFiles(CreateJob& job, const create::OpenedImage& image);

// The offending lines of a 7z listing: names (everything after the fifth
// field) below "sources/" or "sources\" (case ignored) whose size (the fourth
// field) is more than kFat32MaxFile.
std::vector<std::string> LargeWimNames(const std::string& listing);

// The byte count of a 7z summary line "Size: N" (only a line that begins with
// "Size:"), or -1 when the line is no such line or N is no whole number.
int64_t ExtractedSizeOfLine(const std::string& line);

// Feeds archiver output into the job's progress: every complete line that
// begins with "Size:" adds its number to ItemExtracted and sends the progress
// events. Partial lines are kept for the next chunk.
class SizeReader {
 public:
  explicit SizeReader(CreateJob& job) : job_(job) {}
  void Feed(const std::string& chunk);
  void Finish();

 private:
  void Line(const std::string& line);
  CreateJob& job_;
  std::string pending_;
};

// One run of the program folder's 7z with args, its output (standard error
// too) read in chunks while it runs, each chunk to on_chunk. The job's Abort
// ends it; nothing runs once the job is aborted. Its exit code (-1: not run).
// keep_fds: open descriptors 7z gets (an archive named by /proc/self/fd/N).
int RunArchiver(CreateJob& job, const std::vector<std::string>& args,
                const std::function<void(const std::string&)>& on_chunk, const std::vector<int>& keep_fds = {});

// Opens to all users (a+rX,u+w) what one archiver run with command ("x" or
// "e") and masks laid below root/rel, without walking the rest of that
// folder: for "e" the folder's own entries; for "x" the entries each mask's
// leading plain parts name (in any letter case) with their trees, and the
// folders on the way. A mask that does not tell (a wildcard first, a
// backslash, a part not found) opens the whole folder.
void OpenLaidToAll(const std::string& root, const std::string& rel, const std::string& command,
                   const std::vector<std::string>& masks);

// Replaces "Path_USB" (case ignored) by the target root, without doubling "/".
std::string ReplacePathUsb(const std::string& path, const std::string& target_root);

}  // namespace velno
