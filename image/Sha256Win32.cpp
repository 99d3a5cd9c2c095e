/*
 * Computes the SHA-256 of a file copy or of bytes in memory as 64 lowercase hexadecimal
 * characters, through the Windows CNG API. Both functions keep one order: construct a hasher, add
 * the bytes in sequence, then take the text once, because finishing closes the hash to more data.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "image/HexFile.h"
#include "image/Sha256.h"

namespace plenk {

namespace {

class Hasher {
 public:
  Hasher() {
    if (BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0) != 0)
      throw std::runtime_error("SHA-256 is not available");
  }
  ~Hasher() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    // The hash goes before the provider it was created from.
    if (alg_ != nullptr) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Add(const char* data, std::size_t n) {
    BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data)),
                   static_cast<ULONG>(n), 0);
  }
  std::string Hex() {
    std::array<unsigned char, 32> digest{};
    BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : digest) {
      // High half first, so the byte 0x0A gives "0a".
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return hex;
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string Sha256Hex(const HexCopy& copy) {
  Hasher h;
  std::vector<char> buffer(65536);
  for (std::uint64_t offset = 0; offset < copy.Size();) {
    const std::size_t n = copy.ReadAt(offset, buffer.data(), buffer.size());
    // A read of zero bytes would leave offset where it is, and the loop would never end.
    if (n == 0) break;
    h.Add(buffer.data(), n);
    offset += n;
  }
  return h.Hex();
}

std::string Sha256Hex(std::string_view bytes) {
  Hasher h;
  // One call per 1 GiB at most: BCryptHashData takes a 32-bit length.
  for (std::size_t at = 0; at < bytes.size(); at += std::size_t{1} << 30)
    h.Add(bytes.data() + at, std::min(bytes.size() - at, std::size_t{1} << 30));
  return h.Hex();
}

}  // namespace plenk
