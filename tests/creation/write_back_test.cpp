// The drive's eager write-back: data written into a file system reaches the
// disk while the job goes on, without waiting for the flush at the end.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "creation/create_fs.h"
#include "test_support.h"

namespace {

using velno::test::ProgramFolderTest;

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

class EagerWriteBackTest : public ProgramFolderTest {};

TEST_F(EagerWriteBackTest, WrittenDataReachesTheDiskBeforeAnyFlush) {
  const std::string file = Pf("data.bin");
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'd');
    for (int i = 0; i < 4; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  const std::optional<bool> delayed = HasDelayedData(file);
  if (!delayed || !*delayed) GTEST_SKIP() << "this file system shows no data waiting in memory";
  velno::create::EagerWriteBack write_back;
  write_back.Start(Pf(""));
  EXPECT_TRUE(write_back.Running());
  // The system alone would keep the data in memory for half a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (HasDelayedData(file).value_or(false) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(HasDelayedData(file), false);
  write_back.Stop();
  EXPECT_FALSE(write_back.Running());
  write_back.Stop();  // a second stop, and one of a write-back never started, do nothing
  velno::create::EagerWriteBack never_started;
  never_started.Start(Pf("no such folder"));
  EXPECT_FALSE(never_started.Running());
}

}  // namespace
