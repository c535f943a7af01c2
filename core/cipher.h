// The program's string cipher: AES-128 in ECB mode over 16-byte blocks, with
// this framing around the block cipher:
//   - key block: the first 16 bytes of the key text, filled up with blanks
//     (an empty key gives 16 blanks; bytes after the 16th are ignored);
//   - the text is cut into 16-byte blocks, the last one filled up with blanks
//     (an empty text gives no block, a multiple of 16 bytes no extra block);
//   - cipher text: upper-case hexadecimal, 32 digits per block, nothing else;
//   - reading cipher text back: chunks of 32 characters, the last one may be
//     shorter; both letter cases are accepted; a byte whose pair is missing is
//     a blank (0x20) and a lone last digit is ignored; a pair that is not two
//     hexadecimal digits throws ConversionError;
//   - the deciphered text loses every byte of value 0x20 or less (blanks, tabs,
//     line ends, control characters) at both ends.
// Texts and keys are byte strings: a multi-byte UTF-8 character may be split
// across two blocks. A wrong key is not detected here.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velno {

// Cipher text that holds a pair which is not two hexadecimal digits.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pure functions, safe to call from any thread at the same time.
std::string EncipherText(std::string_view text, std::string_view key);
std::string DecipherText(std::string_view hex, std::string_view key);

// The same cipher bound to one key, for many lines: one cipher context for
// all of them and buffers that are reused from line to line. An object is
// used by one thread at a time; make one per file or per thread.
class TextCipher {
 public:
  explicit TextCipher(std::string_view key);
  ~TextCipher();
  TextCipher(const TextCipher&) = delete;
  TextCipher& operator=(const TextCipher&) = delete;

  std::string Encipher(std::string_view text);
  std::string Decipher(std::string_view hex);

  // Appends the cipher text of `text` to `out`.
  void EncipherAppend(std::string_view text, std::string& out);
  // Deciphers into `out` (replacing its content). False, with `out` empty,
  // when the cipher text holds a pair that is not two hexadecimal digits;
  // this form never throws ConversionError.
  bool TryDecipher(std::string_view hex, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velno
