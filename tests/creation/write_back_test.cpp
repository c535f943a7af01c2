// The drive's eager write-back: data written into a file system reaches the
// disk while the job goes on, without waiting for the flush at the end.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "creation/eager_write_back.h"
#include "test_support.h"

namespace {

using velno::test::TempDir;

// Whether some of the file's data is still only in memory (an extent whose
// place on the disk is not chosen yet), as FIEMAP tells; nullopt when the
// file system does not tell.
std::optional<bool> HasDelayedData(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr int kExtents = 64;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = kExtents;
  const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) return true;
  return false;
}

// Writes 4 MiB into a new file at path.
void WriteFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string block(1 << 20, 'd');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ::close(fd);
}

// Waits until no data of the file is left only in memory (20 s at most; the
// system alone would keep it there for half a minute).
bool WrittenOutSoon(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (HasDelayedData(path).value_or(true) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return HasDelayedData(path) == false;
}

// The folder lies in the build folder, on the disk: the system's temporary
// folder may be a file system in memory, which never holds data back.
class EagerWriteBackTest : public ::testing::Test {
 protected:
  std::string Pf(const std::string& rel) const { return dir_ / rel; }
  TempDir dir_{VELNO_BINARY_DIR};
};

// Files written after the start go out without a flush: in the folder, in a
// folder that was there before, and in a tree written elsewhere and moved in
// whole (no watch saw its writes). A pipe made there is left alone.
TEST_F(EagerWriteBackTest, WrittenDataReachesTheDiskBeforeAnyFlush) {
  {
    const std::string probe = Pf("probe.bin");
    WriteFile(probe);
    const std::optional<bool> delayed = HasDelayedData(probe);
    if (!delayed || !*delayed) GTEST_SKIP() << "this file system shows no data waiting in memory";
  }
  std::filesystem::create_directories(Pf("drive/old/inner"));
  std::filesystem::create_directories(Pf("staging/new/a/b"));
  velno::create::EagerWriteBack write_back;
  write_back.Start(Pf("drive/"));
  EXPECT_TRUE(write_back.Running());
  ASSERT_EQ(::mkfifo(Pf("drive/pipe").c_str(), 0600), 0);
  WriteFile(Pf("staging/new/a/b/deep.bin"));
  std::filesystem::rename(Pf("staging/new"), Pf("drive/new"));
  const std::vector<std::string> files = {Pf("drive/top.bin"), Pf("drive/old/inner/old.bin")};
  for (const std::string& f : files) WriteFile(f);
  for (const std::string& f : files) EXPECT_TRUE(WrittenOutSoon(f)) << f;
  EXPECT_TRUE(WrittenOutSoon(Pf("drive/new/a/b/deep.bin")));
  write_back.Stop();
  EXPECT_FALSE(write_back.Running());
  write_back.Stop();  // a second stop, and one of a write-back never started, do nothing
  velno::create::EagerWriteBack never_started;
  never_started.Start(Pf("no such folder"));
  EXPECT_FALSE(never_started.Running());
}

}  // namespace
