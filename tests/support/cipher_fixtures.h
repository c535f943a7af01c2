// Test helpers around the string cipher: the real `openssl enc` as the
// reference AES-128-ECB, hexadecimal conversions and random byte texts.
#pragma once

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "test_support.h"

namespace velno::test {

inline std::string ToHex(std::string_view bytes, bool upper = true) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 0x0F];
  }
  return hex;
}

inline std::string FromHex(std::string_view hex) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not hexadecimal");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hexadecimal text");
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(v(hex[i]) * 16 + v(hex[i + 1]));
  return bytes;
}

// The 16-byte key block of a key text: its first 16 bytes, filled with blanks.
inline std::string KeyBlockOf(std::string_view key) {
  std::string block(key.substr(0, std::min<size_t>(key.size(), 16)));
  block.resize(16, ' ');
  return block;
}

// The text filled up with blanks to a whole number of 16-byte blocks.
inline std::string FramedText(std::string_view text) {
  std::string framed(text);
  framed.resize((framed.size() + 15) / 16 * 16, ' ');
  return framed;
}

// Runs `openssl enc -aes-128-ecb -nopad` (with -d to decipher) on `data`, a
// whole number of blocks, under the 16-byte key block; files live in `dir`.
inline std::string OpensslEcb(const std::string& key_block, const std::string& data, bool decipher,
                              const TempDir& dir) {
  const std::string in = dir / "openssl-in.bin";
  const std::string out = dir / "openssl-out.bin";
  WriteFile(in, data);
  std::vector<std::string> args = {"enc", decipher ? "-d" : "-e", "-aes-128-ecb", "-nopad",
                                   "-K", ToHex(key_block), "-in", in, "-out", out};
  ProcessOptions options;
  options.err = Stream::Capture;
  ProcessResult r = RunProcess("openssl", args, options);
  if (!r.Ok()) throw std::runtime_error("openssl failed: " + r.errors);
  return ReadFile(out);
}

// Random bytes of the given length; any value from `lo` to 255.
inline std::string RandomBytes(std::mt19937& rng, size_t length, int lo = 0) {
  std::uniform_int_distribution<int> byte(lo, 255);
  std::string s(length, '\0');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// Removes bytes of value 0x20 or less at both ends, as deciphering does.
inline std::string TrimLow(std::string_view s) {
  auto low = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && low(s.front())) s.remove_prefix(1);
  while (!s.empty() && low(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace velno::test
