/*
 * Hashes, random bytes, UUID text and authenticated encryption, all resting on OpenSSL. Both kinds
 * of UUID fill 16 bytes, from a digest or from randomBytes(), stamp the version and variant bits
 * and share one formatter. Sealing draws its nonce from randomBytes() too. Failures of the digest,
 * the generator or sealing throw, while opening a box reports every refusal as an empty optional.
 */
#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>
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
  // The high half of each byte comes first: 0xa7 gives index 10, then 7, so the text is "a7".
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

bool constantTimeEqual(std::string_view first, std::string_view second) {
  // Seeding with the lengths matters because of the zero padding: "a" and "a" followed by a zero
  // byte match at every position, and only 1 ^ 2 = 3 tells them apart.
  std::size_t difference = first.size() ^ second.size();
  const std::size_t longer = std::max(first.size(), second.size());
  for (std::size_t i = 0; i < longer; ++i) {
    const auto a = i < first.size() ? static_cast<unsigned char>(first[i]) : 0u;
    const auto b = i < second.size() ? static_cast<unsigned char>(second[i]) : 0u;
    // Differences are gathered with OR, so a later match cannot clear an earlier mismatch, and the
    // loop has no early exit that would show where the texts part.
    difference |= static_cast<std::size_t>(a ^ b);
  }
  return difference == 0;
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes its count as an int, so a larger request is filled in several chunks. A
    // count of zero never enters the loop and gives an empty vector.
    const std::size_t chunk = std::min<std::size_t>(count - done, std::numeric_limits<int>::max());
    if (RAND_bytes(bytes.data() + done, static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("secure random generator failed");
    }
    done += chunk;
  }
  return bytes;
}

std::string uuidTextFromBytes(const std::uint8_t* bytes) {
  // Reads exactly 16 bytes, so the caller must supply at least that many. The offsets below count
  // hex digits, not bytes: 32 digits and four hyphens make the 36 characters reserved.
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
  // Keeps the low half of the byte and puts the version in the high half: 0xab becomes 0x5b, so
  // the third group of the text starts with 5.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  // Forces the top two bits to 10 and keeps the other six: 0xff becomes 0xbf. The fourth group
  // therefore starts with 8, 9, a or b.
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  return uuidTextFromBytes(digest.data());
}

std::string randomUuidString() {
  std::vector<std::uint8_t> bytes = randomBytes(16);
  // Same stamping as for name-based UUIDs but with version 4, which leaves 122 of the 128 bits
  // random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return uuidTextFromBytes(bytes.data());
}

namespace {

// Lets the unique_ptr free the context on every way out, including the throw in seal() and the
// early returns in open().
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL counts lengths in int; secrets are far below that, larger inputs are refused.
bool fitsInt(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::vector<std::uint8_t> AesGcm::seal(std::span<const std::uint8_t> key, std::string_view plaintext) {
  if (key.size() != kKeySize) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
  // Measures the whole box, not just the plaintext, because open() applies the same int limit to
  // the box it is given.
  if (!fitsInt(plaintext.size() + kNonceSize + kTagSize)) throw std::invalid_argument("plaintext too long");
  // The nonce is generated straight into the front of the box, and the resize keeps it there while
  // adding room for ciphertext and tag.
  std::vector<std::uint8_t> box = randomBytes(kNonceSize);
  box.resize(kNonceSize + plaintext.size() + kTagSize);

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // Taken only after the resize, which may move the buffer.
  std::uint8_t* ciphertext = box.data() + kNonceSize;
  // The ciphertext is as long as the plaintext: GCM is a stream mode and Final writes nothing.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), box.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), ciphertext, &length,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      static_cast<std::size_t>(length) != plaintext.size() ||
      EVP_EncryptFinal_ex(context.get(), ciphertext + length, &length) != 1 || length != 0 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          ciphertext + plaintext.size()) != 1) {
    throw std::runtime_error("AES-256-GCM sealing failed");
  }
  return box;
}

std::optional<std::string> AesGcm::open(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> box) {
  if (key.size() != kKeySize || box.size() < kNonceSize + kTagSize || !fitsInt(box.size()))
    return std::nullopt;
  // Cannot wrap, since the size check above guarantees at least 28 bytes. A box of exactly 28
  // holds an empty plaintext, which still has its tag checked.
  const std::size_t ciphertextSize = box.size() - kNonceSize - kTagSize;
  const std::uint8_t* ciphertext = box.data() + kNonceSize;
  // The tag is handed to OpenSSL through a non-const pointer; it is only read.
  std::vector<std::uint8_t> tag(box.end() - static_cast<std::ptrdiff_t>(kTagSize), box.end());
  std::string plaintext(ciphertextSize, '\0');

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order matters: the cipher is chosen first without a key, then the nonce length is set, and
  // only then are key and nonce loaded. The expected tag must be in place before the final call
  // compares it.
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), box.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                        ciphertext, static_cast<int>(ciphertextSize)) != 1 ||
      static_cast<std::size_t>(length) != ciphertextSize ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return std::nullopt;
  }
  // Final checks the tag; until it succeeds the plaintext is not to be trusted or returned.
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + length,
                          &length) != 1) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace quorvel::platform
