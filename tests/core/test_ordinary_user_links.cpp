// The program run as an ordinary user: a link of his own, or one of root's,
// to a shared folder (root's 1777, like /tmp) is followed as it stands, as
// the image's folder, the output folder, a destination and TMPDIR. The
// checks run in a child process that has become the account nobody, through
// the library as the program would call it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/held_place.h"
#include "core/job_folder.h"
#include "core/link_walk.h"
#include "test_support.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

// Runs check in a child process that has dropped to nobody (his group, no
// supplementary groups); what check returns ("" when all went well) comes
// back as the result.
std::string AsNobody(const passwd& nobody, const std::function<std::string()>& check) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string said;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody.pw_gid) != 0 || ::setuid(nobody.pw_uid) != 0 ||
        ::geteuid() != nobody.pw_uid)
      said = "the child did not become nobody";
    else
      said = check();
    (void)!::write(pipefd[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += "the child ended abnormally";
  return said;
}

// What the program, run as the user, does through link (a link to a shared
// folder that holds root's readable image.iso): "" when every place works.
std::string UseThrough(const std::string& link) {
  std::string out;
  const LinkWalk image = WalkPath(link + "/image.iso", WalkFor::kFile);
  if (!image.Found()) out += "the image: " + image.Refusal() + "\n";
  for (const char* what : {"the output folder", "a destination"}) {
    std::string why;
    const HeldFolder held = HeldFolder::WalkToWrite(link, &why);
    if (!held) {
      out += std::string(what) + ": " + why + "\n";
      continue;
    }
    std::string name;
    const int fd = held.CreateTemp(".made-", &name, 0644);
    if (fd < 0) out += std::string(what) + ": nothing can be made in it\n";
    else ::close(fd);
    if (fd >= 0 && !held.Rename(name, name + ".done")) out += std::string(what) + ": no rename\n";
    if (fd >= 0 && !held.Remove(name + ".done")) out += std::string(what) + ": no removal\n";
  }
  EnvVar tmpdir("TMPDIR", link.c_str());
  std::string why;
  if (!HeldFolder::SystemTemp(&why)) out += "TMPDIR: " + why + "\n";
  if (!JobFolder::Make(&why)) out += "TMPDIR, a job folder: " + why + "\n";
  return out;
}

TEST(OrdinaryUserTest, HisOwnLinkOrRootsToASharedFolderIsFollowedAsItStands) {
  const passwd* found = ::getpwnam("nobody");
  if (::geteuid() != 0 || !found) GTEST_SKIP() << "needs root (to become nobody) and the user nobody";
  const passwd nobody = *found;
  TempDir base;
  fs::permissions(base.path(), fs::perms(0755));
  const std::string shared = base / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  WriteFile(shared + "/image.iso", "an image\n");
  fs::permissions(shared + "/image.iso", fs::perms(0644));
  const std::string home = base / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
  // root's link
  ASSERT_EQ(::symlink(shared.c_str(), (base / "roots-link").c_str()), 0);

  EXPECT_EQ(AsNobody(nobody,
                     [&] {
                       const std::string mine = home + "/link";
                       if (::symlink(shared.c_str(), mine.c_str()) != 0) return std::string("no link of his own");
                       return UseThrough(mine);
                     }),
            "")
      << "through his own link";
  EXPECT_EQ(AsNobody(nobody, [&] { return UseThrough(base / "roots-link"); }), "") << "through root's link";
  // What he made went again.
  for (const auto& e : fs::directory_iterator(shared)) EXPECT_EQ(e.path().filename(), "image.iso") << e.path();
}

}  // namespace
}  // namespace velno::test
