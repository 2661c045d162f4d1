// SHA-256 digests and secure random bytes (OpenSSL). Content hashes, item UUIDs and safety keys
// are built on these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256Hex(std::string_view bytes);

// Lower-case hexadecimal text of any bytes.
std::string hexLower(const std::uint8_t* bytes, std::size_t count);

// A random (version 4) UUID as lower-case canonical text.
std::string randomUuidString();

// Cryptographically secure random bytes; throws std::runtime_error when the generator fails.
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace quorvel::platform
