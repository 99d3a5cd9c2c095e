#pragma once
// SHA-256 of a block of bytes, from the system's own cryptography (OpenSSL's libcrypto; on
// Windows the CNG API), never a hand-written one. Whoever needs to name a file's contents
// (a trace, a run record) takes it from here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plenk {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Accumulates bytes piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* data, std::size_t size);
  // The digest of everything added; the object is spent afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  State* state_;
};

Sha256Digest Sha256Of(const void* data, std::size_t size);
// Gives back what hashing on the calling thread holds. A thread that may still be ending when
// the program exits calls it before it says it is done: the library's per-thread state is
// then freed by the thread, not left to a race with the library's own clean-up at exit.
void Sha256ThreadDone();
// 64 lower-case hexadecimal digits.
std::string Sha256Text(const Sha256Digest& digest);

class HexCopy;

// 64 lower-case hexadecimal digits of a file's private copy (throws HexIoError when the copy
// cannot be read), or of a block of bytes.
std::string Sha256Hex(const HexCopy& copy);
std::string Sha256Hex(std::string_view bytes);

}  // namespace plenk
