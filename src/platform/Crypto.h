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

// The first 16 bytes as lower-case canonical UUID text (8-4-4-4-12 hexadecimal digits).
std::string uuidTextFromBytes(const std::uint8_t* bytes);

// A name-based UUID: the first 16 bytes of the name's SHA-256 with the version 5 and RFC 4122
// variant bits set, as lower-case canonical text. Equal names give equal UUIDs on every machine.
std::string nameBasedUuidString(std::string_view name);

// A random (version 4) UUID as lower-case canonical text.
std::string randomUuidString();

// Cryptographically secure random bytes; throws std::runtime_error when the generator fails.
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace quorvel::platform
