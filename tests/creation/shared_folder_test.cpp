// Every place where root writes, replaces or removes for the user, reached
// through another account's link to a folder of root's. Where the link's
// owner could not do there what the writer does, the walk refuses the link:
// a shared folder (root:root 1777, like /tmp), where nobody could replace or
// remove only his own entries; one he may read but not write (0755); one
// whose access control list closes it to him although its mode bits are
// open (0777, u:nobody:r-x); and a link of an account the system does not
// know. Where he could write into the folder (root's 0777 one), the work
// there runs with his rights, so root's sub-folders inside stay closed to
// it and what is made there is his. Root's entries are never replaced,
// removed or read into an output, whatever name the account laid there (his
// own temporary-folder mark included), and the user is told why.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/housekeeping.h"
#include "core/job_folder.h"
#include "core/process.h"
#include "create_fixture.h"
#include "creation/create_job.h"
#include "creation/selftests.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUserMark = "the-users-personal-bytes-4b90";
constexpr const char* kRootsMark = "roots-own-bytes-5e21";
constexpr uid_t kUnknownUid = 54321;  // an account the system does not know
class SharedFolderTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    fs::permissions(places_.path(), fs::perms(0755));
    // nobody's folder, where his links lie, and his personal files.
    user_ = places_ / "user";
    WriteFile(user_ + "/docs/plain2.txt", std::string(kUserMark) + " plain2\n");
    WriteFile(user_ + "/docs/album/photo.txt", std::string(kUserMark) + " photo\n");
    for (const auto& e : fs::recursive_directory_iterator(user_)) Chown(e.path().string());
    Chown(user_);
    fs::create_directories(Pf("out"));
    ASSERT_TRUE(MakeTempFolder(Pf("Temp")));
  }

  // Root's folder of the case with root's entries under every name a writer
  // uses, and nobody's own file named as the temporary folder's mark.
  std::string LayRootsFolder(const std::string& name, mode_t mode, gid_t group = 0) {
    const std::string r = places_ / name;
    fs::remove_all(r);
    for (const char* f : {"/out.iso", "/plain2.txt", "/album/photo.txt", "/secret.txt", "/x.temp", "/x.iso.old",
                          "/keep/inner.txt", "/velno-job-rootAA/file", "/velno-unpack-rootAA/file"}) {
      WriteFile(r + f, kRootsMark);
      fs::permissions(r + f, fs::perms(0600));
    }
    fs::permissions(r + "/secret.txt", fs::perms(0644));
    for (const char* d : {"/album", "/keep", "/velno-job-rootAA", "/velno-unpack-rootAA"})
      fs::permissions(r + d, fs::perms(0700));
    WriteFile(r + "/" + kTempMarkerName, "");
    Chown(r + "/" + kTempMarkerName);
    EXPECT_EQ(::chown(r.c_str(), 0, group), 0);
    EXPECT_EQ(::chmod(r.c_str(), mode), 0);
    return r;
  }

  // Root's folder that every account may write into (0777, no sticky bit),
  // chosen as the temporary folder through nobody's link at while it was
  // empty (so it carries the program's mark, made with nobody's rights), and
  // then holding root's sub-folders, which are not open to him: album (0755)
  // with photo.txt (0644), private (0700) with p.txt, and the names of a job
  // folder and an unpack folder (0700, with a file). In such a folder an
  // account may remove any file, but none of these.
  std::string LayRootsOpenTree(const std::string& name, const std::string& at) {
    const std::string r = places_ / name;
    fs::remove_all(r);
    fs::remove(at);
    fs::create_directories(r);
    EXPECT_EQ(::chmod(r.c_str(), 0777), 0);
    NobodysLink(r, at);
    std::string why;
    EXPECT_TRUE(AdoptTempFolder(at, &why)) << why;
    for (const char* f : {"/album/photo.txt", "/private/p.txt", "/velno-job-rootAA/file", "/velno-unpack-rootAA/file"}) {
      WriteFile(r + f, kRootsMark);
      fs::permissions(r + f, fs::perms(0644));
    }
    fs::permissions(r + "/album", fs::perms(0755));
    for (const char* d : {"/private", "/velno-job-rootAA", "/velno-unpack-rootAA"})
      fs::permissions(r + d, fs::perms(0700));
    return r;
  }

  // A Create ISO job writing into out; its failure and report in what it tells.
  bool RunJob(const std::string& temp, const std::string& iso, std::string* told) {
    CreationJob job;
    job.Mode = "ISO";
    job.TempFolder = temp;
    job.ISOFileName = iso;
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnReport.Bind([told](const LogLine& t) { *told += t.text() + "\n"; });
    job.Execute();
    *told += job.Failure();
    return job.Built;
  }

  // A Create ISO job into out/ with one personal file or folder copied to
  // a destination; what it tells.
  std::string RunJobWithExtra(const std::string& extra_ini) {
    WriteFile(Pf("CFG/extra.ini"), extra_ini);
    std::string told;
    if (!RunJob(Pf("Temp"), Pf("out/out.iso"), &told)) told += "\n(the job failed)";
    fs::remove(Pf("CFG/extra.ini"));
    return told;
  }

  // Whether any file that an output of the writers may hold carries root's
  // bytes: the image folder, nobody's folder, the temporary folder, and
  // whatever lies in root's folder that root did not have there before.
  std::string RootsBytesOutside(const std::map<std::string, std::string>& before, const std::string& r) {
    std::string out;
    for (const std::string& place : {Pf("out"), user_, Pf("Temp")})
      if (Holds(place, kRootsMark)) out += "root's bytes below " + place + "\n";
    for (const auto& [path, v] : Snapshot(r))
      if (!before.count(path) && Holds(path, kRootsMark)) out += "root's bytes in the new " + path + "\n";
    return out;
  }

  // Every writer and remover root runs for the user, given the folder at as
  // the user named it; each returns what the user (or the log) is told.
  struct Writer {
    const char* what;
    std::function<std::string(const std::string& at)> run;
    const char* below = "";  // where below at it works, which a refusal names
    bool tells = true;       // whether it tells the user why it did nothing
  };
  std::vector<Writer> Writers() {
    return {
        {"the output folder",
         [&](const std::string& at) {
           std::string told;
           if (!RunJob(Pf("Temp"), at + "/out.iso", &told)) told += "\n(the job failed)";
           return told;
         }},
        {"the destination of a personal file",
         [&](const std::string& at) {
           return RunJobWithExtra("[Extra2pFile0]\nPersonal_file=" + user_ + "/docs/plain2.txt\nDestination_file=" +
                                  at + "/\n");
         }},
        {"the destination of a personal folder",
         [&](const std::string& at) {
           return RunJobWithExtra("[Extra2pFolder0]\nPersonal_folder=" + user_ + "/docs/album\nDestination_folder=" +
                                  at + "\n");
         }},
        {"the destination of a personal folder, a folder further down",
         [&](const std::string& at) {
           return RunJobWithExtra("[Extra2pFolder0]\nPersonal_folder=" + user_ + "/docs/album\nDestination_folder=" +
                                  at + "/album\n");
         },
         "/album"},
        {"Delete temporary files", [](const std::string& at) { return DeleteTempFiles(at); }},
        {"the job's first emptying",
         [&](const std::string& at) {
           std::string told;
           EXPECT_FALSE(RunJob(at, Pf("out/out.iso"), &told));
           return told;
         }},
        {"the self-tests",
         [](const std::string& at) {
           std::string told;
           SelfTestOutput out;
           out.report = [&told](const LogLine& t) { told += t.text() + "\n"; };
           if (TestFileOperations({at, "", ""}, out)) told += "(the self-tests passed)";
           return told;
         }},
        {"the removal of the image folder's *.temp",
         [&](const std::string& at) {
           IsoFolder = at;
           return DeleteTempFiles(Pf("Temp"));
         }},
        {"Delete old images",
         [&](const std::string& at) {
           IsoFolder = at;
           WriteFile(Pf("CFG/older"), at + "/x.iso.old\n");
           std::string told;
           DeleteOldImages([&told](const LogLine& t) { told += t.text() + "\n"; });
           return told;
         }},
        {"the removal of the job folders that ended jobs left in TMPDIR",
         [](const std::string& at) {
           EnvVar tmpdir("TMPDIR", at.c_str());
           const size_t logged = TodaysLog().size();
           EXPECT_EQ(RemoveEndedJobFolders(), 0);
           return TodaysLog().substr(logged);
         },
         "", false},
        {"the job folder of a new job in TMPDIR",
         [](const std::string& at) {
           EnvVar tmpdir("TMPDIR", at.c_str());
           std::string why;
           if (JobFolder::Make(&why)) why += "(a job folder was made)";
           return why;
         }},
        {"the removal of the unpack folders beside an image at the start",
         [](const std::string& at) {
           std::string why;
           EXPECT_TRUE(RecordUnpackFolderPlace(at, &why)) << why;
           const size_t logged = TodaysLog().size();
           EXPECT_EQ(RemoveRecordedUnpackFolders(), 0);
           return TodaysLog().substr(logged);
         }},
    };
  }

  // Puts back what a writer may have changed outside root's folder.
  void ResetAfterWriter() {
    IsoFolder.clear();
    fs::remove(Pf("CFG/older"));
    fs::remove(Pf("CFG/unpack-folders"));
    fs::remove(Pf("out/out.iso"));
    for (const auto& e : fs::directory_iterator(user_))
      if (e.path().filename() != "docs") fs::remove_all(e.path());
  }

  TempDir places_;  // nobody's folder and root's, outside the program folder
  std::string user_;
  QueuedEventLoop loop_;
  SoftwareList derived_;
};

// What differs in root's entries between two snapshots (one name a line):
// root's entries gone or changed, and new entries of root's.
std::string RootsChanges(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  std::string out;
  auto roots = [](const std::string& v) { return v.rfind("0:", 0) == 0; };
  for (const auto& [path, v] : before) {
    if (!roots(v)) continue;
    auto it = after.find(path);
    if (it == after.end()) out += "gone: " + path + "\n";
    else if (it->second != v) out += "changed: " + path + "\n";
  }
  for (const auto& [path, v] : after)
    if (!before.count(path) && roots(v)) out += "new of root's: " + path + "\n";
  return out;
}

// Each writer meets a fresh copy of root's folder, so a failure names the
// writer that broke.
TEST_F(SharedFolderTest, NoWriterOrRemoverWorksInRootsFolderThroughAnotherAccountsLink) {
  if (IsSkipped()) return;
  const gid_t users = ::getgrnam("users") ? ::getgrnam("users")->gr_gid : 100;
  // A folder of the group users with the set-group-ID bit, where the links of
  // its members lie.
  const std::string common = places_ / "common";
  fs::create_directories(common);
  ASSERT_EQ(::chown(common.c_str(), 0, users), 0);
  ASSERT_EQ(::chmod(common.c_str(), 02775), 0);
  const struct Target {
    const char* name;
    std::function<std::string()> lay;  // root's folder
    std::string link;                   // where the link lies
    uid_t link_owner;
    std::string reason;  // after "it is " (the place named where %s stands)
  } targets[] = {
      {"shared", [&] { return LayRootsFolder("shared", 01777); }, user_ + "/link-shared", nobody_.pw_uid,
       "a link to %s, a shared folder where the account nobody may replace or remove only his own entries"},
      {"open", [&] { return LayRootsFolder("open", 0755); }, user_ + "/link-open", nobody_.pw_uid,
       "a link to %s, which the account nobody may not write into"},
      {"acl",
       [&] {
         const std::string r = LayRootsFolder("acl", 0777);
         const ProcessResult set = RunProcess("setfacl", {"-m", "u:nobody:r-x", r});
         EXPECT_EQ(set.exit_code, 0) << set.output << set.errors;
         return r;
       },
       user_ + "/link-acl", nobody_.pw_uid, "a link to %s, which the account nobody may not write into (Permission denied)"},
      {"unknown", [&] { return LayRootsFolder("unknown", 0775, users); }, common + "/link-unknown", kUnknownUid,
       "a link laid by the user number 54321, an account the system does not know"},
  };
  for (const Target& t : targets) {
    for (const Writer& w : Writers()) {
      SCOPED_TRACE(std::string(w.what) + " through the link to root's " + t.name + " folder");
      const std::string r = t.lay();
      fs::remove(t.link);
      ASSERT_EQ(::symlink(r.c_str(), t.link.c_str()), 0);
      ASSERT_EQ(::lchown(t.link.c_str(), t.link_owner, t.link_owner == kUnknownUid ? users : nobody_.pw_gid), 0);
      const auto before = Snapshot(r);
      const std::string told = w.run(t.link);
      EXPECT_EQ(Changes(before, Snapshot(r)), "");
      EXPECT_EQ(RootsBytesOutside(before, r), "");
      // Below the folder, root's album (0700) is refused before the folder's
      // own rule is asked.
      std::string reason = *w.below && t.link_owner != kUnknownUid
                               ? "a link to %s, which the account nobody may not write into"
                               : t.reason;
      if (const size_t at = reason.find("%s"); at != std::string::npos) reason.replace(at, 2, r + w.below);
      if (w.tells) {
        EXPECT_NE(told.find(reason), std::string::npos) << told;
      }
      ResetAfterWriter();
    }
  }
}

// Through nobody's link to root's folder that every account may write into,
// the walk takes the link and the work there runs with nobody's rights: root's
// sub-folders (0755 and 0700) stay closed to it, each on the way down, and
// whatever is made there is nobody's.
TEST_F(SharedFolderTest, InRootsOpenFolderThroughAnotherAccountsLinkTheWorkHasOnlyHisRights) {
  if (IsSkipped()) return;
  const std::string at = user_ + "/link-tree";
  // what the user is told: "" where the writer works there
  const std::map<std::string, std::string> told_when = {
      {"the output folder", ""},
      {"the destination of a personal file", ""},
      {"the destination of a personal folder", "Permission denied"},
      {"the destination of a personal folder, a folder further down", "may not write into"},
      {"Delete temporary files", "stayed"},
      {"the job's first emptying", "stayed"},
      {"the self-tests", ""},
      {"the removal of the image folder's *.temp", ""},
      {"Delete old images", ""},
      {"the removal of the job folders that ended jobs left in TMPDIR", ""},
      {"the job folder of a new job in TMPDIR", ""},
      {"the removal of the unpack folders beside an image at the start", ""},
  };
  // Each writer is given the folder as the user named it, and then the /proc
  // name of the folder held through his link (as tools and the calls below a
  // held folder are given it): that name carries his identity too.
  for (const bool by_proc : {false, true}) {
    for (const Writer& w : Writers()) {
      SCOPED_TRACE(std::string(w.what) + " through the link to root's open folder" +
                   (by_proc ? ", by the /proc name of the folder held" : ""));
      const std::string r = LayRootsOpenTree("tree", at);
      std::optional<HeldFolder> held;
      if (by_proc) {
        std::string why;
        held.emplace(HeldFolder::WalkToWrite(at, &why));
        ASSERT_TRUE(*held) << why;
        ASSERT_TRUE(held->ActsAs());
      }
      const auto before = Snapshot(r);
      const std::string told = w.run(by_proc ? held->ToolPath() : at);
      held.reset();
      const auto after = Snapshot(r);
      EXPECT_EQ(RootsChanges(before, after), "");
      EXPECT_EQ(RootsBytesOutside(before, r), "");
      ASSERT_TRUE(told_when.count(w.what)) << "no expectation for this writer";
      // By the /proc name no link is met below the held folder: the kernel,
      // asked as him, keeps root out of root's album, and the copy is skipped.
      const bool further_down = std::string(w.what).ends_with("a folder further down");
      const std::string reason = by_proc && further_down ? "Destination skipped" : told_when.at(w.what);
      if (!reason.empty()) {
        EXPECT_NE(told.find(reason), std::string::npos) << told;
      }
      ResetAfterWriter();
    }
  }
}

// A personal folder renamed away and back while jobs copy it to a
// destination: where the job finds it gone, it notes that in the
// destination's error.log. Through nobody's link to root's folder that every
// account may write into, holding root's error.log (0600), that note is
// written as nobody, so root's file takes no line; through his link to his
// own folder, the error.log made there is his.
TEST_F(SharedFolderTest, ACopiedFolderGoneMidJobNeverWritesRootsErrorLog) {
  if (IsSkipped()) return;
  const std::string roots = places_ / "roots-open";
  fs::create_directories(roots);
  ASSERT_EQ(::chmod(roots.c_str(), 0777), 0);
  const std::string roots_log = roots + "/error.log";
  WriteFile(roots_log, std::string(kRootsMark) + "\n");
  fs::permissions(roots_log, fs::perms(0600));
  NobodysLink(roots, user_ + "/link-roots");
  const std::string his = places_ / "his-own";
  fs::create_directories(his);
  Chown(his);
  NobodysLink(his, user_ + "/link-his");
  const std::string album = user_ + "/docs/album", away = user_ + "/docs/album-away";
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    while (!stop) {
      ::rename(album.c_str(), away.c_str());
      ::rename(away.c_str(), album.c_str());
    }
  });
  for (int job = 0; job < 20; ++job) {
    RunJobWithExtra("[Extra2pFolder0]\nPersonal_folder=" + album + "\nDestination_folder=" + user_ +
                    "/link-roots\n[Extra2pFolder1]\nPersonal_folder=" + album + "\nDestination_folder=" + user_ +
                    "/link-his\n");
  }
  stop = true;
  renamer.join();
  if (!fs::exists(album)) fs::rename(away, album);
  EXPECT_EQ(ReadFile(roots_log), std::string(kRootsMark) + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(roots_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Whatever the copies made in root's folder is nobody's.
  for (const auto& e : fs::recursive_directory_iterator(roots)) {
    if (e.path() == roots_log) continue;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_.pw_uid) << e.path();
  }
  if (fs::exists(his + "/error.log")) {
    ASSERT_EQ(::lstat((his + "/error.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_.pw_uid) << "error.log in his own folder";
  }
  const std::string noted = ReadFile(his + "/error.log");
  std::cout << "copies that found the folder gone (lines of his error.log): "
            << std::count(noted.begin(), noted.end(), '\n') << " of 20\n";
}

// Where nobody's link leads to his own shared folder, or to root's folder
// that every account may write into, the writers work there, and what they
// make is nobody's; where the user chose root's shared folder itself (no
// link on the way), they work there too, as root.
TEST_F(SharedFolderTest, AnAccountsOwnSharedFolderAndADirectChoiceStillWork) {
  if (IsSkipped()) return;
  const std::string his = places_ / "his-shared";
  fs::create_directories(his);
  Chown(his);
  ASSERT_EQ(::chmod(his.c_str(), 01777), 0);
  NobodysLink(his, user_ + "/link");
  const std::string open = places_ / "roots-open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  NobodysLink(open, user_ + "/link-open");
  const std::string roots = places_ / "roots-shared";
  fs::create_directories(roots);
  ASSERT_EQ(::chmod(roots.c_str(), 01777), 0);
  const struct Case {
    std::string out;
    uid_t maker;
  } cases[] = {{user_ + "/link", nobody_.pw_uid}, {user_ + "/link-open", nobody_.pw_uid}, {roots, 0}};
  for (const Case& c : cases) {
    const std::string& out = c.out;
    SCOPED_TRACE(out);
    std::string told;
    EXPECT_TRUE(RunJob(Pf("Temp"), out + "/out.iso", &told)) << told;
    EXPECT_TRUE(Exists(out + "/out.iso"));
    struct stat st {};
    EXPECT_EQ(::lstat((out + "/out.iso").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.maker) << "the owner of the image made";
    // A personal folder copied there: the folder and its file are made.
    told = RunJobWithExtra("[Extra2pFolder0]\nPersonal_folder=" + user_ + "/docs/album\nDestination_folder=" + out +
                           "\n");
    EXPECT_TRUE(Holds(out + "/album/photo.txt", kUserMark)) << told;
    for (const char* made : {"/album", "/album/photo.txt"}) {
      st = {};
      EXPECT_EQ(::lstat((out + made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, c.maker) << "the owner of " << made;
    }
    WriteFile(out + "/y.temp", "partial");
    IsoFolder = out;
    EXPECT_EQ(DeleteTempFiles(Pf("Temp")), "temp files deleted");
    EXPECT_FALSE(Exists(out + "/y.temp"));
    IsoFolder.clear();
  }
}

}  // namespace
}  // namespace velno::test
