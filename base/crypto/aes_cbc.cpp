/*
 * Provides AES-CBC with PKCS#7 padding that is applied and checked by this code instead of by
 * OpenSSL. Both entry points first use checkSizes to choose the cipher from the key length and
 * validate the IV. runCbc then drives an EVP context with padding switched off over block-aligned
 * data. Encryption appends the pad before calling runCbc; decryption calls runCbc and then checks
 * and strips the pad itself, which gives each padding fault its own message. Each error path after
 * data has passed through the cipher wipes the buffer with OPENSSL_cleanse.
 */
#include "base/crypto/aes_cbc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/crypto/openssl_error.h"

namespace nuvrel::base {

namespace {

constexpr size_t kBlockSize = 16;
// EVP takes int lengths; larger inputs go through in block-aligned chunks.
constexpr size_t kMaxChunk = size_t{1} << 30;

using crypto_internal::OpensslError;

// Deleter that lets unique_ptr free the EVP context on every return path of runCbc.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The key length alone picks the AES variant. Any length other than 16, 24 or 32 bytes, and any IV
// that is not one block long, is returned as an error before OpenSSL is called.
Result<const EVP_CIPHER*> checkSizes(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return std::unexpected(Error::New("crypto: invalid AES key size " +
                                        std::to_string(key.size()) + " bytes (want 16, 24 or 32)"));
  }
  if (iv.size() != kBlockSize) {
    return std::unexpected(Error::New("crypto: invalid AES-CBC IV size " +
                                      std::to_string(iv.size()) + " bytes (want 16)"));
  }
  return cipher;
}

// Runs the cipher over block-aligned `input` with EVP's own padding off.
Result<std::string> runCbc(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                           std::string_view input, bool encrypt) {
  // The context is freed by the deleter above whether runCbc returns a result or an error.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(OpensslError("allocate cipher context"));
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(OpensslError("initialise AES-CBC"));
  }
  // One spare block of room covers anything EVP may write beyond the input. With padding off and
  // block-aligned input, nothing extra is produced, and the resize below trims to `written`.
  std::string out(input.size() + kBlockSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  size_t written = 0;
  // kMaxChunk is 2^30, a multiple of 16, so every chunk except the last stays block-aligned and
  // the cast to int cannot overflow.
  for (size_t off = 0; off < input.size(); off += kMaxChunk) {
    const size_t n = std::min(kMaxChunk, input.size() - off);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), dst + written, &len, bytes(input) + off, static_cast<int>(n)) !=
        1) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(OpensslError("AES-CBC update"));
    }
    written += static_cast<size_t>(len);
  }
  int len = 0;
  // With padding disabled, Final does not add or remove bytes for block-aligned input. It is still
  // called so that any failure OpenSSL reports is surfaced.
  if (EVP_CipherFinal_ex(ctx.get(), dst + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(OpensslError("AES-CBC final"));
  }
  written += static_cast<size_t>(len);
  out.resize(written);
  return out;
}

}  // namespace

Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext) {
  auto cipher = checkSizes(key, iv);
  if (!cipher) return std::unexpected(cipher.error());
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    return std::unexpected(Error::New("crypto: invalid AES-CBC ciphertext length " +
                                      std::to_string(ciphertext.size()) +
                                      " (want a non-empty multiple of 16)"));
  }
  auto plain = runCbc(*cipher, key, iv, ciphertext, /*encrypt=*/false);
  if (!plain) return plain;
  std::string& text = *plain;
  // Nothing strips padding inside runCbc, so the output length must equal the ciphertext length.
  // Any other length is rejected before the pad byte is read.
  if (text.size() != ciphertext.size()) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(Error::New("crypto: AES-CBC produced " + std::to_string(text.size()) +
                                      " bytes for " + std::to_string(ciphertext.size())));
  }

  // The plaintext is at least one block, so a pad length of 1..16 never
  // reaches before its start.
  const unsigned pad = static_cast<unsigned char>(text.back());
  // The last byte gives the pad length. For example, 0x00 or 0x11 (17) cannot come from the
  // encoder, which only writes 1 to 16.
  if (pad == 0 || pad > kBlockSize) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(Error::New("crypto: invalid PKCS#7 padding: pad length " +
                                      std::to_string(pad) + " (want 1..16)"));
  }
  // For a 32-byte text ending in three 0x03 bytes, start is 29. Bytes 29 to 31 must all be 3, and
  // the text is cut to 29 bytes.
  const size_t start = text.size() - pad;
  const bool uniform = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                                   [pad](char c) { return static_cast<unsigned char>(c) == pad; });
  if (!uniform) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(Error::New("crypto: invalid PKCS#7 padding: the last " +
                                      std::to_string(pad) + " bytes are not all " +
                                      std::to_string(pad)));
  }
  text.resize(start);
  return plain;
}

Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plaintext) {
  auto cipher = checkSizes(key, iv);
  if (!cipher) return std::unexpected(cipher.error());
  // A 20-byte input gets 12 pad bytes of value 12. A 32-byte input gets a full 16-byte block of
  // 16s, so the decoder can always find a pad.
  const size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  std::string padded;
  padded.reserve(plaintext.size() + pad);
  padded.append(plaintext);
  padded.append(pad, static_cast<char>(pad));
  auto out = runCbc(*cipher, key, iv, padded, /*encrypt=*/true);
  // The padded copy holds the plaintext, so it is wiped whatever runCbc returned.
  OPENSSL_cleanse(padded.data(), padded.size());
  return out;
}

}  // namespace nuvrel::base
