// The string cipher against the real `openssl enc -aes-128-ecb -nopad`, its
// framing rules, and the stored data key.
#include "core/cipher.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "cipher_fixtures.h"
#include "core/keys.h"

namespace velno {
namespace {

using test::FramedText;
using test::FromHex;
using test::KeyBlockOf;
using test::OpensslEcb;
using test::RandomBytes;
using test::ToHex;
using test::TrimLow;

// Random keys (0 to 24 bytes, so some are cut at 16) and random texts (0 to
// 80 bytes of any value); per key, all texts go through openssl at once: in
// ECB mode the cipher of the joined blocks is the join of the ciphers.
TEST(CipherTest, AgreesWithOpensslOnRandomTextsAndKeys) {
  // The temporary folder is handed to every OpensslEcb call below, together with the 16-byte key
  // block.
  test::TempDir dir;
  // A fixed seed draws the same keys and texts on every run, so a failing case comes back
  // unchanged.
  std::mt19937 rng(20260117);
  std::uniform_int_distribution<size_t> key_len(0, 24), text_len(0, 80);
  // Each 16-byte block gives 32 upper-case digits, so any cipher is whole groups of 32; the empty
  // text matches the empty string.
  const std::regex upper_hex("^([0-9A-F]{32})*$");
  for (int k = 0; k < 30; ++k) {
    const std::string key = RandomBytes(rng, key_len(rng), 1);
    std::vector<std::string> texts;
    std::string joined;
    for (int t = 0; t < 12; ++t) {
      texts.push_back(RandomBytes(rng, text_len(rng)));
      // FramedText gives the bytes as they are enciphered, so each text starts on a block boundary
      // of joined and its slice of the reference lines up with it.
      joined += FramedText(texts.back());
    }
    // The fourth argument is false here and true where the tests decipher, so this run enciphers
    // the whole joined text with one key block.
    const std::string reference = OpensslEcb(KeyBlockOf(key), joined, false, dir);
    // Without padding openssl gives exactly as many bytes as it gets; any other size would shift
    // every later slice.
    ASSERT_EQ(reference.size(), joined.size());

    // One object serves all twelve texts, so a call that left state behind would change the later
    // results.
    TextCipher reused(key);
    size_t pos = 0;
    for (const auto& text : texts) {
      // pos moves by the framed size: a 17-byte text takes 32 bytes of the reference, which become
      // 64 digits.
      const size_t n = FramedText(text).size();
      const std::string expected = ToHex(reference.substr(pos, n));
      pos += n;
      const std::string hex = EncipherText(text, key);
      EXPECT_EQ(hex, expected) << "key " << ToHex(key) << " text " << ToHex(text);
      EXPECT_TRUE(std::regex_match(hex, upper_hex));
      EXPECT_EQ(reused.Encipher(text), expected);
      // Deciphering gives back TrimLow of the text, not the text, since the blanks added by
      // framing are removed with the other low bytes at both ends.
      EXPECT_EQ(DecipherText(expected, key), TrimLow(text));
      EXPECT_EQ(reused.Decipher(expected), TrimLow(text));
    }
  }
}

TEST(CipherTest, DeciphersLikeOpenssl) {
  test::TempDir dir;
  std::mt19937 rng(7);
  const std::string key = "some key";
  // Any 16-byte block deciphers, so 40 random blocks stand for a cipher text and openssl gives 640
  // plain bytes.
  const std::string cipher = RandomBytes(rng, 16 * 40);
  const std::string plain = OpensslEcb(KeyBlockOf(key), cipher, true, dir);
  EXPECT_EQ(DecipherText(ToHex(cipher), key), TrimLow(plain));
  // With its flag false ToHex writes the other letter case, and DecipherText must read both the
  // same way.
  EXPECT_EQ(DecipherText(ToHex(cipher, false), key), TrimLow(plain));
}

TEST(CipherTest, BlockFraming) {
  const std::string key = "k";
  // An empty text makes no block at all, in either direction.
  EXPECT_EQ(EncipherText("", key), "");
  EXPECT_EQ(DecipherText("", key), "");
  // Sixteen bytes fill one block exactly, so no further block is added: 32 digits.
  EXPECT_EQ(EncipherText(std::string(16, 'a'), key).size(), 32u);
  const std::string seventeen = std::string(16, 'a') + "b";
  const std::string hex = EncipherText(seventeen, key);
  // Seventeen bytes need two blocks, 2 × 32 = 64 digits.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 32), EncipherText(std::string(16, 'a'), key));
  // The second block is "b" filled with 15 blanks, and ECB enciphers it alone, so its digits equal
  // those of that block on its own.
  EXPECT_EQ(hex.substr(32), EncipherText("b" + std::string(15, ' '), key));
  EXPECT_EQ(hex.substr(32), EncipherText("b", key));
}

TEST(CipherTest, KeyBlockIsFirstSixteenBytesFilledWithBlanks) {
  const std::string text = "the same text";
  // Only the first 16 key bytes count; "XYZ" after them changes nothing.
  EXPECT_EQ(EncipherText(text, "0123456789abcdefXYZ"), EncipherText(text, "0123456789abcdef"));
  // A short key is filled with blanks to 16 bytes: 3 + 13.
  EXPECT_EQ(EncipherText(text, "key"), EncipherText(text, "key" + std::string(13, ' ')));
  // An empty key becomes a block of 16 blanks.
  EXPECT_EQ(EncipherText(text, ""), EncipherText(text, std::string(16, ' ')));
  // One changed key byte changes the cipher, so the key bytes really take part.
  EXPECT_NE(EncipherText(text, "key"), EncipherText(text, "kez"));
}

TEST(CipherTest, DeciphersTrimmedOfLowBytesAtBothEnds) {
  const std::string key = "trim";
  struct Case {
    std::string plain, back;
  } cases[] = {
      {" \t\r\n abc def \t\r\n", "abc def"},
      {std::string(40, ' '), ""},
      {std::string("\x01\x1F" "x" "\x00", 4), "x"},
      {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},  // bytes above 0x7F are kept
      {"a\x7F", "a\x7F"},
      {"in  side", "in  side"},
  };
  // Bytes up to the blank are cut at both ends, inner blanks and bytes from 0x7F up stay; the
  // third case gives its length so the NUL belongs to the text.
  for (const auto& c : cases) EXPECT_EQ(DecipherText(EncipherText(c.plain, key), key), c.back) << c.plain;
}

TEST(CipherTest, IncompleteCipherText) {
  const std::string key = "short";
  // Twenty bytes need two blocks.
  const std::string hex = EncipherText("0123456789abcdef0123", key);  // 64 digits
  // A missing pair is a blank byte; a lone last digit is ignored, whatever it is.
  const std::string blank_pair = "20";
  // With 31 digits the lone last digit is dropped and the missing 16th byte reads as the blank
  // pair.
  EXPECT_EQ(DecipherText(hex.substr(0, 31), key), DecipherText(hex.substr(0, 30) + blank_pair, key));
  // A lone last digit is ignored even when it is no hexadecimal digit, instead of throwing.
  EXPECT_EQ(DecipherText(hex.substr(0, 30) + "Z", key), DecipherText(hex.substr(0, 30) + blank_pair, key));
  std::string blank_block;
  for (int i = 0; i < 16; ++i) blank_block += blank_pair;
  // A 33rd digit alone still opens a second block, which is read as 16 blank bytes.
  EXPECT_EQ(DecipherText(hex.substr(0, 33), key), DecipherText(hex.substr(0, 32) + blank_block, key));
  // Forty digits are 20 bytes, 4 into the second block; the 24 digits added fill its other 12
  // bytes.
  EXPECT_EQ(DecipherText(hex.substr(0, 40), key),
            DecipherText(hex.substr(0, 40) + blank_block.substr(8), key));
}

TEST(CipherTest, NonHexadecimalPairThrows) {
  const std::string key = "k";
  const std::string good = EncipherText("some text", key);
  for (std::string bad : {good.substr(0, 10) + " " + good.substr(11), good.substr(0, 4) + "G" + good.substr(5),
                          good.substr(0, 30) + "\n1", std::string("-1") + good.substr(2), std::string("0x")}) {
    EXPECT_THROW(DecipherText(bad, key), ConversionError) << bad;
    TextCipher cipher(key);
    // out starts filled to show that a refused line clears it instead of leaving old or partial
    // text.
    std::string out = "left over";
    EXPECT_FALSE(cipher.TryDecipher(bad, out));
    EXPECT_EQ(out, "");
    // The object stays usable after a refused line.
    EXPECT_EQ(cipher.Decipher(good), "some text");
  }
}

TEST(CipherTest, ManyThreadsAtOnce) {
  std::vector<std::pair<std::string, std::string>> work;  // key, text
  std::mt19937 rng(3);
  // Texts grow by 7 bytes from 5 to 110, so keys and lengths differ from entry to entry.
  for (int i = 0; i < 16; ++i) work.emplace_back("key" + std::to_string(i), RandomBytes(rng, 5 + i * 7, 33));
  std::vector<std::string> expected;
  // Expected values come from this thread before any worker starts.
  for (const auto& [key, text] : work) expected.push_back(EncipherText(text, key));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        // The index mixes round and thread, so several threads use the same key at once; for
        // thread 3 in round 2, (14 + 3) % 16 = 1.
        size_t i = static_cast<size_t>(round * 7 + t) % work.size();
        const auto& [key, text] = work[i];
        // Workers count failures in an atomic instead of asserting, since eight threads write to
        // it.
        if (EncipherText(text, key) != expected[i] || DecipherText(expected[i], key) != TrimLow(text)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The data key is built only from its stored form, which openssl deciphers too.
TEST(KeysTest, StoredDataKey) {
  test::TempDir dir;
  const std::string constant = StoredDataKeyConstant();
  EXPECT_TRUE(std::regex_match(constant, std::regex("^([0-9A-F]{32})+$"))) << "stored constant malformed";
  EXPECT_EQ(BuildDataKey(), VELNO_TEST_DATA_KEY);
  // openssl, given the key from KeyString, must decipher the stored constant to the same data key.
  EXPECT_EQ(TrimLow(OpensslEcb(KeyBlockOf(KeyString()), FromHex(constant), true, dir)), VELNO_TEST_DATA_KEY);
  // Enciphering the plain key gives the constant digit for digit, so the stored form is this
  // cipher's own output.
  EXPECT_EQ(EncipherText(VELNO_TEST_DATA_KEY, KeyString()), constant);

  const std::string header = test::ReadFile(std::string(VELNO_BINARY_DIR) + "/core/generated/velno_keys.h");
  ASSERT_NE(header, "");
  // The generated header may hold only the enciphered form, never the plain key.
  EXPECT_EQ(header.find(VELNO_TEST_DATA_KEY), std::string::npos) << "plain data key in the generated header";
  EXPECT_NE(header.find(constant), std::string::npos);
}

}  // namespace
}  // namespace velno
