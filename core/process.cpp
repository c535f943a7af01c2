#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/confinement.h"
#include "core/fs_identity.h"
#include "core/held_place.h"
#include "core/link_walk.h"

extern char** environ;

namespace velno {

namespace {

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The thread's TMPDIR for the programs it starts (ToolTemporaryFolder).
thread_local std::string tool_temporary_folder;

// Whether the programs the thread starts are a root job's tools, and the
// places that job named (RootJobTools).
thread_local bool root_job_active = false;
thread_local std::vector<std::string> root_job_places;

// The descriptors every program the thread starts inherits (ToolDescriptors).
thread_local std::vector<int> tool_descriptors;

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& given) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::vector<std::string> extra;
  if (!tool_temporary_folder.empty()) extra.push_back("TMPDIR=" + tool_temporary_folder);
  extra.insert(extra.end(), given.begin(), given.end());
  for (const std::string& set : extra) {
    std::string name = set.substr(0, set.find('='));
    bool replaced = false;
    for (std::string& have : env) {
      if (have.compare(0, name.size() + 1, name + "=") == 0) {
        have = set;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(set);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int read = -1, write = -1;
  void Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
};

// Root, the program's user and the person who started the program (the one
// trust rule, core/fs_identity.h): whatever they own, they could change as
// root anyway.
bool TrustedOwner(uid_t uid) { return TrustedAsRoot(uid); }

// Whether an account other than root, the program's user and the person who
// started the program may change the names in a folder. The starter's
// primary group is not trusted: a group may hold other accounts, and the
// start's check of the program folder refuses a folder its group may write
// to for the same reason.
bool OthersMayWrite(const struct stat& st) {
  const bool group_trusted = st.st_gid == 0 || st.st_gid == ::getegid();
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !group_trusted);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Whether path is place or lies below it, by their text (both absolute).
bool Beneath(const std::string& path, std::string place) {
  while (place.size() > 1 && place.back() == '/') place.pop_back();
  if (place.empty()) return false;
  if (place == "/") return true;
  return path == place || (path.size() > place.size() && path.compare(0, place.size(), place) == 0 &&
                           path[place.size()] == '/');
}

// The prefixes under which the program's own descriptors show.
std::string OwnProcPrefix() { return "/proc/" + std::to_string(::getpid()) + "/fd/"; }
constexpr std::string_view kSelfProcPrefix = "/proc/self/fd/";

// The descriptor N when path is /proc/self/fd/N or /proc/<our pid>/fd/N of
// an open descriptor, or lies below it; *rest gets what follows. -1 otherwise.
int OwnFdOfPath(const std::string& path, std::string* rest) {
  const std::string own = OwnProcPrefix();
  size_t start;
  if (path.compare(0, kSelfProcPrefix.size(), kSelfProcPrefix) == 0) start = kSelfProcPrefix.size();
  else if (path.compare(0, own.size(), own) == 0) start = own.size();
  else return -1;
  size_t end = start;
  while (end < path.size() && end - start < 9 && path[end] >= '0' && path[end] <= '9') ++end;
  if (end == start || (end < path.size() && path[end] != '/')) return -1;
  const int fd = std::stoi(path.substr(start, end - start));
  if (::fcntl(fd, F_GETFD) < 0) return -1;
  *rest = path.substr(end);
  return fd;
}

int OwnFdOfPathAny(const std::string& path) {
  std::string rest;
  return OwnFdOfPath(path, &rest);
}

bool StartsUnconfined(const std::string& program) {
  const std::string name = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  return name == "sudo" || name == "mount" || name == "umount";
}

// ToolPathRefusal; *folder (when given) gets the last folder the walk
// reached: the one the path names, or holds what it names or would make.
std::string WalkToolPath(const std::string& path, const std::vector<std::string>& places, std::string* folder);

// A folder that only root (the program's user, the person who started the
// program) may even enter, which a
// tool's argument names or writes into: the job's private folder (the tools
// it unpacks and stages), a place of the tool's when it is confined.
bool PrivateFolder(const std::string& folder) {
  struct stat st;
  return !folder.empty() && folder != "/" && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         TrustedOwner(st.st_uid) && (st.st_mode & 077) == 0;
}

// A shell, which runs the command line it is handed (sh -c LINE).
bool IsShell(const std::string& program) {
  const std::string name = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  return name == "sh" || name == "bash" || name == "dash" || name == "ash" || name == "ksh" || name == "mksh" ||
         name == "zsh";
}

// The words of a shell's command line, split where the shell splits them
// (blanks, quotes, operators, redirections), each read as an argument.
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words(1);
  for (char c : line) {
    if (std::string_view(" \t\n;|&<>()`'\"{}").find(c) != std::string_view::npos) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  return words;
}

// Every path the root job's tool is handed by name is checked (RootJobTools),
// and each word of a command line handed to a shell (also behind sudo or
// env): its tools are handed a path inside that one argument.
void RefuseOthersPlaces(const std::string& program, const std::vector<std::string>& args,
                        const ProcessOptions& options) {
  auto check = [&](const std::string& what, const std::string& path) {
    if (path.empty()) return;
    if (const std::string why = ToolPathRefusal(path, root_job_places); !why.empty())
      throw ProcessError("refused to start " + program + " for a root job: " + what + " passes through a place " +
                         "another account can change (" + why + ")");
  };
  bool shell = IsShell(program), line_follows = false;
  for (const std::string& arg : args) {
    check("its argument " + arg, PathInArgument(arg));
    if (line_follows)
      for (const std::string& word : ShellWords(arg))
        check("the word " + word + " of its shell line", PathInArgument(word));
    if (IsShell(arg)) shell = true;
    else if (shell && arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('c') != std::string::npos)
      line_follows = true;
  }
  for (const std::string& set : options.env) check("its environment " + set, PathInArgument(set));
  check("its working folder " + options.workdir, options.workdir);
  check("its output file " + options.out_file, options.out_file);
}

// What a confined tool gets in place of the program's /proc paths: each
// "/proc/<our pid>/fd/N" becomes "/proc/self/fd/N", and every descriptor N
// so named (and open here) is noted, to be inherited and allowed.
void ToSelfPaths(std::string& text, std::set<int>* fds) {
  const std::string own = OwnProcPrefix();
  for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at + 1))
    text.replace(at, own.size(), kSelfProcPrefix);
  for (size_t at = text.find(kSelfProcPrefix); at != std::string::npos; at = text.find(kSelfProcPrefix, at + 1)) {
    size_t end = at + kSelfProcPrefix.size();
    const size_t start = end;
    while (end < text.size() && end - start < 9 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start) continue;
    const int fd = std::stoi(text.substr(start, end - start));
    if (fd > 2 && ::fcntl(fd, F_GETFD) >= 0) fds->insert(fd);
  }
}

// How a confined child sets up its descriptors: everything is decided and
// opened in the parent, so that the child, between fork and exec, makes only
// system calls (no allocation, no lock).
struct ChildPlan {
  int in = -1;             // standard input from this descriptor, -1: /dev/null
  int out = -1;            // standard output: a descriptor, -1: /dev/null, -2: inherited
  int err = -1;            // standard error: a descriptor, -1: /dev/null, -2: inherited, -3: standard output
  const int* keep = nullptr;  // descriptors the child inherits under their numbers
  size_t keep_count = 0;
  const char* workdir = nullptr;
  int ruleset = -1;
};

// The program's path as posix_spawnp would find it on PATH: "" when none.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    const std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    at = end + 1;
  }
  return "";
}

[[noreturn]] void ChildFails(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Starts the confined child (vfork: the child shares our memory until exec,
// so it only makes system calls on its own stack): 0 with *pid set, else the error number (with
// *confine_failed when the kernel refused the confinement).
int ForkConfined(const char* path, char* const* argv, char* const* envp, const ChildPlan& plan, pid_t* pid,
                 bool* confine_failed) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // As posix_spawn does: the parent waits until the child has called exec,
  // and no signal reaches the child while it still runs on our memory with
  // our handlers: every signal is blocked across the vfork, and the child
  // sets each caught signal to its default before it unblocks them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t child = ::vfork();
  if (child < 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (child == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL) {
        sa = {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
      }
    }
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto null_onto = [&](int target, int flags) {
      const int fd = ::open("/dev/null", flags | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, target) < 0) ChildFails(report[1], errno);
      ::close(fd);
    };
    auto onto = [&](int fd, int target) {
      if (::dup2(fd, target) < 0) ChildFails(report[1], errno);
    };
    if (plan.in >= 0) onto(plan.in, 0);
    else null_onto(0, O_RDONLY);
    if (plan.out >= 0) onto(plan.out, 1);
    else if (plan.out == -1) null_onto(1, O_WRONLY);
    if (plan.err >= 0) onto(plan.err, 2);
    else if (plan.err == -1) null_onto(2, O_WRONLY);
    else if (plan.err == -3) onto(1, 2);
    for (size_t i = 0; i < plan.keep_count; ++i)
      if (plan.keep[i] > 2 && ::fcntl(plan.keep[i], F_SETFD, 0) != 0) ChildFails(report[1], errno);
    if (plan.workdir && ::chdir(plan.workdir) != 0) ChildFails(report[1], errno);
    if (const int err = confinement::RestrictSelf(plan.ruleset); err != 0) ChildFails(report[1], -err);
    ::execve(path, argv, envp);
    ChildFails(report[1], errno);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int st;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    *confine_failed = err < 0;
    return err < 0 ? -err : err;
  }
  *pid = child;
  return 0;
}

}  // namespace

ToolDescriptors::ToolDescriptors(std::vector<int> fds) : saved_size_(tool_descriptors.size()) {
  tool_descriptors.insert(tool_descriptors.end(), fds.begin(), fds.end());
}

ToolDescriptors::~ToolDescriptors() { tool_descriptors.resize(saved_size_); }

RootJobTools::RootJobTools(std::vector<std::string> places)
    : saved_active_(std::exchange(root_job_active, true)), saved_places_(root_job_places) {
  for (std::string& place : places)
    if (!place.empty()) root_job_places.push_back(std::move(place));
}

RootJobTools::~RootJobTools() {
  root_job_active = saved_active_;
  root_job_places = std::move(saved_places_);
}

std::string PathInArgument(const std::string& arg) {
  if (arg.empty()) return "";
  if (arg[0] == '/') return arg;
  if (arg.find("://") != std::string::npos) return "";  // an address, not a path
  const size_t eq = arg.find('=');
  if (eq != std::string::npos && eq + 1 < arg.size() && arg[eq + 1] == '/') return arg.substr(eq + 1);
  if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '/') return arg.substr(2);
  return "";
}

std::string ToolPathRefusal(const std::string& path, const std::vector<std::string>& places) {
  return WalkToolPath(path, places, nullptr);
}

namespace {

std::string WalkToolPath(const std::string& path_in, const std::vector<std::string>& places, std::string* folder) {
  if (folder) folder->clear();
  if (path_in.empty()) return "";
  std::string path = path_in;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::string("the current folder cannot be read: ") + std::strerror(errno);
    path = Join(cwd, path);
  }
  std::deque<std::string> todo;
  for (std::string& part : PathParts(path)) todo.push_back(std::move(part));
  const bool climbs = std::find(todo.begin(), todo.end(), "..") != todo.end();
  if (!climbs)
    for (const std::string& place : places)
      if (Beneath(path, place)) return "";
  // Below a folder the program holds, by its /proc path: the folder itself
  // is the one held, however its name is changed.
  if (std::string rest; OwnFdOfPath(path, &rest) >= 0) {
    if (climbs) return "it climbs out of a held folder";
    return "";
  }
  std::string at = "/";
  int links = 0;
  for (;;) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return at + " cannot be read: " + std::strerror(errno);
    if (!TrustedOwner(st.st_uid)) return "the folder " + at + " belongs to another account";
    while (!todo.empty() && todo.front() == ".") todo.pop_front();
    const std::string changeable = "the folder " + at + " may be changed by another account";
    if (folder) *folder = at;
    if (todo.empty()) return OthersMayWrite(st) ? changeable : "";
    const std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {
      at = ParentOf(at);
      continue;
    }
    const std::string next = Join(at, name);
    struct stat ns;
    if (::lstat(next.c_str(), &ns) != 0) {
      // The tool makes it: where another account may make it first, it is not the tool's.
      if (errno == ENOENT) return OthersMayWrite(st) ? changeable : "";
      return next + " cannot be read: " + std::strerror(errno);
    }
    // In a sticky folder only an entry of root's (or the program user's) stays his.
    if (OthersMayWrite(st) && (!(st.st_mode & S_ISVTX) || !TrustedOwner(ns.st_uid))) return changeable;
    if (S_ISLNK(ns.st_mode)) {
      if (!TrustedOwner(ns.st_uid)) return "the link " + next + " belongs to another account";
      if (++links > 40) return "too many links at " + next;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return next + " cannot be read: " + std::strerror(errno);
      target.resize(static_cast<size_t>(n));
      const std::vector<std::string> parts = PathParts(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (!target.empty() && target[0] == '/') at = "/";
      continue;
    }
    if (!S_ISDIR(ns.st_mode)) return "";  // a file or device ends the path
    at = next;
  }
}

}  // namespace

ToolTemporaryFolder::ToolTemporaryFolder(std::string path)
    : saved_(std::exchange(tool_temporary_folder, std::move(path))) {}

ToolTemporaryFolder::~ToolTemporaryFolder() { tool_temporary_folder = std::move(saved_); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      Kill();
      Wait();
    }
    CloseAll();
    pid_ = other.pid_;
    in_fd_ = other.in_fd_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    input_ = std::move(other.input_);
    input_pos_ = other.input_pos_;
    errors_ = std::move(other.errors_);
    reaped_ = other.reaped_;
    status_ = other.status_;
    signal_ = other.signal_;
    out_eof_ = other.out_eof_;
    other.pid_ = -1;
    other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Wait();
  }
  WipeString(input_);
  CloseAll();
}

void Process::CloseAll() {
  for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Process Process::Start(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options) {
  // A child that leaves before reading its input must not kill us with SIGPIPE.
  static const bool sigpipe_ignored = [] { ::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)sigpipe_ignored;

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = MergedEnvironment(options.env);
  std::vector<int> keep_fds = options.keep_fds;
  for (int fd : tool_descriptors)
    if (std::find(keep_fds.begin(), keep_fds.end(), fd) == keep_fds.end()) keep_fds.push_back(fd);
  // A root job's tool: its paths checked, then, where the kernel can, confined.
  std::unique_ptr<confinement::Ruleset> ruleset;
  if (root_job_active) {
    RefuseOthersPlaces(program, args, options);
    const int abi = StartsUnconfined(program) ? 0 : confinement::Abi();
    if (abi <= 0 && !StartsUnconfined(program)) confinement::NoteMissing();
    if (abi > 0) {
      std::set<int> fds;
      for (size_t i = 1; i < argv_s.size(); ++i) ToSelfPaths(argv_s[i], &fds);
      for (std::string& set : env_s) ToSelfPaths(set, &fds);
      for (int fd : tool_descriptors)
        if (fd > 2) fds.insert(fd);
      ruleset = std::make_unique<confinement::Ruleset>(abi);
      bool allowed = ruleset->Ok() && ruleset->AllowBeneath(std::string("/dev/null"));
      for (int fd : fds) {
        allowed = allowed && ruleset->AllowBeneath(fd);
        if (std::find(keep_fds.begin(), keep_fds.end(), fd) == keep_fds.end()) keep_fds.push_back(fd);
      }
      // A private folder that an argument names (by its path, checked above).
      for (const std::string& arg : args) {
        std::string folder;
        if (const std::string path = PathInArgument(arg);
            !path.empty() && OwnFdOfPathAny(path) < 0 && WalkToolPath(path, {}, &folder).empty() &&
            (PrivateFolder(folder) || ClosedFolderOnDiskWithoutModes(folder)))
          allowed = allowed && ruleset->AllowBeneath(folder);
      }
      // A place the job named that is not there yet allows nothing.
      for (const std::string& place : root_job_places)
        allowed = allowed && (ruleset->AllowBeneath(place) || errno == ENOENT);
      if (!allowed) throw ProcessError("cannot confine " + program + ": " + ruleset->Error());
    }
  }

  Process p;
  Pipe in, out, err;
  int out_file_fd = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    ~Cleanup() { posix_spawn_file_actions_destroy(fa); }
  } cleanup{&fa};

  try {
    if (options.input) {
      in.Open();
      posix_spawn_file_actions_adddup2(&fa, in.read, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!options.out_file.empty() && ruleset) {
      // A confined child could not make it: it is opened here, for the child alone.
      out_file_fd = ::open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out_file_fd < 0) throw ProcessError("cannot open " + options.out_file + ": " + std::strerror(errno));
      posix_spawn_file_actions_adddup2(&fa, out_file_fd, 1);
    } else if (!options.out_file.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (options.out == Stream::Capture) {
      out.Open();
      posix_spawn_file_actions_adddup2(&fa, out.write, 1);
    } else if (options.out == Stream::Discard) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.err == Stream::ToStdout) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else if (options.err == Stream::Capture) {
      err.Open();
      posix_spawn_file_actions_adddup2(&fa, err.write, 2);
    } else if (options.err == Stream::Discard) {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // dup2 onto itself clears the descriptor's close-on-exec mark in the child alone.
    for (int fd : keep_fds)
      if (fd > 2) posix_spawn_file_actions_adddup2(&fa, fd, fd);
    if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workdir.c_str());
  } catch (...) {
    for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write, out_file_fd})
      if (fd >= 0) ::close(fd);
    throw;
  }

  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = 0;
  std::string start_error;
  if (ruleset) {
    // The child is confined between fork and exec; no thread of the program
    // ever is.
    ChildPlan plan;
    plan.in = options.input ? in.read : -1;
    plan.out = out_file_fd >= 0 ? out_file_fd : options.out == Stream::Capture ? out.write
               : options.out == Stream::Discard                               ? -1
                                                                                : -2;
    plan.err = options.err == Stream::ToStdout  ? -3
               : options.err == Stream::Capture ? err.write
               : options.err == Stream::Discard ? -1
                                                : -2;
    plan.keep = keep_fds.data();
    plan.keep_count = keep_fds.size();
    plan.workdir = options.workdir.empty() ? nullptr : options.workdir.c_str();
    plan.ruleset = ruleset->Fd();
    const std::string path = FindProgram(program);
    bool confine_failed = false;
    rc = path.empty() ? ENOENT : ForkConfined(path.c_str(), argv.data(), envp.data(), plan, &pid, &confine_failed);
    if (confine_failed) {
      start_error = std::string("the kernel did not confine it: ") + std::strerror(rc);
      rc = -1;
    }
  } else {
    rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  for (int fd : {in.read, out.write, err.write, out_file_fd})
    if (fd >= 0) ::close(fd);
  if (rc != 0) {
    for (int fd : {in.write, out.read, err.read})
      if (fd >= 0) ::close(fd);
    if (rc == -1) throw ProcessError("cannot confine " + program + ": " + start_error);
    throw ProcessError("cannot start " + program + ": " + std::strerror(rc));
  }
  p.pid_ = pid;
  p.reaped_ = false;
  p.in_fd_ = in.write;
  p.out_fd_ = out.read;
  p.err_fd_ = err.read;
  p.out_eof_ = out.read < 0;
  if (options.input) {
    p.input_ = *options.input;
    ::fcntl(p.in_fd_, F_SETFL, O_NONBLOCK);
  }
  for (int fd : {p.in_fd_, p.out_fd_, p.err_fd_})
    if (fd >= 0) SetCloexec(fd);
  return p;
}

// Moves data between the child and us for up to timeout_ms: writes pending input,
// collects standard error, and appends at most one chunk of standard output to *out.
void Process::Pump(int timeout_ms, std::string* out) {
  if (in_fd_ >= 0 && input_pos_ >= input_.size()) {
    ::close(in_fd_);
    in_fd_ = -1;
    WipeString(input_);
  }
  pollfd fds[3];
  int n = 0;
  int in_i = -1, out_i = -1, err_i = -1;
  if (in_fd_ >= 0) { fds[n] = {in_fd_, POLLOUT, 0}; in_i = n++; }
  if (out_fd_ >= 0 && out) { fds[n] = {out_fd_, POLLIN, 0}; out_i = n++; }
  if (err_fd_ >= 0) { fds[n] = {err_fd_, POLLIN, 0}; err_i = n++; }
  if (n == 0) {
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return;
  }
  int r = ::poll(fds, n, timeout_ms);
  if (r <= 0) return;
  if (in_i >= 0 && fds[in_i].revents) {
    ssize_t w = ::write(in_fd_, input_.data() + input_pos_, input_.size() - input_pos_);
    if (w > 0) input_pos_ += static_cast<size_t>(w);
    if (w < 0 && errno != EAGAIN && errno != EINTR) input_pos_ = input_.size();  // child closed its input
  }
  char buf[kChunkSize];
  if (err_i >= 0 && fds[err_i].revents) {
    ssize_t got = ::read(err_fd_, buf, sizeof buf);
    if (got > 0) errors_.append(buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) { ::close(err_fd_); err_fd_ = -1; }
  }
  if (out_i >= 0 && fds[out_i].revents) {
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got > 0) out->append(buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) { ::close(out_fd_); out_fd_ = -1; out_eof_ = true; }
  }
}

std::optional<std::string> Process::ReadChunk(std::chrono::milliseconds wait) {
  std::string chunk;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (out_eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Pump(static_cast<int>(std::max<long long>(0, left.count())), &chunk);
    if (!chunk.empty()) return chunk;
    if (out_eof_) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::string();
  }
}

bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    else { status_ = -1; signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0; }
    return false;
  }
  return r == 0;
}

int Process::Wait() {
  // Drain the pipes so that a child writing much output does not block; stop
  // when they are closed, or when the child has ended and nothing more comes
  // (a grandchild may hold a pipe open).
  std::string sink;
  while (!out_eof_ || err_fd_ >= 0 || in_fd_ >= 0) {
    sink.clear();
    size_t before = errors_.size() + input_pos_;
    Pump(100, out_eof_ ? nullptr : &sink);
    bool progressed = !sink.empty() || errors_.size() + input_pos_ != before;
    if (!progressed && !Running()) break;
  }
  if (!reaped_ && pid_ > 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    else { status_ = -1; signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0; }
  }
  CloseAll();
  WipeString(input_);
  return status_;
}

void Process::Terminate() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

void Process::Kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

ProcessResult RunProcessChunks(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options,
                               const std::function<void(std::string_view)>& on_chunk) {
  Process p = Process::Start(program, args, options);
  ProcessResult result;
  for (;;) {
    std::optional<std::string> chunk = p.ReadChunk(std::chrono::milliseconds(100));
    if (!chunk) break;
    if (chunk->empty()) continue;
    result.output += *chunk;
    if (on_chunk) on_chunk(*chunk);
  }
  result.exit_code = p.Wait();
  result.signal = p.Signal();
  result.errors = p.Errors();
  return result;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  return RunProcessChunks(program, args, options, nullptr);
}

bool SudoAsksPassword() {
  try {
    ProcessOptions o;
    o.out = Stream::Discard;
    return RunProcess("sudo", {"-n", "-k", "true"}, o).exit_code != 0;
  } catch (const ProcessError&) {
    return true;
  }
}

std::vector<std::string> SudoArgs(const std::string& program, const std::vector<std::string>& args,
                                  bool with_password) {
  std::vector<std::string> a;
  if (with_password) a = {"-S", "-k", "-p", "", program};
  else a = {"-n", "-k", program};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

namespace {

// Prepares the sudo argument list and standard input of a root command.
std::vector<std::string> PrepareRoot(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& password, ProcessOptions& options) {
  if (options.input) throw std::invalid_argument("root commands: standard input carries the password");
  bool ask = SudoAsksPassword();
  if (ask) options.input = password + "\n";
  return SudoArgs(program, args, ask);
}

}  // namespace

ProcessResult RunAsRoot(const std::string& program, const std::vector<std::string>& args,
                        const std::string& password, ProcessOptions options) {
  std::vector<std::string> sudo_args = PrepareRoot(program, args, password, options);
  ProcessResult r = RunProcess("sudo", sudo_args, options);
  if (options.input) WipeString(*options.input);
  return r;
}

Process StartAsRoot(const std::string& program, const std::vector<std::string>& args,
                    const std::string& password, ProcessOptions options) {
  std::vector<std::string> sudo_args = PrepareRoot(program, args, password, options);
  Process p = Process::Start("sudo", sudo_args, options);
  if (options.input) WipeString(*options.input);
  return p;
}

void WipeString(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace velno
