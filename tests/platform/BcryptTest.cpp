/*
 * Checks password hashing by round trips: a text is hashed, and the result must verify with that
 * text and with no near miss. Hashing refuses bad input by throwing a BcryptError with a kind,
 * while verify answers false for the same passwords and for hashes it cannot read. Since every
 * hash gets its own salt, the tests compare through verify and not with fixed strings.
 */
#include "platform/Bcrypt.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// The lowest cost libxcrypt takes keeps the tests quick; one test checks the default.
constexpr int kQuickCost = 4;

TEST(BcryptTest, DefaultHashIsVersion2bCost12WithFiftyThreeCharactersAfterTheCost) {
  const std::string hashed = Bcrypt::hash("pw");
  EXPECT_TRUE(hashed.starts_with("$2b$12$")) << hashed;
  // The prefix "$2b$12$" takes 7 characters, and 7 + 53 = 60.
  EXPECT_EQ(hashed.size(), 60u);
  EXPECT_TRUE(Bcrypt::verify("pw", hashed));
  EXPECT_FALSE(Bcrypt::verify("pW", hashed));
}

TEST(BcryptTest, EveryHashHasItsOwnSalt) {
  const std::string first = Bcrypt::hash("same", kQuickCost);
  const std::string second = Bcrypt::hash("same", kQuickCost);
  EXPECT_NE(first, second);
  EXPECT_TRUE(Bcrypt::verify("same", first));
  EXPECT_TRUE(Bcrypt::verify("same", second));
}

TEST(BcryptTest, ReadsVersions2aAnd2yOfTheSameHash) {
  const std::string hashed = Bcrypt::hash("correct horse", kQuickCost);
  for (const std::string prefix : {"$2a$", "$2y$"}) {
    // substr(4) drops "$2b$" and keeps the cost, salt and digest, so only the version differs from
    // the hash just made.
    const std::string other = prefix + hashed.substr(4);
    EXPECT_TRUE(Bcrypt::verify("correct horse", other)) << other;
    EXPECT_FALSE(Bcrypt::verify("correct horses", other)) << other;
  }
}

TEST(BcryptTest, RefusesPasswordsItWouldShortenAndNeverMatchesThem) {
  const std::string at72(72, 'x');
  const std::string hashed72 = Bcrypt::hash(at72, kQuickCost);
  EXPECT_TRUE(Bcrypt::verify(at72, hashed72));
  // Without the refusal, the 73-byte text would match the hash of its first 72 bytes.
  EXPECT_FALSE(Bcrypt::verify(at72 + "y", hashed72));

  const std::string hashedA = Bcrypt::hash("a", kQuickCost);
  // The length 3 keeps the bytes after the NUL. Read as a C string, this password would end at "a"
  // and match hashedA.
  EXPECT_FALSE(Bcrypt::verify(std::string("a\0b", 3), hashedA));
  EXPECT_FALSE(Bcrypt::verify("", hashedA));

  struct Refused {
    std::string password;
    BcryptError::Kind kind;
  };
  for (const Refused& refused : {Refused{"", BcryptError::Kind::emptyPassword},
                                 Refused{std::string("a\0b", 3), BcryptError::Kind::passwordContainsNul},
                                 Refused{std::string(73, 'x'), BcryptError::Kind::passwordTooLong}}) {
    try {
      Bcrypt::hash(refused.password, kQuickCost);
      // Unlike FAIL, this does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << "hashed a password of " << refused.password.size() << " bytes";
    } catch (const BcryptError& error) {
      EXPECT_EQ(error.kind(), refused.kind);
    }
  }
}

TEST(BcryptTest, HashesItCannotReadNeverMatch) {
  for (const std::string hash : {"", "*0", "*1", "$2b$", "$2b$12$tooShort", "$1$salt$hash", "plain"}) {
    EXPECT_FALSE(Bcrypt::verify("plain", hash)) << hash;
  }
  // An unreadable hash is just a mismatch, but a cost outside bcrypt's range of 4 to 31 makes hash
  // throw.
  EXPECT_THROW(Bcrypt::hash("pw", 99), BcryptError);
}

TEST(BcryptTest, LooksLikeHashByPrefixOnly) {
  EXPECT_TRUE(Bcrypt::looksLikeHash("$2a$"));
  EXPECT_TRUE(Bcrypt::looksLikeHash("$2b$xyz"));
  EXPECT_TRUE(Bcrypt::looksLikeHash("$2y$12$whatever"));
  EXPECT_FALSE(Bcrypt::looksLikeHash("$2x$12$"));
  EXPECT_FALSE(Bcrypt::looksLikeHash("xyz"));
  EXPECT_FALSE(Bcrypt::looksLikeHash("bcrypt:$2b$"));
}

}  // namespace
}  // namespace quorvel::platform
