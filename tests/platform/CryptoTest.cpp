/*
 * Checks the hashing, hex, comparison, random-byte and AES-GCM helpers of `platform/Crypto.h`
 * through their results alone. Hashing and one decryption are held against fixed expected values,
 * so an error shared by `seal` and `open` would still show. The remaining AES-GCM cases seal with
 * a random key and then open the same box, once intact and then with one thing changed. The cases
 * share no state, so they can run in any order.
 */
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

struct DigestCase {
  std::string input;
  std::string hex;
};

// GoogleTest finds this overload through the namespace of `DigestCase` when it prints a parameter.
// Giving the size instead of the text keeps the million-byte case out of the test output.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.input.size() << " bytes"; }

class CryptoSha256Vectors : public testing::TestWithParam<DigestCase> {};

TEST_P(CryptoSha256Vectors, MatchesPublishedDigest) {
  const DigestCase& c = GetParam();
  EXPECT_EQ(sha256Hex(c.input), c.hex);
  // The raw digest is turned into text here as well, so `sha256` with `hexLower` must agree with
  // `sha256Hex`.
  const Sha256Digest digest = sha256(c.input);
  EXPECT_EQ(hexLower(digest.data(), digest.size()), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Crypto, CryptoSha256Vectors,
    testing::Values(DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    // Two blocks once padded.
                    DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                    DigestCase{std::string(1000000, 'a'),
                               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

TEST(CryptoSha256, HashesEveryByteIncludingNul) {
  // The input is a byte range, not C text: a NUL must neither end it nor be skipped.
  const std::string withNul("a\0b", 3);
  EXPECT_NE(sha256Hex(withNul), sha256Hex("a"));
  EXPECT_NE(sha256Hex(withNul), sha256Hex("ab"));
  EXPECT_EQ(sha256Hex(std::string(1, '\0')),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(CryptoHexLower, WritesTwoLowerCaseDigitsPerByte) {
  // 0x0f must keep its leading zero: without padding to two digits it would come out as "f" and
  // shift the digits after it.
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexLower(bytes.data(), bytes.size()), "000fa0ff");
  // A null pointer is accepted as long as the count is zero.
  EXPECT_EQ(hexLower(nullptr, 0), "");
}

TEST(CryptoConstantTimeEqual, EqualOnlyForTheSameBytesAndLength) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("sha256:ab", "sha256:ab"));
  EXPECT_FALSE(constantTimeEqual("sha256:ab", "sha256:ac"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  // A shorter text is not padded into equality: "a" and "a\0" differ by their lengths.
  EXPECT_FALSE(constantTimeEqual("a", std::string_view("a\0", 2)));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

TEST(CryptoRandomBytes, GivesTheAskedSize) {
  for (std::size_t size : {0u, 1u, 16u, 32u, 4097u}) {
    EXPECT_EQ(randomBytes(size).size(), size) << size;
  }
}

TEST(CryptoRandomBytes, SuccessiveCallsDiffer) {
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 8; ++i) seen.insert(randomBytes(32));
  EXPECT_EQ(seen.size(), 8u);
  // A buffer left unfilled past some point would show up as a run of zeros.
  const auto large = randomBytes(4096);
  std::size_t zeros = 0;
  // Random data of 4096 bytes holds about 4096 / 256 = 16 zeros, so the limit of 100 leaves room
  // for chance yet catches an unfilled stretch of a hundred bytes or more.
  for (auto byte : large) zeros += byte == 0;
  EXPECT_LT(zeros, 100u);
}

// Reads two digits per byte, so "cea7" gives 0xce, 0xa7. A single digit left at the end is
// dropped, and `std::stoi` throws on a pair that does not start with a hex digit.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(CryptoAesGcm, SealedBoxOpensToThePlaintextAndIsLaidOutAsNonceCiphertextTag) {
  const auto key = randomBytes(AesGcm::kKeySize);
  for (const std::string& plaintext :
       {std::string(), std::string("p@ss w\xC3\xB6rd"), std::string("a\0b", 3), std::string(5000, 'x')}) {
    const auto box = AesGcm::seal(key, plaintext);
    // Encryption adds no padding: the box grows by the nonce and the tag and by nothing else, even
    // for a plaintext of no bytes.
    EXPECT_EQ(box.size(), AesGcm::kNonceSize + plaintext.size() + AesGcm::kTagSize);
    EXPECT_EQ(AesGcm::open(key, box), plaintext);
  }
}

TEST(CryptoAesGcm, OpensAPublishedVectorSoOtherImplementationsAgreeOnTheLayout) {
  // The published AES-256-GCM case with a zero key, a zero nonce and one zero block.
  const auto key = std::vector<std::uint8_t>(32, 0);
  // The three strings are the nonce, ciphertext and tag in box order: 24, 32 and 32 digits, that
  // is 12 + 16 + 16 = 44 bytes.
  const auto box = fromHex(
      "000000000000000000000000"
      "cea7403d4d606b6e074ec5d3baf39d18"
      "d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(AesGcm::open(key, box), std::string(16, '\0'));
}

TEST(CryptoAesGcm, EverySealUsesAFreshNonce) {
  const auto key = randomBytes(AesGcm::kKeySize);
  const auto first = AesGcm::seal(key, "same secret");
  const auto second = AesGcm::seal(key, "same secret");
  EXPECT_NE(first, second);
  // Comparing the leading nonce bytes by themselves pins the reason the boxes differ. Under GCM a
  // nonce used twice with one key exposes how the two plaintexts relate.
  EXPECT_NE(std::vector<std::uint8_t>(first.begin(), first.begin() + AesGcm::kNonceSize),
            std::vector<std::uint8_t>(second.begin(), second.begin() + AesGcm::kNonceSize));
}

TEST(CryptoAesGcm, RefusesAnotherKeyAChangedByteAndABoxTooShort) {
  const auto key = randomBytes(AesGcm::kKeySize);
  const auto box = AesGcm::seal(key, "secret");
  EXPECT_EQ(AesGcm::open(randomBytes(AesGcm::kKeySize), box), std::nullopt);
  // A flipped bit in the nonce, in the ciphertext and in the tag.
  for (std::size_t index : {std::size_t{0}, AesGcm::kNonceSize + 2, box.size() - 1}) {
    auto damaged = box;
    damaged[index] ^= 0x01;
    EXPECT_EQ(AesGcm::open(key, damaged), std::nullopt) << index;
  }
  auto truncated = box;
  truncated.pop_back();
  EXPECT_EQ(AesGcm::open(key, truncated), std::nullopt);
  // One byte below the smallest possible box, which is a nonce and a tag around no ciphertext.
  // `open` must notice this before it splits the box.
  EXPECT_EQ(AesGcm::open(key, std::vector<std::uint8_t>(AesGcm::kNonceSize + AesGcm::kTagSize - 1)),
            std::nullopt);
  EXPECT_EQ(AesGcm::open(key, std::vector<std::uint8_t>{}), std::nullopt);
}

// The two directions refuse differently: `seal` throws on a wrong key length, while `open` gives
// the same `nullopt` as for a box that fails its check. Sixteen bytes would be a proper AES-128
// key and is refused too.
TEST(CryptoAesGcm, AKeyOfTheWrongLengthIsRefused) {
  const auto box = AesGcm::seal(randomBytes(AesGcm::kKeySize), "secret");
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    EXPECT_THROW(AesGcm::seal(randomBytes(size), "secret"), std::invalid_argument) << size;
    EXPECT_EQ(AesGcm::open(randomBytes(size), box), std::nullopt) << size;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
