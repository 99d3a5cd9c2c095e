/*
 * Computes SHA-256 through the platform's library, CNG on Windows and libcrypto elsewhere, and
 * writes digests as hexadecimal text. The library handles sit in Sha256::State, defined once per
 * platform, so the header needs no system headers. The constructor starts a hash, Add feeds it in
 * any number of pieces and Finish ends it; the free functions below run that sequence for a block
 * of bytes or a HexCopy.
 */
#include "image/Sha256.h"

#include <array>
#include <cstdint>

#include "image/HexFile.h"

#include <stdexcept>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace plenk {

#ifdef _WIN32

struct Sha256::State {
  // Null until opened, which lets the constructor tell how far it got when a call fails.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(new State) {
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(
          BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    // The destructor does not run for an object whose constructor throws, so whatever was acquired
    // is released here.
    if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    delete state_;
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() {
  // The hash object goes before the provider it was created from.
  BCryptDestroyHash(state_->hash);
  BCryptCloseAlgorithmProvider(state_->algorithm, 0);
  delete state_;
}

void Sha256::Add(const void* data, std::size_t size) {
  // BCryptHashData takes a non-const pointer although it only reads the input.
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    // The length parameter is a 32-bit ULONG, so larger blocks go in pieces of 1 GiB; 2.5 GiB
    // takes three calls.
    const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    BCryptHashData(state_->hash, bytes, piece, 0);
    bytes += piece;
    size -= piece;
  }
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

// CNG keeps nothing per thread.
void Sha256ThreadDone() {}

#else

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so one path serves both a failed allocation and a failed init.
    EVP_MD_CTX_free(state_->context);
    delete state_;
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256::Add(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->context, data, size);
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

void Sha256ThreadDone() { OPENSSL_thread_stop(); }

#endif

Sha256Digest Sha256Of(const void* data, std::size_t size) {
  Sha256 sha;
  sha.Add(data, size);
  return sha.Finish();
}

std::string Sha256Text(const Sha256Digest& digest) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : digest) {
    // High half first, so 0x3A becomes "3a".
    text += Digits[b >> 4];
    text += Digits[b & 0xF];
  }
  return text;
}

std::string Sha256Hex(const HexCopy& copy) {
  Sha256 hash;
  // Reading through a fixed 64 KiB buffer keeps memory use independent of the size of the copy.
  std::array<char, 65536> buffer{};
  for (std::uint64_t offset = 0; offset < copy.Size();) {
    const std::size_t n = copy.ReadAt(offset, buffer.data(), buffer.size());
    // A read of nothing ends the loop, which would otherwise never reach Size().
    if (n == 0) break;
    hash.Add(buffer.data(), n);
    offset += n;
  }
  return Sha256Text(hash.Finish());
}

std::string Sha256Hex(std::string_view bytes) {
  return Sha256Text(Sha256Of(bytes.data(), bytes.size()));
}

}  // namespace plenk
