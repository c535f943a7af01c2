// velno-cipher: the program's string cipher and enciphered data files from the
// command line.
//
//   velno-cipher encipher-text KEY TEXT     prints the cipher text of TEXT
//   velno-cipher decipher-text KEY HEX      prints the plain text of HEX
//   velno-cipher encipher-file KEY IN OUT   stores the plain file IN as the
//                                           enciphered data file OUT
//   velno-cipher decipher-file KEY IN       prints the plain text of the data
//                                           file IN (from its XML declaration on,
//                                           lines joined without separators)
//
// KEY is the key text itself, or the word "data" for the program's data key.
// Exit status 0 on success; otherwise a message on standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>

#include "core/cipher.h"
#include "core/cipherfile.h"
#include "core/keys.h"

namespace {

constexpr const char* kUsage =
    "usage: velno-cipher encipher-text KEY TEXT\n"
    "       velno-cipher decipher-text KEY HEX\n"
    "       velno-cipher encipher-file KEY IN OUT\n"
    "       velno-cipher decipher-file KEY IN\n"
    "KEY is the key text, or the word \"data\" for the data key.\n";

std::string ResolveKey(const std::string& arg) { return arg == "data" ? velno::BuildDataKey() : arg; }

std::string ReadPlainFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot read " + path);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool Print(const std::string& text, bool line_end) {
  std::cout << text;
  if (line_end) std::cout << '\n';
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = argv[1];
  auto want = [&](int n) {
    if (argc != n + 2) {
      std::cerr << "velno-cipher: " << command << " takes " << n << " arguments\n" << kUsage;
      return false;
    }
    return true;
  };

  if (command == "encipher-text") {
    if (!want(2)) return 2;
    return Print(velno::EncipherText(argv[3], ResolveKey(argv[2])), true) ? 0 : 1;
  }
  if (command == "decipher-text") {
    if (!want(2)) return 2;
    return Print(velno::DecipherText(argv[3], ResolveKey(argv[2])), true) ? 0 : 1;
  }
  if (command == "encipher-file") {
    if (!want(3)) return 2;
    velno::WriteCipheredFileWithKey(argv[4], ReadPlainFile(argv[3]), ResolveKey(argv[2]));
    return 0;
  }
  if (command == "decipher-file") {
    if (!want(2)) return 2;
    const std::string text = velno::ReadCipheredFileWithKey(argv[3], ResolveKey(argv[2]));
    if (text.empty()) {
      std::cerr << "velno-cipher: " << argv[3]
                << ": no line deciphers to the XML declaration with this key (or the file is damaged)\n";
      return 1;
    }
    return Print(text, false) ? 0 : 1;
  }
  std::cerr << "velno-cipher: unknown command \"" << command << "\"\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "velno-cipher: " << e.what() << '\n';
    return 1;
  }
}
