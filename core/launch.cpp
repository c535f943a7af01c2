#include "core/launch.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/settings.h"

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

void ApplyStartupLanguage(Translator& translator, const std::vector<std::string>& args, const char* lang_env,
                          const std::string& stored) {
  std::string code;
  if (!HasCommandLineLanguage(args) && translator.FindFile(stored)) {
    code = stored;
  } else {
    code = StartupLanguage(args, lang_env);
    // A stored choice whose file is refused is named, also when another language is used.
    if (!HasCommandLineLanguage(args) && !stored.empty() && stored != code) translator.LogRefusedFile(stored);
  }
  if (!code.empty()) translator.Apply(code);
}

std::string StoredLanguage() {
  // The first start has no settings file yet, and reading makes none.
  if (!SettingsFileExists()) return {};
  try {
    return ReadSettingString("Settings", "language", "");
  } catch (...) {
    return {};
  }
}

}  // namespace velno
