/*
 * Builds Landlock rulesets that grant write-type rights beneath chosen files and folders, and
 * confines a thread to them through raw system calls. Abi takes a test override first, then the
 * VELNO_LANDLOCK switch, then the kernel's answer, the last two read once. A Ruleset made for a
 * version creates the kernel object, AllowBeneath adds rules to it, and RestrictSelf applies its
 * descriptor.
 */
#include "core/confinement.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"

namespace velno::confinement {

namespace {

// The kernel's interface, as documented: the ruleset's handled rights (the
// first field alone is given, which every version accepts), a rule beneath a
// file or folder, and the flag that asks for the version.
struct RulesetAttr {
  uint64_t handled_access_fs;
};
// Packed to match the kernel's layout: the descriptor follows the 64-bit rights with no padding.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
constexpr int kRulePathBeneath = 1;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

constexpr uint64_t kWriteRightsV1 = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
                                    kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;

int AskKernel() {
  // With no attribute and the version flag the call returns the ABI version; any error, such as a
  // kernel without Landlock, counts as version 0.
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

std::atomic<int> test_abi{-1};
std::atomic<bool> noted{false};

bool SwitchedOff() {
  static const bool off = [] {
    const char* v = std::getenv("VELNO_LANDLOCK");
    return v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0);
  }();
  return off;
}

int KernelAbi() {
  static const int abi = AskKernel();
  return abi;
}

}  // namespace

uint64_t WriteRights(int abi) {
  if (abi <= 0) return 0;
  // Version 3, for example, gives the version-1 set plus kRefer and kTruncate; kIoctlDev needs
  // version 5.
  uint64_t rights = kWriteRightsV1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

uint64_t FileWriteRights(int abi) {
  if (abi <= 0) return 0;
  // Only rights that apply to a single file, so the folder-only ones such as making entries or
  // kRefer are left out.
  uint64_t rights = kWriteFile;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

int Abi() {
  if (const int forced = test_abi.load(); forced >= 0) return forced;
  return SwitchedOff() ? 0 : KernelAbi();
}

std::string Missing() {
  if (Abi() > 0) return "";
  if (test_abi.load() < 0 && SwitchedOff()) return "switched off by VELNO_LANDLOCK";
  return "the kernel offers no Landlock";
}

void NoteMissing() {
  // exchange lets only the first caller since the last reset write the line.
  if (Abi() > 0 || noted.exchange(true)) return;
  TryWriteLog("The tools of root jobs run without the kernel's confinement: %s", {Missing()});
}

void SetAbiForTest(int abi) {
  test_abi = abi;
  noted = false;
}

Ruleset::Ruleset(int abi) : abi_(abi) {
  if (abi <= 0) {
    error_ = "the kernel offers no Landlock";
    return;
  }
  // The ruleset handles only write rights, so reading stays allowed everywhere once a thread is
  // confined.
  RulesetAttr attr{WriteRights(abi)};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
  if (fd < 0) error_ = std::string("the kernel made no ruleset: ") + std::strerror(errno);
  else fd_ = static_cast<int>(fd);
}

Ruleset::~Ruleset() {
  if (fd_ >= 0) ::close(fd_);
}

bool Ruleset::AllowBeneath(int fd) {
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error_ = std::string("a place to allow is not open: ") + std::strerror(errno);
    return false;
  }
  // A folder gets every write right of the version and a file only those a file can carry, since
  // the kernel refuses folder-only rights on a file.
  PathBeneathAttr rule{S_ISDIR(st.st_mode) ? WriteRights(abi_) : FileWriteRights(abi_), fd};
  if (::syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &rule, 0U) != 0) {
    error_ = std::string("the kernel refused a rule: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Ruleset::AllowBeneath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = AllowBeneath(fd);
  ::close(fd);
  return ok;
}

int RestrictSelf(int ruleset_fd) noexcept {
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) == 0) return 0;
  // Without CAP_SYS_ADMIN the kernel asks for no_new_privs first.
  if (errno == EPERM && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
      ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) == 0)
    return 0;
  // errno of whichever call failed last.
  return errno;
}

}  // namespace velno::confinement
