// Digests against md5sum/sha1sum, the digest job's report, and the typed
// comparison of the digest dialog.
#include <gtest/gtest.h>

#include <fstream>

#include "drives/controller.h"
#include "drives/hash.h"
#include "fakes.h"

namespace velno {
namespace {

class Digests : public test::ProgramFolderTest {
 protected:
  // The bytes depend on the index and the seed, and the i>>9 term shifts the pattern every 512
  // bytes. The same seed always gives the same bytes, so a.iso and b.iso below are equal and c.iso
  // differs.
  std::string MakeFile(const std::string& name, size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    test::WriteFile(Pf(name), data);
    return Pf(name);
  }
  // md5sum and sha1sum print the hex digest first, then the name, so the first word is the digest.
  std::string Tool(const std::string& tool, const std::string& file) {
    std::string out = test::Sh(tool + " '" + file + "'");
    return out.substr(0, out.find(' '));
  }
};

TEST_F(Digests, MatchTheSystemTools) {
  // Empty, shorter than a block, and several blocks with a tail.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{3 * 1048576 + 17}}) {
    std::string f = MakeFile("f" + std::to_string(size), size, 3);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // Progress is recorded so the test can check that the last call reports the whole file, which
    // is (0, 0) for the empty one.
    auto d = ComputeFileDigests(f, [&](uint64_t done, uint64_t total) { seen.push_back({done, total}); });
    ASSERT_TRUE(d);
    EXPECT_EQ(d->md5, Tool("md5sum", f)) << size;
    EXPECT_EQ(d->sha1, Tool("sha1sum", f)) << size;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{size, size}));
  }
  // A file that cannot be opened gives no digests.
  EXPECT_FALSE(ComputeFileDigests(Pf("missing")));
}

TEST_F(Digests, JobReportsTwoFilesAndTheirVerdicts) {
  std::string a = MakeFile("a.iso", 5000, 1), b = MakeFile("b.iso", 5000, 1), c = MakeFile("c.iso", 5000, 2);
  test::RecordingEvents events;
  THash same(a, b, false, events);
  WorkerRegistry workers;
  ASSERT_TRUE(same.Start(workers, THash::kName));
  // The job's events reach this thread through a queued loop, so Join runs while the loop is
  // pumped.
  events.WhilePumping([&] { same.Join(); });
  EXPECT_GT(events.hops, 0);  // the job's events crossed to this thread
  EXPECT_EQ(events.off_gui, 0);
  const std::string md5 = Tool("md5sum", a), sha1 = Tool("sha1sum", a);
  // Each file gets its name, MD5 line, SHA1 line and a blank line, then come one md5 verdict and
  // one sha1 verdict.
  EXPECT_EQ(events.report, (std::vector<std::string>{a, "MD5: " + md5, "SHA1: " + sha1, "", b, "MD5: " + md5,
                                                     "SHA1: " + sha1, "", "The md5 is the same",
                                                     "The sha1 is the same"}));
  EXPECT_EQ(events.progress_max, 100);
  ASSERT_GE(events.progress.size(), 2u);
  EXPECT_EQ(events.progress[events.progress.size() - 2], 100);  // the whole file read
  EXPECT_EQ(events.progress.back(), 0);                          // then the bar is free again

  test::RecordingEvents other;
  THash differ(a, c, false, other);
  // Execute runs the job on this thread, with no worker.
  differ.Execute();
  // Indices 8 and 9 are the two verdicts after the two four-line file blocks.
  EXPECT_EQ(other.report[8], "The md5 is different");
  EXPECT_EQ(other.report[9], "The sha1 is different");

  // An unreadable second file is never "the same".
  test::RecordingEvents missing;
  THash gone(a, Pf("gone.iso"), false, missing);
  gone.Execute();
  // The second-to-last line is the md5 verdict.
  EXPECT_EQ(missing.report[missing.report.size() - 2], "The md5 is different");
}

TEST_F(Digests, TypedComparisonOpensTheDialogWithTheDigests) {
  std::string a = MakeFile("a.iso", 4096, 5);
  test::ScriptedUi ui;
  test::RecordingView view;
  test::RecordingEvents events;
  DriveController c(view, events);
  // The digest runs as a job, and the dialog opens once it finishes, with the file name, the md5
  // and the sha1.
  ASSERT_TRUE(c.CompareHashWithText(a));
  events.WhilePumping([&] { c.WaitForJobs(); });
  ASSERT_EQ(view.hash_dialog.size(), 3u);
  EXPECT_EQ(view.hash_dialog[0], a);
  EXPECT_EQ(view.hash_dialog[1], Tool("md5sum", a));
  EXPECT_EQ(view.hash_dialog[2], Tool("sha1sum", a));
}

// The typed digests are compared case-insensitively. An empty field adds nothing. The md5 line
// ends in "\n\r" and the sha1 line has no ending.
TEST(HashDialog, MessageForTypedDigests) {
  const std::string md5 = "0cc175b9c0f1b6a831c399e269772661", sha1 = "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8";
  struct Case {
    std::string typed_md5, typed_sha1, message;
  } cases[] = {
      {"", "", ""},
      {md5, "", "The md5 is the same\n\r"},
      {"0CC175B9C0F1B6A831C399E269772661", "", "The md5 is the same\n\r"},  // hex digits in either case
      {"", "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8", "The sha1 is the same"},
      {"0CC175B9C0F1B6A831C399E269772662", "", "The md5 is different\n\r"},
      {"", sha1, "The sha1 is the same"},
      {md5, "x", "The md5 is the same\n\rThe sha1 is different"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HashDialogMessage(c.typed_md5, c.typed_sha1, md5, sha1), c.message) << c.typed_md5 << "/" << c.typed_sha1;
}

// When the first file choice is cancelled, the second file dialog is never opened.
TEST(HashDialog, CancelledFirstChoiceAsksNoSecond) {
  test::ScriptedUi ui;
  test::RecordingView view;
  test::RecordingEvents events;
  DriveController c(view, events);
  EXPECT_FALSE(c.CompareTwoImages());
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].title, "Choose the first ISO");
}

}  // namespace
}  // namespace velno
