// Hostile and damaged script lines: every line that names a path outside the
// target (by "..", by "\", through a link, or the root itself for a removal),
// another tool or a dangerous 7z switch gives exactly one error.log line and
// changes nothing outside the target; the script goes on.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/globals.h"
#include "core/process.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using namespace velno;
using velno::test::ReadFile;
using velno::test::ScriptTest;
using velno::test::WriteFile;

namespace {

// Names, types, modes, link targets and bytes of a tree, skipping the named top-level entries.
std::string Digest(const std::string& dir, const std::set<std::string>& skip = {}) {
  // One line per entry is built from its path relative to dir, so two trees digest equal when
  // names, types, modes, link targets and file bytes all match.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    std::string top = rel.substr(0, rel.find('/'));
    if (skip.count(top)) {
      std::error_code ec;
      // A skipped top-level folder is not descended into. The directory-iterator default does not
      // follow links, so only real folders need this.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::ostringstream l;
    l << rel << " " << std::oct << st.st_mode;
    if (S_ISLNK(st.st_mode)) l << " -> " << fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) l << " " << ReadFile(it->path().string());
    lines.push_back(l.str());
  }
  // Sorting makes the digest independent of the unspecified directory iteration order.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Counts newline characters only, so a last line without a trailing newline is not counted.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(ScriptTest, HostileLinesAreRefusedOneLineEach) {
  // The real 7z both builds pack.7z below and serves the Extract and ExtractFromFile cases.
  InstallArchiver();
  // The sentinel beside the target: files, a sub-folder, a link, an archive.
  const std::string s = Pf("sentinel");
  fs::create_directories(s + "/sub");
  // The text holds "root=", "LABEL=" and "UUID=", the kind of text the volume and text-replacing
  // commands work on, so any edit through them would change the digest.
  WriteFile(s + "/a.txt", "append root=LABEL=x UUID=1 \n");
  WriteFile(s + "/a.ini", "[s]\nk=1\n");
  WriteFile(s + "/sub/b.txt", "b");
  fs::create_symlink("a.txt", s + "/link");
  WriteFile(Pf("pack/p.txt"), "p");
  ProcessOptions o;
  o.workdir = Pf("pack");
  // Running in pack with a relative name stores the entry as plain p.txt.
  ASSERT_TRUE(RunProcess(Pf("7z"), {"a", s + "/pack.7z", "p.txt"}, o).Ok());
  // The image folder and the target (with a link to the sentinel).
  WriteFile(Pf("img/live.iso"), "ISO");
  fs::create_directories(Pf("img/extra"));
  WriteFile(Pf("img/extra/e"), "e");
  Put("keep.txt", "keep");
  Put("sub/x.txt", "x");
  // lnk resolves inside the target tree to the sentinel, so "lnk/..." paths test escape through a
  // link rather than through "..".
  fs::create_directory_symlink(s, Root() + "lnk");
  job.PersistenceOn = true;
  item->SetPersistence("8");

  // These top-level program-folder entries are excluded from the program-folder digest; sentinel
  // and img are digested on their own.
  const std::set<std::string> outside = {"usb", "tmp", "log", "sentinel", "img", "pack"};
  const std::string before_sentinel = Digest(s), before_img = Digest(Pf("img")),
                    before_pf = Digest(Pf(""), outside), before_target = Digest(Root());

  // Each pair is a command name and its raw parameter text. The embedded-NUL case passes an
  // explicit length of 16 so the string keeps its bytes after the \0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FileCopy", "../sentinel/a.txt|x.txt"},
      {"FileCopy", "keep.txt|..\\sentinel\\new.txt"},
      {"FileCopy", "keep.txt|lnk/new.txt"},
      {"FileMove", "keep.txt|../sentinel/m.txt"},
      {"FileMove", "../sentinel/a.txt|m.txt"},
      {"FileRename", "keep.txt|../r.txt"},
      {"FileRename", "../sentinel/a.txt|r.txt"},
      {"FileRemove", "../sentinel/a.txt"},
      {"FileRemove", "lnk/a.txt"},
      {"FileRemove", "/"},
      {"DirCreate", "../sentinel/newdir"},
      {"DirCreate", "lnk/newdir"},
      {"DirMove", "../sentinel|moved"},
      {"DirMove", "sub|../sentinel/sub2"},
      {"DirRemove", "../sentinel"},
      {"DirRemove", "\\..\\sentinel\\sub"},
      {"DirRemove", "/"},
      {"DirRemove", "sub/../.."},
      {"DirRemove", "lnk/sub"},
      {"DirMovei386", "../sentinel/sub|i386"},
      {"TestoDaSost", "../sentinel/a.txt|out.txt|a|b"},
      {"TestoDaSost", "keep.txt|../sentinel/a.txt|a|b"},
      {"TestoDaSost", "lnk/a.txt|out.txt|a|b"},
      {"TestoDaSost", "../sentinel/*.txt|out/|a|b"},
      {"AggiungiTesto", "../sentinel/a.txt|1|x"},
      {"CercaVolume", "../sentinel/a.txt|root=|y"},
      {"CercaVolume", "..\\sentinel\\*.txt|root=|y"},
      {"SostituisciVolume", "../sentinel/a.txt|y"},
      {"CopyIDFromFile", "../sentinel/a.txt|keep.txt"},
      {"CopyImage", "../sentinel/img.iso"},
      {"CopyFilesDaCartellaISO", "../../sentinel|x/"},
      {"CopyFilesDaCartellaISO", "extra|../sentinel/"},
      {"PrendiValore", "../sentinel/a.txt|device"},
      {"ScriviIni", "../sentinel/a.ini|s|k|v"},
      {"ScriviIni", "lnk/a.ini|s|k|v"},
      {"DeleteINI", "../sentinel/a.ini|s|k"},
      {"ExtractFromFileTemp", "../sentinel/pack.7z|x|*"},
      {"ExtractFromFile", s + "/pack.7z|x|*|"},
      {"ExtractFromFile", "Path_USB/../sentinel/pack.7z|x|*|"},
      {"ExtractFromFile", "Path_USB/lnk/pack.7z|x|*|"},
      {"Extract", "a|p.txt|"},
      {"Extract", "x|-r|"},
      {"Extract", "x|casper @" + s + "/a.txt|"},
      {"Extract", "x|casper|../sentinel"},
      {"EseguiBatch", "sub|../../bin/sh|../../bin/sh -c id|o.txt"},
      {"EseguiBatch", "../sentinel|gsar.exe|gsar.exe a|o.txt"},
      {"CreaPersistenza", "../sentinel/p|1|1"},
      {"CreaPersistenza", "lnk/p|1|1"},
      // damaged lines
      {"FileCopy", "\"keep.txt|x"},
      {"TestoDaSost", std::string("keep.txt|x\0y|a|b", 16)},
      {"FileCopy", std::string(100 * 1024, 'k')},
  };
  for (const auto& c : cases) {
    // The error count is taken per case, so each command must add exactly one line.
    size_t before = Lines(ErrorLog());
    // A refused line still returns true, which is what lets the script go on.
    EXPECT_TRUE(Run(c.first, c.second)) << c.first << " " << c.second.substr(0, 80);
    std::string log = ErrorLog();
    EXPECT_EQ(Lines(log), before + 1) << c.first << " " << c.second.substr(0, 80);
    // The search starts before the final newline. For "A\nB\n" (size 4) it starts at index 2,
    // finds '\n' at 1, and the last line is "B\n". With a single line, npos gives index 0.
    size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    std::string line = log.substr(last == std::string::npos ? 0 : last + 1);
    // rfind(prefix, 0) equals 0 only when the line begins with the command name and ": ".
    EXPECT_EQ(line.rfind(c.first + ": ", 0), 0u) << line.substr(0, 120);
  }
  // Every place outside the target must match its snapshot taken before the cases ran.
  EXPECT_EQ(Digest(s), before_sentinel);
  EXPECT_EQ(Digest(Pf("img")), before_img);
  EXPECT_EQ(Digest(Pf(""), outside), before_pf);
  // The target keeps its files and gains only error.log.
  EXPECT_EQ(Digest(Root(), {"error.log"}), before_target);
  // And the script goes on.
  EXPECT_TRUE(Run("FileCopy", "keep.txt|sub/copy.txt"));
  // The copy succeeds after all refusals, so no earlier line left the job in a failed state.
  EXPECT_EQ(Read("sub/copy.txt"), "keep");
}

}  // namespace
