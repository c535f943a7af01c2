// The kernel's confinement of the tools a root job starts (Landlock).
//
// A confined tool may still read everything, but it may change the file
// system only beneath the places its job allows: whatever link it follows,
// the kernel refuses a write anywhere else. The rights are the kernel's
// write-type ones; each is used only when the kernel's ABI version knows it,
// so a newer right never reaches an older kernel. The values are written here
// from the kernel's documented interface (older system headers lack the
// newer ones).
#pragma once

#include <cstdint>
#include <string>

namespace velno::confinement {

// The file system rights, as bits of a rule.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;     // from version 2: moving and linking between folders
constexpr uint64_t kTruncate = 1ULL << 14;  // from version 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // from version 5: ioctl on a device file

// The write-type rights that version abi knows: all of them on a folder, and
// those that apply to a file alone.
uint64_t WriteRights(int abi);
uint64_t FileWriteRights(int abi);

// The version of the kernel's confinement, 0 when it offers none or the
// environment switches it off (VELNO_LANDLOCK=off, read once).
int Abi();
// Why Abi() is 0, for the log ("" when it is not).
std::string Missing();
// Writes once to the log that the tools of root jobs run unconfined and why.
void NoteMissing();
// Tests: acts as if the kernel offered version abi (0: none; -1 asks the
// kernel again), and lets NoteMissing write its line once more.
void SetAbiForTest(int abi);

// A set of rules under construction, then applied to a thread.
class Ruleset {
 public:
  explicit Ruleset(int abi);
  ~Ruleset();
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;

  // False (with Error()) when the kernel refused to make it.
  bool Ok() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }
  // Lets the confined thread write beneath the open folder fd, or into the
  // open file fd alone. False (with Error()) when the kernel refused the rule.
  bool AllowBeneath(int fd);
  // The same for a path (opened here, O_PATH); false when it cannot be opened.
  bool AllowBeneath(const std::string& path);
  // The ruleset's descriptor, for RestrictSelf in a child (-1 when not made).
  int Fd() const { return fd_; }

 private:
  int abi_ = 0;
  int fd_ = -1;
  std::string error_;
};

// Confines the calling thread to the ruleset ruleset_fd (no_new_privs taken
// first where the kernel asks for it): 0, or the error number. Makes no
// allocation, so a child between fork and exec may call it.
int RestrictSelf(int ruleset_fd) noexcept;

}  // namespace velno::confinement
