// The Help commands of the update: the order of their texts, one question per
// click however often the banner is loaded, one run at a time, the forced
// marker, and no connection.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "archive_package_support.h"
#include "core/events.h"
#include "downloads/update.h"

namespace velno {
namespace {

using test::Exists;

// Records every host call as a string so tests can compare the exact order; UpdateLanguage,
// ReloadCatalogues and ApplyBanner record nothing, so they never appear in the expected lists.
class CommandHost final : public UpdateCommandHost {
 public:
  std::vector<std::string> calls;
  void AddReportLine(const LogLine& line_line) override {
    const std::string& line = line_line.text();
    calls.push_back("report:" + line);
  }
  void ClearReport() override { calls.push_back("clear"); }
  void ShowReportPage() override { calls.push_back("page"); }
  // The panel index goes into the entry, so SetPanelText("Check for update", 1) records
  // "panel1:Check for update".
  void SetPanelText(const std::string& text, int panel) override {
    calls.push_back("panel" + std::to_string(panel) + ":" + text);
  }
  void SetStatusCaption(const std::string& text) override { calls.push_back("status:" + text); }
  void UpdateLanguage() override {}
  void ReloadCatalogues() override {}
  void ApplyTabFilters() override { calls.push_back("filters"); }
  void ApplyBanner(const std::string&) override {}
  void ResetStatus() override { calls.push_back("reset"); }
};

// Counts banner downloads separately from offers actually taken; the first test expects three
// downloads but only one taken offer per click.
class FakeBanner final : public BannerService {
 public:
  std::atomic<int> downloads{0};
  int asked = 0;
  bool Download() override {
    ++downloads;
    return true;
  }
  void Apply(const std::string&, UpdateOffer& offer) override {
    // asked rises only when TryTake succeeds, so it counts questions shown rather than calls to
    // Apply.
    if (offer.TryTake()) ++asked;  // a banner that always announces a newer build
  }
};

// Fetch can be held until the test sets release and notifies cv, which keeps the update job
// counted as running.
class FakeUpdate final : public UpdateService {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool release = true;
  std::vector<std::string> seen;
  void Fetch(const std::string& target) override {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate form returns at once when release is already true, its default, and keeps
    // waiting through spurious wakeups.
    cv.wait(lock, [&] { return release; });
    // The forced suffix depends on whether the marker file exists at the moment Fetch runs, not
    // when the command was clicked.
    seen.push_back("fetch " + std::filesystem::path(target).filename().string() +
                   (Exists(ProgramPath("CFG/ForceUpdate.txt")) ? " forced" : ""));
  }
  void Import(const std::string&) override { seen.push_back("import"); }
};

class FakeConnectivity final : public ConnectivityTest {
 public:
  bool answer = true;
  // Ignores its arguments; setting answer to false drives the no-connection path.
  bool Test(int, bool, bool) override { return answer; }
};

class UpdateCommandsTest : public test::ProgramFolderTest {
 protected:
  // Wires the fakes into services_ before any test constructs UpdateCommands, which takes
  // services_ by reference.
  void SetUp() override {
    ProgramFolderTest::SetUp();
    SetGuiLoop(&loop_);
    std::filesystem::create_directories(Pf("CFG"));
    services_.banner = &banner_;
    services_.update = &update_;
    services_.connectivity = &connectivity_;
  }
  // A test may leave Fetch blocked, so release and notify come first; otherwise waiting for the
  // job count to reach zero and JoinAll would never finish.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(update_.mu);
      update_.release = true;
    }
    update_.cv.notify_all();
    loop_.RunUntil([&] { return workers_.Running(UpdateCommands::kJob) == 0; }, 10000);
    workers_.JoinAll();
    SetGuiLoop(nullptr);
    ProgramFolderTest::TearDown();
  }
  // Pumps the loop until no kJob worker remains; returns false if the 10000 limit passes first,
  // which the tests assert against.
  bool RunToEnd() {
    return loop_.RunUntil([&] { return workers_.Running(UpdateCommands::kJob) == 0; }, 10000);
  }
  QueuedEventLoop loop_;
  WorkerRegistry workers_;
  Services services_;
  FakeBanner banner_;
  FakeUpdate update_;
  FakeConnectivity connectivity_;
  CommandHost host_;
};

TEST_F(UpdateCommandsTest, CheckForUpdateAsksOncePerClick) {
  UpdateCommands commands(host_, services_, workers_, loop_);
  commands.CheckForUpdate();
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(banner_.downloads, 3);
  EXPECT_EQ(banner_.asked, 1);
  EXPECT_EQ(update_.seen, (std::vector<std::string>{"fetch regole.zip", "import"}));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"page", "clear", "panel1:Check for update",
                                                   "report:Check for update", "panel1:Checking for updates",
                                                   "status:", "reset", "panel0: Ready"}));
  // A second click asks again: the question is once per click.
  commands.CheckForUpdate();
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(banner_.asked, 2);
}

TEST_F(UpdateCommandsTest, NoConnectionMeansNoRequest) {
  connectivity_.answer = false;
  UpdateCommands commands(host_, services_, workers_, loop_);
  commands.CheckForUpdate();
  ASSERT_TRUE(RunToEnd());
  EXPECT_TRUE(update_.seen.empty());
  EXPECT_EQ(host_.calls.back(), "panel1:Connection absent or limited!");
  EXPECT_NE(std::find(host_.calls.begin(), host_.calls.end(), "report:Connection absent or limited!"),
            host_.calls.end());

  // Clearing leaves only the ForceUpdate calls in the list compared below.
  host_.calls.clear();
  commands.ForceUpdate();
  ASSERT_TRUE(RunToEnd());
  EXPECT_TRUE(update_.seen.empty());
  EXPECT_TRUE(Exists(Pf("CFG/ForceUpdate.txt")));  // stays for the next import
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"page", "clear", "panel1:Force ZAM Updates",
                                                   "panel1:Connection absent or limited!", "reset",
                                                   "panel0: Ready"}));
}

TEST_F(UpdateCommandsTest, ForcedRunAndOneRunAtATime) {
  // Holds Fetch so the forced job stays running while the other commands are tried.
  update_.release = false;
  UpdateCommands commands(host_, services_, workers_, loop_);
  commands.ForceUpdate();
  // The predicate is never true, so this just pumps the loop for the full 300 to let the job
  // start.
  loop_.RunUntil([] { return false; }, 300);
  EXPECT_EQ(workers_.Running(UpdateCommands::kJob), 1u);
  // While it runs, the other commands start nothing.
  host_.calls.clear();
  commands.CheckForUpdate();
  commands.ForceUpdate();
  // While busy, each command only sets panel 1; there is no page, clear or report entry, and no
  // second worker.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"panel1:Checking for updates...", "panel1:Checking for updates..."}));
  EXPECT_EQ(workers_.Running(UpdateCommands::kJob), 1u);
  {
    std::lock_guard<std::mutex> lock(update_.mu);
    update_.release = true;
  }
  update_.cv.notify_all();
  ASSERT_TRUE(RunToEnd());
  // The forced suffix proves the marker file still existed when the held Fetch finally ran.
  EXPECT_EQ(update_.seen, (std::vector<std::string>{"fetch regole.zip forced", "import"}));
}

}  // namespace
}  // namespace velno
