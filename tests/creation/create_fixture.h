// Shared set-up of the creation tests: a throw-away program folder holding
// the program folder's 7z and a small tools archive made from the files a
// test stages, plus a few catalogue items.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "boot_harness.h"
#include "core/housekeeping.h"
#include "core/process.h"
#include "core/software.h"
#include "test_support.h"

namespace velno::test {

// QEMU arguments that boot the disk image `disk` under OVMF, the 64-bit
// firmware or the 32-bit one, with a fresh copy of the firmware's variables
// at `vars`. The 32-bit firmware is the Secure Boot build, which needs SMM;
// its variables hold no keys, so nothing is enforced.
inline std::vector<std::string> OvmfArgs(bool ia32, const std::string& disk, const std::string& vars) {
  const std::string firmware = ia32 ? "/usr/share/OVMF/OVMF32_" : "/usr/share/OVMF/OVMF_";
  std::filesystem::copy_file(firmware + "VARS_4M.fd", vars, std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> args{"-machine", ia32 ? "q35,smm=on" : "q35", "-m", "512", "-net", "none"};
  if (ia32) args.insert(args.end(), {"-global", "driver=cfi.pflash01,property=secure,value=on"});
  args.insert(args.end(), {"-drive", "if=pflash,format=raw,readonly=on,file=" + firmware +
                                         (ia32 ? "CODE_4M.secboot.fd" : "CODE_4M.fd"),
                           "-drive", "if=pflash,format=raw,file=" + vars, "-drive", "format=raw,file=" + disk});
  return args;
}

// The program's own tools archive, built from the repository's script and
// kept in the test's working folder between runs while the script and the
// data files are unchanged (ctest runs every test in a process of its own).
inline const std::string& RealToolsArchive() {
  namespace fs = std::filesystem;
  static std::string archive = [] {
    const fs::path repo = VELNO_SOURCE_DIR;
    std::string key;
    auto add = [&key](const fs::path& p) {
      std::error_code ec;
      key += p.filename().string() + ":" + std::to_string(fs::file_size(p, ec)) + ":" +
             std::to_string(fs::last_write_time(p, ec).time_since_epoch().count()) + "\n";
    };
    add(repo / "cmake/make_tools_archive.sh");
    std::vector<fs::path> data;
    for (const auto& e : fs::directory_iterator(repo / "data/tools")) data.push_back(e.path());
    std::sort(data.begin(), data.end());
    for (const auto& p : data) add(p);
    const fs::path cache = fs::absolute("creation_tools_cache");
    fs::create_directories(cache);
    const std::string out = (cache / "VELNO_1").string();
    if (fs::exists(out) && ReadFile(out + ".key") == key) return out;
    const std::string part = out + ".part-" + std::to_string(::getpid());
    ProcessResult r = RunProcess("bash", {(repo / "cmake/make_tools_archive.sh").string(), "/usr/lib/p7zip/7z", part,
                                          (repo / "data/tools").string()});
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    WriteFile(part + ".key", key);
    fs::rename(part, out);
    fs::rename(part + ".key", out + ".key");
    return out;
  }();
  return archive;
}

// Every entry below a folder with its content (links as their targets), one
// sorted line each: two equal digests mean an untouched tree.
// Every entry below a folder as one sorted line each: its path, and for a
// file a hash of its content (links as their targets). Compared with
// TreeChange, whose text names the first entries that differ.
inline std::vector<std::string> TreeLines(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    std::string line = e.path().string();
    if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) line += " = " + std::to_string(std::hash<std::string>{}(ReadFile(e.path().string())));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// "" when the two listings are equal, else the first few lines found in only
// one of them: told at once however large the listings are.
inline std::string TreeChange(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::string out;
  int told = 0;
  size_t i = 0, j = 0;
  while ((i < before.size() || j < after.size()) && told < 5) {
    if (j == after.size() || (i < before.size() && before[i] < after[j])) {
      out += "gone: " + before[i++] + "\n";
      ++told;
    } else if (i == before.size() || after[j] < before[i]) {
      out += "new: " + after[j++] + "\n";
      ++told;
    } else {
      ++i;
      ++j;
    }
  }
  return out;
}

inline std::string TreeDigest(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    std::string line = e.path().string();
    if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) line += " = " + ReadFile(e.path().string());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Whether the file, or any file below the folder (links not followed),
// holds mark.
inline bool Holds(const std::string& path, const std::string& mark) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto holds = [&mark](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return data.find(mark) != std::string::npos;
  };
  if (fs::is_regular_file(fs::symlink_status(path, ec))) return holds(path);
  if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && holds(it->path())) return true;
  return false;
}

// Exchanges two names as fast as it can until it is destroyed.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b)
      : thread_([this, a, b] {
          while (!stop_)
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  long Swaps() const { return swaps_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

class CreationTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    namespace fs = std::filesystem;
    for (const char* f : {"7z", "7z.so"}) fs::copy_file(std::string("/usr/lib/p7zip/") + f, Pf(f));
    fs::create_directories(Pf("CFG"));
  }

  // Builds VELNO_1 from members: archive path -> content, or "@/abs/path" to copy a file.
  void MakeToolsArchive(const std::map<std::string, std::string>& members) {
    namespace fs = std::filesystem;
    const std::string stage = Pf("stage");
    fs::remove_all(stage);
    fs::create_directories(stage);
    for (const auto& [path, content] : members) {
      fs::create_directories(fs::path(stage + "/" + path).parent_path());
      if (!content.empty() && content[0] == '@') {
        fs::copy_file(content.substr(1), stage + "/" + path);
        fs::permissions(stage + "/" + path, fs::perms::owner_all, fs::perm_options::add);
      } else {
        WriteFile(stage + "/" + path, content);
      }
    }
    fs::remove(Pf("VELNO_1"));
    ProcessOptions o;
    o.workdir = stage;
    ProcessResult r = RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("VELNO_1.7z"), "."}, o);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    fs::rename(Pf("VELNO_1.7z"), Pf("VELNO_1"));
    fs::remove_all(stage);
  }

  // members with stand-ins for the files of a tools archive without which a
  // job does not start its work (the tools of the last step, the files the
  // menus name, the boot record's code, an image's boot image): for jobs that
  // boot nothing.
  static std::map<std::string, std::string> WithNeededBootFiles(std::map<std::string, std::string> members) {
    for (const char* f : {"syslinux_linux", "genisoimage", "ISO/isolinux/vesamenu.c32", "ISO/isolinux/libcom32.c32",
                          "ISO/isolinux/libutil.c32", "ISO/isolinux/chain.c32", "ISO/isolinux/reboot.c32",
                          "ISO/isolinux/memdisk", "syslinux/mbr.bin", "ISO/isolinux/ldlinux.c32",
                          "ISO/isolinux/VELNO/isolinux.bin"})
      members.emplace(f, std::string("stand-in ") + f);
    return members;
  }

  // Adds the file `name` of `folder` to the program folder's VELNO_1.
  void AddToToolsArchive(const std::string& folder, const std::string& name) {
    namespace fs = std::filesystem;
    fs::rename(Pf("VELNO_1"), Pf("tools.7z"));
    ProcessOptions o;
    o.workdir = folder;
    ProcessResult r = RunProcess(Pf("7z"), {"a", "-bd", "-y", Pf("tools.7z"), name}, o);
    fs::rename(Pf("tools.7z"), Pf("VELNO_1"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // A USB drive without a USB drive, for jobs on the program folder's
  // VELNO_1: `drive` is the folder the job writes into as into the mounted
  // partition; `disk` a 64 MiB disk image with one FAT32 partition labelled
  // VELNO at kDiskPartitionOffset (not active, no boot code in the MBR). The
  // archive's syslinux_linux becomes a wrapper that copies the folder into the
  // partition with mtools (this kernel has no vfat driver), runs the real
  // syslinux there and copies ldlinux.sys back, so the image is the drive as
  // the program wrote it. Pf("mtoolsrc") names the partition "u:".
  void MakeStandInDrive(const std::string& drive, const std::string& disk) {
    namespace fs = std::filesystem;
    fs::create_directories(drive);
    ASSERT_EQ(RunProcess("truncate", {"-s", "64M", disk}).exit_code, 0);
    ProcessOptions fd;
    fd.input = "o\nn\np\n1\n\n\nt\nc\nw\n";
    ASSERT_EQ(RunProcess("fdisk", {disk}, fd).exit_code, 0);
    ASSERT_EQ(RunProcess("mkfs.vfat", {"-F", "32", "-n", "VELNO", "--offset", std::to_string(kDiskPartitionOffset / 512),
                                       disk, std::to_string((64 * 1024 * 1024 - kDiskPartitionOffset) / 1024)})
                  .exit_code,
              0);
    const std::string offset = std::to_string(kDiskPartitionOffset);
    WriteFile(Pf("mtoolsrc"), "drive u: file=\"" + disk + "\" offset=" + offset + "\n");
    WriteScript(Pf("wrapper/syslinux_linux"),
                "export MTOOLS_SKIP_CHECK=1 MTOOLSRC=\"" + Pf("mtoolsrc") + "\"\n"
                "cd \"" + drive + "\" && mcopy -s -o -Q * .disk u:/ || exit 1\n"
                "syslinux --offset " + offset + " --directory /VELNO --install \"" + disk + "\" || exit 1\n"
                "mcopy -o u:/VELNO/ldlinux.sys \"" + drive + "/VELNO/ldlinux.sys\"\n");
    AddToToolsArchive(Pf("wrapper"), "syslinux_linux");
  }

  // A stored (uncompressed) 7z archive of stage's member, by the program
  // folder's 7z.
  void Pack(const std::string& stage, const std::string& member, const std::string& archive) {
    ProcessOptions o;
    o.workdir = stage;
    ASSERT_EQ(RunProcess(Pf("7z"), {"a", "-t7z", "-mx=0", "-bd", "-y", archive, member}, o).exit_code, 0);
  }
  // An item whose image is the hybrid image `images`/hybrid.img, holding
  // inner.iso, which holds good.txt (`mark`); its derived entry, added to
  // `derived` when the image is made, extracts it into "road".
  SoftwarePtr HybridItem(const std::string& images, const std::string& mark, SoftwareList& derived) {
    if (!Exists(images + "/hybrid.img")) {
      WriteFile(Pf("stage/good.txt"), mark + "\n");
      Pack(Pf("stage"), "good.txt", Pf("outer/inner.iso"));
      Pack(Pf("outer"), "inner.iso", images + "/hybrid.img");
      auto entry = Item("Hybrid_DER", "Hybrid_DER", "ListaSoftDER.xml");
      AddRule(*entry, "Extract", "x|*|road");
      derived.push_back(entry);
    }
    auto item = Item("s-lnx-hybrid", "Hybrid", "ZAM_LNX.xml");
    item->SetDerived(true);
    item->SetDerivata("Hybrid_DER");
    item->SetPathIso(images + "/");
    item->SetIsoFile("hybrid.img");
    AddRule(*item, "IsoHybrid", "x|*");
    return item;
  }
  // A Linux item whose image is a 7z archive holding memtest/memtest.
  SoftwarePtr MemtestItem() {
    namespace fs = std::filesystem;
    const std::string stage = Pf("img");
    fs::create_directories(stage + "/memtest");
    fs::copy_file("/boot/memtest86+x64.bin", stage + "/memtest/memtest", fs::copy_options::overwrite_existing);
    ProcessOptions o;
    o.workdir = stage;
    RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("memtest.7z"), "memtest"}, o);
    fs::remove_all(stage);
    auto item = Item("s-lnx-mt", "Memtest", "ZAM_LNX.xml");
    item->SetPathIso(Pf(""));
    item->SetIsoFile("memtest.7z");
    AddRule(*item, "Extract", "x|memtest");
    AddRule(*item, "PathMenuISO", "LINUX /memtest/memtest");
    return item;
  }
  static SoftwarePtr Item(const std::string& id, const std::string& name, const std::string& file) {
    auto s = std::make_shared<Software>();
    s->SetID(id);
    s->SetName(name);
    s->SetCatalogueFile(file);
    return s;
  }
  static void AddRule(Software& s, const std::string& name, const std::string& value) {
    s.GetRegole()->push_back(std::make_shared<Rule>(name, value));
  }
};

// Every entry below folder with its owner, mode and content (links as their
// text), so that any change to root's files shows: equal snapshots mean
// untouched files.
inline std::map<std::string, std::string> Snapshot(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
                    std::to_string(st.st_mode & 07777) + ":";
    if (e.is_symlink()) v += "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) v += ReadFile(e.path().string());
    out[e.path().string()] = v;
  }
  return out;
}

// What differs between two snapshots, one name a line.
inline std::string Changes(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [path, v] : before) {
    auto it = after.find(path);
    if (it == after.end()) out += "gone: " + path + "\n";
    else if (it->second != v) out += "changed: " + path + "\n";
  }
  for (const auto& [path, v] : after)
    if (!before.count(path)) out += "new: " + path + "\n";
  return out;
}

// Jobs run by root among places of another account, nobody, who lays the
// links and makes the swaps: the program folder holds the real tools
// archive. A derived SetUp returns at once when IsSkipped() (no root, or no
// user nobody).
class OtherAccountTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and the user nobody";
    nobody_ = *::getpwnam("nobody");
    std::filesystem::permissions(Pf(""), std::filesystem::perms(0755));
    std::filesystem::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  }

  // Gives path (a link itself, not what it names) to nobody.
  void Chown(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), nobody_.pw_uid, nobody_.pw_gid), 0) << path; }
  // nobody's folder user in `places` (root's, opened to him), holding his
  // Temp, chosen as the temporary folder.
  void ChooseNobodysTempFolder(const std::filesystem::path& places) {
    std::filesystem::permissions(places, std::filesystem::perms(0755));
    std::filesystem::create_directories(places / "user/Temp");
    Chown(places / "user");
    Chown(places / "user/Temp");
    ASSERT_TRUE(AdoptTempFolder(places / "user/Temp"));
  }
  // A link of nobody's at `at` to target.
  void NobodysLink(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    Chown(at);
  }

  passwd nobody_{};
};

}  // namespace velno::test
