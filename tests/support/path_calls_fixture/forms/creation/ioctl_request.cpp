#include <linux/btrfs.h>
#include <sys/ioctl.h>
namespace velno {
// The request resolves a name below the descriptor.
int ByIoctl(int fd, btrfs_ioctl_vol_args* args) { return ::ioctl(fd, BTRFS_IOC_SNAP_DESTROY, args); }
}  // namespace velno
