// Image copy commands: the item's image, or a file or folder beside it, onto the target.
#include <sys/stat.h>

#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "creation/script_commands.h"
#include "creation/script_text.h"
#include "creation/script_util.h"

namespace velno {

using namespace scripttext;

// The copy reads the image the job already holds open, by its descriptor, rather than opening the
// path again. The destination's parent is made one level deep first, and an image with a
// descriptor below 0 gives the error line.
void ScriptCommands::CopyImage(const create::OpenedImage& image, const std::string& destination) {
  TargetPath dst;
  if (!Resolve("CopyImage", destination, PathUse::Remove, &dst)) return;
  MakeParentOneLevel(root_, dst.rel);
  if (image.Fd() < 0) {
    ErrorLine("rscopyimagefnf", image.Path());
    return;
  }
  CopyFdBeneath(image.Fd(), image.Path(), dst.rel, false, true);
}

void ScriptCommands::CopyFilesDaCartellaISO(const std::string& image_folder, const std::string& source_name,
                                            const std::string& destination, const create::OpenedImage* own_image) {
  // The source is read only below the item's image folder; the item's own
  // image may be a link the user made.
  TargetPath src = ResolveTargetPath(image_folder, source_name, PathUse::Read);
  // An empty image folder is refused even for the own image. A source that fails to resolve is
  // accepted only when own_image is given, since then its descriptor is read and not the path.
  if ((!src.ok && !own_image) || image_folder.empty()) {
    LogRefusedPath(root_, "CopyFilesDaCartellaISO", source_name);
    return;
  }
  TargetPath dst;
  if (!Resolve("CopyFilesDaCartellaISO", destination, PathUse::Write, &dst)) return;
  const std::string source = image_folder + source_name;
  struct stat st;
  // The item's own image is the file the job opened and checked.
  if (own_image) st = own_image->St();
  // For the own image, its stat from opening is used and it counts as found while its descriptor
  // is open. Any other source is stat'ed below the image folder.
  const bool found = own_image ? own_image->Fd() >= 0 : StatBeneath(image_folder, src.rel, &st, true);
  if (!found) {
    ErrorLine("rscopyfilesdacartfnf", source);
    return;
  }
  const std::string name = own_image ? LastPart(source_name) : LastPart(src.rel);
  if (auto text = GuardedMsgOrNone("rscopyfilesprogress", "", {})) job_.Panel(*text, 1);
  // A folder is copied file by file, tails cut as in DirCopy. The final copy below then does
  // nothing for it, as it is neither the own image nor a regular file.
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> files = ListFilesBeneath(image_folder, src.rel);
    const size_t n = files.size();
    for (size_t j = 0; j < n; ++j) {
      std::string tail = src.rel.empty() ? files[j] : files[j].substr(src.rel.size() + 1);
      std::string to = JoinRel(dst.rel, tail);
      MakeDirsBeneath(root_, ParentOf(to));
      if (auto text = GuardedMsgOrNone("rscopyingfile", "%d %d %s", {j, n, LastPart(files[j])}))
        job_.Status(" " + *text);
      CopyBeneath(image_folder, files[j], to, true);
    }
  }
  const std::string& copying = Msg("rscopyingfile");
  if (CheckFormatText(copying, "%d %d %s")) {
    // The status line keeps only the message's bare words, with the %d, %s and "[/]" marks
    // stripped, followed by the source and destination paths.
    std::string bare = ReplaceAll(ReplaceAll(ReplaceAll(copying, "%d", ""), "%s", ""), "[/]", "");
    job_.Status(" " + bare + " " + source + " " + root_ + destination + name);
  }
  MakeDirsBeneath(root_, dst.rel);
  job_.Report("");
  if (auto text = GuardedLineOrNone("rscopyingfile", "%d %d %s", {1, 1, EscapeControls(name)})) {
    WriteLog(" %s", {*text});
    job_.Report(" %s", {*text});
  }
  job_.Report("");
  // The file lands in the destination folder with spaces turned to dashes, so "My Image.iso"
  // becomes "My-Image.iso".
  const std::string to = JoinRel(dst.rel, ReplaceAll(name, " ", "-"));
  if (own_image) CopyFdBeneath(own_image->Fd(), source, to, true, false);
  else if (S_ISREG(st.st_mode)) CopyBeneath(image_folder, src.rel, to, true);
}

}  // namespace velno
