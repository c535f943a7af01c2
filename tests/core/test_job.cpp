// The Job base of worker jobs and the settings that have one entry each.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/globals.h"
#include "core/job.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "test_support.h"

namespace velno {
namespace {

// A job that waits at a gate until the test opens it.
class GatedJob final : public Job {
 public:
  ~GatedJob() override {
    Open();
    Join();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<int> runs{0};
  bool throws = false;

 protected:
  void Body() override {
    ++runs;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    if (throws) throw std::runtime_error("job failed");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A throw-away program folder: the registry logs a job's escaping error there.
using JobTest = test::ProgramFolderTest;

TEST_F(JobTest, RunsOnTheRegistryOnceAtATimeAndCanStartAgain) {
  WorkerRegistry workers;
  GatedJob job;
  EXPECT_FALSE(job.Running());
  job.Join();  // nothing runs: returns at once
  ASSERT_TRUE(job.Start(workers, "Gated"));
  EXPECT_TRUE(job.Running());
  EXPECT_EQ(job.Name(), "Gated");
  EXPECT_FALSE(job.Start(workers, "Gated"));  // refused while running
  EXPECT_EQ(workers.Running("Gated"), 1u);
  job.Open();
  job.Join();
  EXPECT_FALSE(job.Running());
  EXPECT_EQ(job.runs, 1);
  // Once ended it may start again; an escaping error ends the job, not the program.
  job.throws = true;
  ASSERT_TRUE(job.Start(workers, "Gated"));
  job.Join();
  EXPECT_FALSE(job.Running());
  EXPECT_EQ(job.runs, 2);
  workers.JoinAll();
  EXPECT_EQ(workers.RunningTotal(), 0u);
}

class SettingKeysTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("CFG"));
  }
};

TEST_F(SettingKeysTest, EachEntryHasOneDefault) {
  // Nothing stored: the defaults.
  EXPECT_EQ(ReadSetting(setting::IsoDirectory), ProgramFolder + "/ISO");
  EXPECT_EQ(ReadSetting(setting::TextSize), 10);
  EXPECT_FALSE(SettingStored(setting::TextSize));
  struct Case {
    const char* stored;
    int read, size;
  } cases[] = {{"14", 14, 14},  {"abc", 10, 10}, {"0", 0, 10},
               {"-3", -3, 10},   {"24", 24, 24},   {"500", 24, 24},
               {"2147483647", 24, 24}};  // larger than the window shows: its largest size
  for (const Case& c : cases) {
    test::WriteFile(Pf("CFG/VELNO.ini"), std::string("[Settings]\ntextsize=") + c.stored + "\n");
    EXPECT_EQ(ReadSetting(setting::TextSize), c.read) << c.stored;
    EXPECT_EQ(TextSizeSetting(), c.size) << c.stored;  // the font size is always usable
  }
  WriteSetting(setting::IsoDirectory, "/srv/images");
  EXPECT_EQ(ReadSettingString("Settings", "ISO_directory"), "/srv/images");
  EXPECT_EQ(ReadSetting(setting::IsoDirectory), "/srv/images");
  DeleteSetting(setting::TextSize);
  EXPECT_FALSE(SettingStored(setting::TextSize));
}

}  // namespace
}  // namespace velno
