// The emptying of the temporary folder, in a folder of another account's
// (nobody's), who swaps it after the first look at it: the folder is walked
// once by the link rule for a folder written into and emptied through what
// the walk held, so his link to a marked folder of root's is refused and
// nothing of root's goes, and a folder he puts at the name is left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/housekeeping.h"
#include "create_fixture.h"
#include "creation/create_job.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

class TempEmptyingTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(ChooseNobodysTempFolder(places_.path()));
    fs::create_directories(Pf("out"));
  }
  TempDir places_;  // nobody's folder and root's, outside the program folder
  QueuedEventLoop loop_;
  SoftwareList derived_;
};

// At the step that empties the folder, nobody has swapped it for his link
// to a marked folder of root's that he may read but not write (the
// program's own Temp, 0755 with 0644 files) or may not enter (0700 with 0600
// files): the job stops with the reason, and root's file and folder stay.
TEST_F(TempEmptyingTest, TheFirstEmptyingThroughAnotherAccountsLinkIsRefused) {
  if (IsSkipped()) return;
  const std::string temp = places_ / "user/Temp";
  const struct {
    std::string folder;
    fs::perms folder_mode, file_mode;
  } cases[] = {{Pf("Temp"), fs::perms(0755), fs::perms(0644)},
               {places_ / "rootonly", fs::perms(0700), fs::perms(0600)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::create_directories(c.folder);
    ASSERT_TRUE(AdoptTempFolder(c.folder));
    WriteFile(c.folder + "/secret.txt", "root's");
    WriteFile(c.folder + "/keep/inner.txt", "root's too");
    for (const char* f : {"/secret.txt", "/keep/inner.txt"}) fs::permissions(c.folder + f, c.file_mode);
    fs::permissions(c.folder + "/keep", c.folder_mode);
    fs::permissions(c.folder, c.folder_mode);
    const auto before = Snapshot(c.folder);

    CreationJob job;
    job.Mode = "ISO";
    job.TempFolder = temp;
    job.ISOFileName = Pf("out/out.iso");
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    std::string report;
    job.OnReport.Bind([&report](const LogLine& t) { report += t.text() + "\n"; });
    bool swapped = false;
    job.AtStep = [&](const std::string& point) {
      if (point != "extraction" || swapped) return;
      fs::remove(temp + ".real");
      fs::rename(temp, temp + ".real");
      NobodysLink(c.folder, temp);
      swapped = true;
    };
    job.Execute();
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(job.Built);
    EXPECT_NE(job.Failure().find("may not be emptied: it is a link to "), std::string::npos) << job.Failure();
    EXPECT_NE(job.Failure().find("may not write into"), std::string::npos) << job.Failure();
    EXPECT_EQ(Changes(before, Snapshot(c.folder)), "");
    EXPECT_FALSE(Exists(Pf("out/out.iso")));
    // The folder back in its place for the next case.
    fs::remove(temp);
    fs::rename(temp + ".real", temp);
  }
}

// Between the hold and the emptying, nobody renames his temporary folder
// away and puts at its name another marked folder with files: what is
// emptied is the folder held, never the one now at its path.
TEST_F(TempEmptyingTest, TheFolderHeldIsEmptiedNotTheOneNowAtItsPath) {
  if (IsSkipped()) return;
  const std::string temp = places_ / "user/Temp", away = places_ / "user/Temp.away";
  WriteFile(temp + "/old.txt", "the job's leftovers");
  WriteFile(temp + "/old/inner.txt", "the job's leftovers");
  std::string why;
  const HeldFolder held = HoldTempFolder(temp, &why);
  ASSERT_TRUE(held) << why;

  fs::rename(temp, away);
  fs::create_directories(temp);
  Chown(temp);
  ASSERT_TRUE(AdoptTempFolder(temp));
  WriteFile(temp + "/new.txt", "the folder now at the path");
  WriteFile(temp + "/new/inner.txt", "the folder now at the path");

  EXPECT_TRUE(EmptyHeldTempFolder(held, &why)) << why;
  EXPECT_FALSE(Exists(away + "/old.txt"));
  EXPECT_FALSE(Exists(away + "/old"));
  EXPECT_EQ(ReadFile(temp + "/new.txt"), "the folder now at the path");
  EXPECT_EQ(ReadFile(temp + "/new/inner.txt"), "the folder now at the path");
}

}  // namespace
}  // namespace velno::test
