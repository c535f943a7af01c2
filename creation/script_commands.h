// The install-script commands: one object per script line, working on the
// creation job's fields. Every path the script names goes through the target
// path rule (core/target_path.h): relative to the target root, never above it
// nor through a link out of it; a refused path is one error.log line and the
// line ends. Missing files are reported by one error.log line in the target
// root; errors of the file system are thrown (std::system_error) to the caller.
#pragma once

#include <string>
#include <vector>

#include "core/software.h"
#include "core/target_path.h"
#include "creation/image_source.h"
#include "creation/job_context.h"

namespace velno {

// Values that may stand in a batch tool's command line: [A-Za-z0-9{}._-]+.
bool BatchValueAllowed(const std::string& value);

class ScriptCommands {
 public:
  explicit ScriptCommands(CreateJob& job);

  // The target root of the job (ends with "/"), formed afresh for each line.
  const std::string& Root() const { return root_; }

  // Text replacement and insertion.
  void TestoDaSost(const std::string& source, const std::string& destination, const std::string& old_text,
                   const std::string& new_text);
  void TestoDaSostWild(const std::string& pattern, const std::string& destination, const std::string& old_text,
                       const std::string& new_text);
  void AggiungiTesto(const std::string& file, int32_t line_number, const std::string& text);

  // Files and folders.
  void FileCopy(const std::string& source, const std::string& destination);
  void FileMove(const std::string& source, const std::string& destination);
  void FileRename(const std::string& old_path, const std::string& new_path);
  void FileRemove(const std::string& file);
  void DirCreate(const std::string& path);
  void DirMove(const std::string& source, const std::string& destination);
  bool DirCopy(const std::string& source, const std::string& destination);
  void DirRemove(const std::string& folder);
  void DirMovei386(const std::string& folder, const std::string& new_name);

  // Volume labels and identifiers.
  void CercaVolume(const std::string& file, const std::string& prefix, const std::string& value);
  void CercaVolumeWild(const std::string& pattern, const std::string& prefix, const std::string& value);
  void SostituisciVolume(const std::string& file, const std::string& new_text);
  void CopyIDFromFile(const std::string& origin, const std::string& destination);

  // Image copies: image is the item's image as the job opened it, image_folder
  // its folder (ends with "/"); the image is read from the open file only.
  void CopyImage(const create::OpenedImage& image, const std::string& destination);
  // own_image (when given): source_name is the item's image file itself, so
  // opened.
  void CopyFilesDaCartellaISO(const std::string& image_folder, const std::string& source_name,
                              const std::string& destination, const create::OpenedImage* own_image = nullptr);

  // Batch tools, values and settings files.
  void EseguiBatch(const std::string& folder, const std::string& tool, const std::string& command_line,
                   const std::string& output_file);
  void ReadBatchIdentifier(const std::string& folder_rel);
  void PrendiValore(const std::string& file, const std::string& kind);
  void ScriviIni(const std::string& file, const std::string& section, const std::string& key,
                 const std::string& value);
  void DeleteINI(const std::string& file, const std::string& section, const std::string& key);

  // Persistence file and hybrid images.
  void CreaPersistenza(const std::string& file, const std::string& size_mb, const std::string& create_flag,
                       const std::string& format_flag, bool overwrite);
  void IsoHybrid(Software& item, const std::string& command, const std::string& masks);

  // Path rule with its log line: false (and one error.log line) when refused.
  bool Resolve(const std::string& command, const std::string& param, PathUse use, TargetPath* out);
  // One error.log line from a message of the table, only when its text passes the guard.
  void ErrorLine(const std::string& message, const std::string& arg);

 private:
  bool IsRegular(const std::string& rel);
  bool IsFolder(const std::string& rel);
  bool Exists(const std::string& rel);
  void CopyBeneath(const std::string& src_root, const std::string& src_rel, const std::string& dst_rel,
                   bool progress, bool keep_time = false);
  // The same from an open source (named source in messages), which the caller keeps.
  void CopyFdBeneath(int in, const std::string& source, const std::string& dst_rel, bool progress, bool keep_time);
  void WaitNotInUse(const std::string& path, int step_ms);

  CreateJob& job_;
  std::string root_;
};

}  // namespace velno
