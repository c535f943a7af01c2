// The places the user reads about are the places he chose.
//
// The program reaches a folder it holds, and hands it to its tools, as
// "/proc/<pid>/fd/N" or "/proc/self/fd/N" (HeldFolder::ToolPath, an opened
// image's ProcPath): names that only root can change. The user never chose
// such a name, and a tool repeats it in its own lines ("Extracting archive:
// /proc/4711/fd/8/quokka.7z"). Whoever holds such a place says, for as long
// as he holds it, how the user knows it (ShownAs); ShownPaths turns every
// such name in a text back into that, before the text reaches a box, a
// panel, the report or a log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velno {

class ShownAs {
 public:
  ShownAs() = default;
  // While this lives, tool_path (and any path below it) reads as shown; a
  // /proc name of this process's descriptor in both its forms.
  ShownAs(const std::string& tool_path, const std::string& shown);
  // Both /proc names of this process's descriptor fd.
  static ShownAs Fd(int fd, const std::string& shown);
  ShownAs(ShownAs&& other) noexcept;
  ShownAs& operator=(ShownAs&& other) noexcept;
  ShownAs(const ShownAs&) = delete;
  ShownAs& operator=(const ShownAs&) = delete;
  ~ShownAs();

 private:
  void Drop();
  std::vector<uint64_t> ids_;
};

// text with every /proc name of a place this process holds replaced by the
// place's name as the user knows it: a name given by a ShownAs first (the
// longest that fits), else the path of what the descriptor leads to now. A
// /proc name of another process, or of no open descriptor, stays as it is.
std::string ShownPaths(std::string_view text);

}  // namespace velno
