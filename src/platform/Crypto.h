// SHA-256 digests, secure random bytes and AES-256-GCM sealed boxes (OpenSSL). Content hashes, item
// UUIDs, safety keys and the sealed secrets of backups are built on these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Whether the two byte texts are equal, in a time that depends only on their lengths: every
// position up to the longer length is compared (a byte past a text's end counts as 0) and the
// lengths themselves are part of the difference. For secrets and their hashes.
bool constantTimeEqual(std::string_view first, std::string_view second);

// Cryptographically secure random bytes; throws std::runtime_error when the generator fails.
std::vector<std::uint8_t> randomBytes(std::size_t count);

// AES-256-GCM with a fresh random nonce per box. A sealed box is nonce (12 bytes), ciphertext (as
// long as the plaintext) and tag (16 bytes), in that order, so it carries all that opening needs
// besides the key. The tag authenticates the whole box: any change to it, or another key, is
// refused instead of giving wrong plaintext.
class AesGcm {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  AesGcm() = delete;

  // Throws std::invalid_argument for a key that is not kKeySize bytes long and std::runtime_error
  // when the cipher or the random generator fails.
  static std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key, std::string_view plaintext);
  // The plaintext; nothing for a key that is not kKeySize bytes long, a box too short to hold a
  // nonce and a tag, a box sealed under another key, or a box changed in any byte.
  static std::optional<std::string> open(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> box);
};

}  // namespace quorvel::platform
