#include "core/cipher.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace velno {

namespace {

constexpr size_t kBlock = 16;
constexpr unsigned char kBlank = 0x20;
// Longest piece handed to the block cipher in one call (its lengths are int).
constexpr size_t kPiece = size_t{1} << 20;

const char kHexDigits[] = "0123456789ABCDEF";

// Value of a hexadecimal digit, -1 for any other byte.
constexpr std::array<signed char, 256> MakeHexTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  return t;
}
constexpr std::array<signed char, 256> kHexValue = MakeHexTable();

const EVP_CIPHER* Aes128Ecb() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // Fetched once: an implicit fetch on every context set-up costs more than
  // enciphering a short line.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  if (cipher != nullptr) return cipher;
#endif
  return EVP_aes_128_ecb();
}

std::array<unsigned char, kBlock> KeyBlock(std::string_view key) {
  std::array<unsigned char, kBlock> block;
  block.fill(kBlank);
  std::memcpy(block.data(), key.data(), std::min(key.size(), kBlock));
  return block;
}

void Trim(std::string& s) {
  auto low = [](char c) { return static_cast<unsigned char>(c) <= kBlank; };
  size_t end = s.size();
  while (end > 0 && low(s[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && low(s[begin])) ++begin;
  if (begin > 0 || end < s.size()) s.assign(s, begin, end - begin);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CtxPtr NewContext(const std::array<unsigned char, kBlock>& key, bool encipher) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher: cannot create a cipher context");
  int ok = encipher ? EVP_EncryptInit_ex(ctx.get(), Aes128Ecb(), nullptr, key.data(), nullptr)
                    : EVP_DecryptInit_ex(ctx.get(), Aes128Ecb(), nullptr, key.data(), nullptr);
  if (ok != 1) throw std::runtime_error("cipher: cannot set up AES-128");
  // The framing fills the blocks itself; ECB keeps no state between calls,
  // so the context serves any number of whole-block updates.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Runs whole blocks through the context; n is a multiple of 16.
void RunBlocks(EVP_CIPHER_CTX* ctx, bool encipher, const unsigned char* in, size_t n, unsigned char* out) {
  while (n > 0) {
    size_t piece = std::min(n, kPiece);
    int outl = 0;
    int ok = encipher ? EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(piece))
                      : EVP_DecryptUpdate(ctx, out, &outl, in, static_cast<int>(piece));
    if (ok != 1 || static_cast<size_t>(outl) != piece) throw std::runtime_error("cipher: AES-128 failed");
    in += piece;
    out += piece;
    n -= piece;
  }
}

}  // namespace

struct TextCipher::Impl {
  std::array<unsigned char, kBlock> key;
  CtxPtr enc;
  CtxPtr dec;
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;

  EVP_CIPHER_CTX* Enc() {
    if (!enc) enc = NewContext(key, true);
    return enc.get();
  }
  EVP_CIPHER_CTX* Dec() {
    if (!dec) dec = NewContext(key, false);
    return dec.get();
  }
};

TextCipher::TextCipher(std::string_view key) : impl_(std::make_unique<Impl>()) { impl_->key = KeyBlock(key); }

TextCipher::~TextCipher() = default;

void TextCipher::EncipherAppend(std::string_view text, std::string& out) {
  if (text.empty()) return;
  const size_t blocks = (text.size() + kBlock - 1) / kBlock;
  const size_t bytes = blocks * kBlock;
  auto& in = impl_->in;
  auto& cipher = impl_->out;
  in.resize(bytes);
  cipher.resize(bytes);
  std::memcpy(in.data(), text.data(), text.size());
  std::fill(in.begin() + static_cast<std::ptrdiff_t>(text.size()), in.end(), kBlank);
  RunBlocks(impl_->Enc(), true, in.data(), bytes, cipher.data());

  const size_t start = out.size();
  out.resize(start + 2 * bytes);
  char* p = out.data() + start;
  for (size_t i = 0; i < bytes; ++i) {
    *p++ = kHexDigits[cipher[i] >> 4];
    *p++ = kHexDigits[cipher[i] & 0x0F];
  }
}

std::string TextCipher::Encipher(std::string_view text) {
  std::string out;
  EncipherAppend(text, out);
  return out;
}

bool TextCipher::TryDecipher(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.empty()) return true;
  // Chunks of 32 digits; the last one may be shorter. Byte k of the whole
  // text is the pair at 2k (chunks start at multiples of 32, so a pair never
  // crosses a chunk); a byte without a complete pair is a blank.
  const size_t blocks = (hex.size() + 2 * kBlock - 1) / (2 * kBlock);
  const size_t bytes = blocks * kBlock;
  auto& in = impl_->in;
  in.resize(bytes);
  const size_t pairs = hex.size() / 2;
  const auto* h = reinterpret_cast<const unsigned char*>(hex.data());
  for (size_t k = 0; k < pairs; ++k) {
    int hi = kHexValue[h[2 * k]];
    int lo = kHexValue[h[2 * k + 1]];
    if ((hi | lo) < 0) return false;
    in[k] = static_cast<unsigned char>((hi << 4) | lo);
  }
  std::fill(in.begin() + static_cast<std::ptrdiff_t>(pairs), in.end(), kBlank);

  out.resize(bytes);
  RunBlocks(impl_->Dec(), false, in.data(), bytes, reinterpret_cast<unsigned char*>(out.data()));
  Trim(out);
  return true;
}

std::string TextCipher::Decipher(std::string_view hex) {
  std::string out;
  if (!TryDecipher(hex, out)) {
    // Name the first pair that is not hexadecimal.
    for (size_t k = 0; 2 * k + 1 < hex.size(); ++k) {
      unsigned char a = static_cast<unsigned char>(hex[2 * k]);
      unsigned char b = static_cast<unsigned char>(hex[2 * k + 1]);
      if (kHexValue[a] < 0 || kHexValue[b] < 0) {
        throw ConversionError("cipher text: \"" + std::string(hex.substr(2 * k, 2)) + "\" at position " +
                              std::to_string(2 * k) + " is not a hexadecimal pair");
      }
    }
    throw ConversionError("cipher text: not a hexadecimal text");
  }
  return out;
}

namespace {

// One cipher per thread, kept for the last key it was asked for: callers that
// decipher many values with the data key do not set up a context each time.
TextCipher& ThreadCipher(std::string_view key) {
  thread_local std::array<unsigned char, kBlock> cached_key{};
  thread_local std::unique_ptr<TextCipher> cached;
  auto block = KeyBlock(key);
  if (!cached || block != cached_key) {
    cached = std::make_unique<TextCipher>(key);
    cached_key = block;
  }
  return *cached;
}

}  // namespace

std::string EncipherText(std::string_view text, std::string_view key) {
  if (text.empty()) return {};
  return ThreadCipher(key).Encipher(text);
}

std::string DecipherText(std::string_view hex, std::string_view key) {
  if (hex.empty()) return {};
  return ThreadCipher(key).Decipher(hex);
}

}  // namespace velno
