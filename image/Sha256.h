#pragma once
// SHA-256 of the bytes a run checked, for its record and log: the system's own library does
// the hashing (OpenSSL's libcrypto on POSIX, CNG on Windows).

#include <string>
#include <string_view>

namespace plenk {

class HexCopy;

// Lower-case hexadecimal, 64 digits. Throws HexIoError when the copy cannot be read.
std::string Sha256Hex(const HexCopy& copy);
std::string Sha256Hex(std::string_view bytes);

}  // namespace plenk
