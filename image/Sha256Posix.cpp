/*
 * Hashes a HexCopy or a block of bytes straight through OpenSSL's EVP calls and returns the digest
 * as lower-case hexadecimal text. Both functions make a local Hasher, feed it and take the text
 * once at the end.
 */
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "image/HexFile.h"
#include "image/Sha256.h"

namespace plenk {

namespace {

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void Add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finalizes the context, so call it once, after the last Add. The buffer has room for the
  // largest digest; length says how much was filled, 32 bytes here, hence 64 digits.
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
      hex += digits[digest[i] >> 4];
      hex += digits[digest[i] & 15];
    }
    return hex;
  }

 private:
  // Owned with its free function, so the context is also released when the constructor or a ReadAt
  // throws.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

std::string Sha256Hex(const HexCopy& copy) {
  Hasher h;
  std::array<char, 65536> buffer{};
  for (std::uint64_t offset = 0; offset < copy.Size();) {
    const std::size_t n = copy.ReadAt(offset, buffer.data(), buffer.size());
    if (n == 0) break;
    h.Add(buffer.data(), n);
    offset += n;
  }
  return h.Hex();
}

std::string Sha256Hex(std::string_view bytes) {
  Hasher h;
  h.Add(bytes.data(), bytes.size());
  return h.Hex();
}

}  // namespace plenk
