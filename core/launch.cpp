#include "core/launch.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace velno {

std::string ExecutableFolder(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe;
  if (n > 0) {
    exe.assign(buf, static_cast<size_t>(n));
  } else if (argv0 && ::realpath(argv0, buf)) {
    exe = buf;
  }
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

void ApplyStartupLanguage(Translator& translator, const std::vector<std::string>& args, const char* lang_env) {
  const std::string code = StartupLanguage(args, lang_env);
  if (!code.empty()) translator.Apply(code);
}

}  // namespace velno
