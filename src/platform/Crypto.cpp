#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace quorvel::platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest;
}

std::string hexLower(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string sha256Hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return hexLower(digest.data(), digest.size());
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t chunk = std::min<std::size_t>(count - done, std::numeric_limits<int>::max());
    if (RAND_bytes(bytes.data() + done, static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("secure random generator failed");
    }
    done += chunk;
  }
  return bytes;
}

std::string uuidTextFromBytes(const std::uint8_t* bytes) {
  const std::string hex = hexLower(bytes, 16);
  std::string uuid;
  uuid.reserve(36);
  uuid.append(hex, 0, 8).push_back('-');
  uuid.append(hex, 8, 4).push_back('-');
  uuid.append(hex, 12, 4).push_back('-');
  uuid.append(hex, 16, 4).push_back('-');
  uuid.append(hex, 20, 12);
  return uuid;
}

std::string nameBasedUuidString(std::string_view name) {
  Sha256Digest digest = sha256(name);
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  return uuidTextFromBytes(digest.data());
}

std::string randomUuidString() {
  std::vector<std::uint8_t> bytes = randomBytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return uuidTextFromBytes(bytes.data());
}

}  // namespace quorvel::platform
