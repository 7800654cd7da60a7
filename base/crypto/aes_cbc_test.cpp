/*
 * Tests AES-CBC against published vectors for all three key sizes, round trips at every pad
 * length, strict padding checks and size validation. The published ciphertexts have no padding
 * block, so the tests build or trim blocks with AesCbcEncrypt itself, using the fact that CBC
 * output for earlier blocks does not depend on later ones.
 */
#include "base/crypto/aes_cbc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nuvrel::base {
namespace {

using ::testing::HasSubstr;

// Reads pairs of lower-case hex digits only. A trailing odd digit is dropped.
std::string unhex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

// NIST SP 800-38A, F.2: the same IV and four-block plaintext under each key size.
const std::string kIv = unhex("000102030405060708090a0b0c0d0e0f");
const std::string kPlain = unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

struct NistCase {
  const char* name;
  std::string key;
  std::string cipher;
};

std::vector<NistCase> nistCases() {
  return {
      {"AES-128", unhex("2b7e151628aed2a6abf7158809cf4f3c"),
       unhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")},
      {"AES-192", unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"),
       unhex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
             "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd")},
      {"AES-256", unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
       unhex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b")},
  };
}

TEST(AesCbcTest, NistVectorsWithPadding) {
  for (const NistCase& c : nistCases()) {
    SCOPED_TRACE(c.name);
    // The plaintext is block-aligned, so encryption appends one whole pad block.
    auto enc = AesCbcEncrypt(c.key, kIv, kPlain);
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    // 64 bytes of block-aligned plaintext gain one full pad block: 64 + 16 = 80.
    ASSERT_EQ(enc->size(), 80u);
    // CBC output for the first four blocks does not depend on the pad block, so it must match the
    // published ciphertext exactly.
    EXPECT_EQ(enc->substr(0, 64), c.cipher);

    // Decrypt the published ciphertext followed by the pad block chained from
    // its last block (CBC with that block as IV).
    auto pad_block = AesCbcEncrypt(c.key, c.cipher.substr(48), "");
    ASSERT_TRUE(pad_block.has_value());
    ASSERT_EQ(pad_block->size(), 16u);
    auto dec = AesCbcDecrypt(c.key, kIv, c.cipher + *pad_block);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    EXPECT_EQ(*dec, kPlain);
  }
}

TEST(AesCbcTest, RoundTripEveryPadLength) {
  for (const NistCase& c : nistCases()) {
    // Lengths 0 to 33 reach every pad length from 1 to 16 at least twice, including the full-block
    // pad at lengths 0, 16 and 32.
    for (size_t n = 0; n <= 33; ++n) {
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(n));
      std::string text;
      for (size_t i = 0; i < n; ++i) text += static_cast<char>(i * 7 + 1);
      auto enc = AesCbcEncrypt(c.key, kIv, text);
      ASSERT_TRUE(enc.has_value());
      // n = 15 gives 16 bytes, n = 16 gives 32 and n = 33 gives 48, because the pad always adds 1
      // to 16 bytes.
      EXPECT_EQ(enc->size(), (n / 16 + 1) * 16);
      auto dec = AesCbcDecrypt(c.key, kIv, *enc);
      ASSERT_TRUE(dec.has_value()) << dec.error().Message();
      EXPECT_EQ(*dec, text);
    }
  }
}

TEST(AesCbcTest, PaddingCheckedStrictly) {
  const std::string key = nistCases()[0].key;
  // Each case is the decrypted last block; the ciphertext that yields it is the
  // first block of its encryption.
  struct Case {
    const char* name;
    std::string block;
    bool ok;
    // The expected error strings end with a space so that "pad length 1" cannot also match "pad
    // length 17".
    std::string want;  // plaintext when ok, else part of the error text
  };
  const Case cases[] = {
      {"one pad byte", std::string(15, 'a') + '\x01', true, std::string(15, 'a')},
      {"whole pad block", std::string(16, '\x10'), true, ""},
      {"three pad bytes", std::string(13, 'b') + "\x03\x03\x03", true, std::string(13, 'b')},
      {"pad length zero", std::string(15, 'a') + '\x00', false, "pad length 0 "},
      {"pad length 17", std::string(15, 'a') + '\x11', false, "pad length 17 "},
      {"pad length 255", std::string(15, 'a') + '\xff', false, "pad length 255 "},
      {"mixed pad bytes", std::string(13, 'b') + "\x02\x03\x03", false, "last 3 bytes"},
      {"pad reaching into data", std::string(15, 'b') + '\x02', false, "last 2 bytes"},
      {"16 claimed, first differs", '\x0f' + std::string(15, '\x10'), false, "last 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encrypting a 16-byte block yields 32 bytes. Its first block, decrypted alone under the same
    // key and IV, returns c.block as the plaintext whose padding is then checked.
    auto enc = AesCbcEncrypt(key, kIv, c.block);
    ASSERT_TRUE(enc.has_value());
    auto dec = AesCbcDecrypt(key, kIv, enc->substr(0, 16));
    if (c.ok) {
      ASSERT_TRUE(dec.has_value()) << dec.error().Message();
      EXPECT_EQ(*dec, c.want);
    } else {
      ASSERT_FALSE(dec.has_value());
      EXPECT_THAT(dec.error().Message(), HasSubstr("invalid PKCS#7 padding"));
      EXPECT_THAT(dec.error().Message(), HasSubstr(c.want));
    }
  }
}

TEST(AesCbcTest, BadSizesAreErrors) {
  const std::string key(16, 'k');
  const std::string iv(16, 'i');
  const std::string block(16, 'c');
  struct Case {
    const char* name;
    std::string key, iv, cipher;
    const char* want;
  };
  const Case cases[] = {
      {"empty key", "", iv, block, "invalid AES key size 0 bytes"},
      {"15-byte key", std::string(15, 'k'), iv, block, "invalid AES key size 15 bytes"},
      {"17-byte key", std::string(17, 'k'), iv, block, "invalid AES key size 17 bytes"},
      {"64-byte key", std::string(64, 'k'), iv, block, "invalid AES key size 64 bytes"},
      {"short IV", key, std::string(15, 'i'), block, "IV size 15 bytes"},
      {"long IV", key, std::string(32, 'i'), block, "IV size 32 bytes"},
      {"empty ciphertext", key, iv, "", "ciphertext length 0"},
      {"partial block", key, iv, std::string(15, 'c'), "ciphertext length 15"},
      {"block and a byte", key, iv, std::string(17, 'c'), "ciphertext length 17"},
      {"ragged tail", key, iv, std::string(47, 'c'), "ciphertext length 47"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = AesCbcDecrypt(c.key, c.iv, c.cipher);
    ASSERT_FALSE(dec.has_value());
    EXPECT_THAT(dec.error().Message(), HasSubstr(c.want));
  }
  // Encryption runs the same key and IV validation as decryption, although it has no ciphertext
  // length to check.
  EXPECT_THAT(AesCbcEncrypt(std::string(20, 'k'), iv, "x").error().Message(),
              HasSubstr("invalid AES key size 20 bytes"));
  EXPECT_THAT(AesCbcEncrypt(key, "", "x").error().Message(), HasSubstr("IV size 0 bytes"));
}

TEST(AesCbcTest, WrongKeyDoesNotYieldThePlaintext) {
  const std::string key(32, 'k');
  const std::string iv(16, 'i');
  const std::string text = "a secret token value";
  auto enc = AesCbcEncrypt(key, iv, text);
  ASSERT_TRUE(enc.has_value());
  std::string other = key;
  // Flipping one bit of the key is enough to change the whole decryption.
  other[0] ^= 1;
  auto dec = AesCbcDecrypt(other, iv, *enc);
  // Usually a padding error; by chance the garbage may pad correctly, but it
  // is never the original text.
  if (dec.has_value()) {
    EXPECT_NE(*dec, text);
  }
}

}  // namespace
}  // namespace nuvrel::base
