// Whole scripts on real images made by genisoimage: a hybrid image repointed
// at the image inside it, and a live-style entry run line by line in USB mode
// with a working tree, compared with a golden tree and drive root.
#include <algorithm>
#include <filesystem>

#include "core/process.h"
#include "creation/own_folder.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using namespace velno;
using velno::test::ReadFile;
using velno::test::ScriptTest;
using velno::test::WriteFile;

namespace {

// Adds to the script fixture the archiver that the Extract lines need, a helper that builds real
// ISO images with genisoimage, and a helper that lists a folder's files with their bytes for
// golden comparison.
class ScriptWholeTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    InstallArchiver();
  }
  // An ISO image of the given files (path -> content).
  void MakeIso(const std::string& iso, const std::vector<std::pair<std::string, std::string>>& files) {
    // Each image gets its own source tree named after its file, e.g. "tree-inner.iso" and
    // "tree-outer.img", so nested images built in one test never share files.
    std::string tree = Pf("tree-" + fs::path(iso).filename().string());
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(tree + "/" + path).parent_path());
      WriteFile(tree + "/" + path, content);
    }
    // -J and -R keep long, lower-case and dotted names such as ".disk/info" as written, which the
    // expected trees rely on.
    ProcessResult r = RunProcess("genisoimage", {"-quiet", "-J", "-R", "-o", iso, tree});
    // ASSERT_TRUE only leaves this helper; the calling test goes on, so a failed build shows up
    // again as later mismatches.
    ASSERT_TRUE(r.Ok()) << r.output;
  }
  // Every file below dir (hidden ones included) with its content, sorted.
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    // Each entry is "relative/path=content", so one vector comparison checks names and bytes
    // together; folders with no files do not appear.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string() + "=" + ReadFile(e.path()));
    // Directory iteration order is unspecified, so the list is sorted before it is compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ScriptWholeTest, IsoHybridRepointsTheItemForLaterLines) {
  MakeIso(Pf("inner.iso"), {{"casper/vmlinuz", "inner kernel"}});
  // The outer image holds two .iso files of different size and a large non-image file; the
  // IsoHybrid line below leaves the item on big.iso.
  MakeIso(Pf("img/outer.img"), {{"big.iso", ReadFile(Pf("inner.iso"))},
                                {"small.iso", "tiny"},
                                {"readme.txt", std::string(1000000, 'r')}});
  item->SetIsoFile("outer.img");
  EXPECT_TRUE(Run("IsoHybrid", "x|*"));
  ASSERT_TRUE(job.CurrentHybridFolder());
  const std::string own = job.CurrentHybridFolder()->Path();  // a folder of the job's own beside the image
  EXPECT_EQ(fs::path(own).parent_path(), fs::path(Pf("img")));
  // reached below the folder held, not again by its path
  EXPECT_EQ(item->GetPathIso(), job.CurrentHybridFolder()->ProcPath() + "/");
  // Working through the held folder leaves no "tempFold" name beside the image, not even a
  // dangling link, hence symlink_status.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Pf("img/tempFold"))));
  EXPECT_EQ(item->GetIsoFile(), "big.iso");
  // This Extract reads the repointed item, so the inner image's kernel lands in the tree.
  EXPECT_TRUE(Run("Extract", "x|casper|"));
  EXPECT_EQ(Read("casper/vmlinuz"), "inner kernel");
  // Upper-case extension: not an image; a single such file leaves the item alone.
  MakeIso(Pf("img/caps.img"), {{"ONLY.ISO", "x"}});
  item->SetPathIso(Pf("img/"));
  item->SetIsoFile("caps.img");
  EXPECT_TRUE(Run("IsoHybrid", "x|*"));
  EXPECT_EQ(item->GetPathIso(), Pf("img/"));
  EXPECT_EQ(item->GetIsoFile(), "caps.img");
  EXPECT_FALSE(fs::exists(own + "/big.iso"));  // the folder's files went before the run
}

TEST_F(ScriptWholeTest, LiveEntryInUsbModeWithAWorkingTree) {
  MakeIso(Pf("img/live.iso"),
          {{"isolinux/isolinux.cfg", "default live\r\ninclude txt.cfg\r\n"},
           {"isolinux/txt.cfg", "label live\r\n  kernel /casper/vmlinuz\r\n  append  file=/cdrom/preseed  "
                                "boot=casper root=LABEL=Live_CD quiet splash ---\r\n"},
           {"boot/grub/grub.cfg", "search --set=root --label Live_CD\nmenuentry \"Live\" {\n"
                                  "  linux /casper/vmlinuz boot=casper root=LABEL=Live_CD quiet\n}\n"},
           {"casper/vmlinuz", "kernel"},
           {"casper/uuid.conf", "UUID=2026-12-14-live \n"},
           {".disk/info", "Live 26.04"}});
  // Extraction goes to the working tree under tmp, and with persistence off the TestoDaSostPer and
  // CreaPersistenza lines change nothing.
  job.DirectExtraction = false;
  job.PersistenceOn = false;
  job.ItemSize = 4096;
  // Lines run in this order and build on each other: the edits use the paths that Extract made,
  // and the rename and move come after the edits.
  const std::vector<std::pair<std::string, std::string>> script = {
      {"Extract", "x|isolinux casper boot|live"},
      {"Extract", "x|.disk|"},
      {"TestoDaSost", "live\\isolinux\\txt.cfg|live\\isolinux\\txt.cfg|/casper/|/live/casper/"},
      {"TestoDaSost", "live\\isolinux\\txt.cfg|live\\isolinux\\txt.cfg|boot=casper|boot=casper live-media-path=/live/casper"},
      {"TestoDaSostPer", "live\\isolinux\\txt.cfg|live\\isolinux\\txt.cfg|quiet|persistent quiet"},
      {"CercaVolume", "live\\isolinux\\*.cfg|root=LABEL=|VELNO"},
      {"SostituisciVolume", "live/boot/grub/grub.cfg|VELNO"},
      {"AggiungiTesto", "live/isolinux/txt.cfg|1|menu label NomeFileISO@crlfmenu default"},
      {"AggiungiTesto", "live/isolinux/id.cfg|1|  append UUIDdaSostituire   quiet"},
      {"CopyIDFromFile", "live/casper/uuid.conf|live/isolinux/id.cfg"},
      {"FileRename", "live/isolinux/isolinux.cfg|live/isolinux/live.cfg"},
      {"DirMove", "live/boot/grub|live/grub"},
      {"FileCopy", "live\\casper\\vmlinuz|live\\boot\\vmlinuz"},
      {"ScriviIni", "live\\live.ini|live|label|VELNO"},
      {"CreaPersistenza", "live/casper-rw|1|1"},
      {"PreparaMiniISO", ""},
      {"NotACommand", "whatever"},
  };
  // Every line, including the unknown name and the empty PreparaMiniISO, returns true and logs
  // nothing.
  for (const auto& [name, text] : script) EXPECT_TRUE(Run(name, text)) << name << "|" << text;
  EXPECT_EQ(ErrorLog(), "");
  // txt.cfg has no "persistent" here because persistence is off; CRLF line ends come out as LF.
  const std::vector<std::string> tree = {
      "live/boot/vmlinuz=kernel",
      "live/casper/uuid.conf=UUID=2026-12-14-live \n",
      "live/casper/vmlinuz=kernel",
      "live/grub/grub.cfg=search --set=root --label VELNO\nmenuentry \"Live\" {\n"
      "  linux /casper/vmlinuz boot=casper root=LABEL=VELNO quiet\n}\n",
      "live/isolinux/id.cfg=append UUID=2026-12-14-live  quiet \n",
      "live/isolinux/live.cfg=default live\ninclude txt.cfg\n",  // every matching file is written anew
      "live/isolinux/txt.cfg=menu label live.iso\nmenu default\nlabel live\n  kernel /live/casper/vmlinuz\n"
      "  append file=/cdrom/preseed boot=casper live-media-path=/live/casper root=LABEL=VELNO quiet splash --- \n",
      "live/live.ini=[live]\nlabel=VELNO\n",
  };
  EXPECT_EQ(Tree(Pf("tmp")), tree);
  // Only the Extract with an empty target folder writes to the drive root.
  EXPECT_EQ(Tree(Pf("usb")), std::vector<std::string>{".disk/info=Live 26.04"});
  // CercaVolume keeps the label it replaced, the image's original "Live_CD".
  EXPECT_EQ(job.ReplacedLabel, "Live_CD");
}

}  // namespace
