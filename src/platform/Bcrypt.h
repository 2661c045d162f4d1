// bcrypt password hashes in the modular crypt text form, over libxcrypt. The web password is kept
// as one of these; hashes of versions 2a, 2b and 2y are read, new ones are written as 2b.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Why a hash could not be made.
class BcryptError : public std::runtime_error {
 public:
  enum class Kind { emptyPassword, passwordTooLong, passwordContainsNul, hasherFailed };

  explicit BcryptError(Kind kind);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class Bcrypt {
 public:
  // bcrypt reads at most this many bytes of a password; anything after them would be ignored.
  static constexpr std::size_t kMaximumPasswordBytes = 72;
  static constexpr int kDefaultCost = 12;

  Bcrypt() = delete;

  // "$2b$", the cost as two digits, "$" and 53 salt and hash characters, with a fresh random salt.
  // bcrypt takes a C string and reads 72 bytes, so an empty password, one holding NUL (which would
  // equal its part before the NUL) and one over 72 bytes (which would equal its first 72 bytes)
  // are refused rather than silently shortened. Throws BcryptError.
  static std::string hash(std::string_view password, int cost = kDefaultCost);

  // Whether the password matches the hash (2a, 2b or 2y); false when the hasher fails, when the
  // hash is not one it reads and for a password that hash() would refuse. The comparison takes the
  // same time wherever the texts differ.
  static bool verify(std::string_view password, std::string_view hash);

  // Whether the text starts with "$2a$", "$2b$" or "$2y$"; nothing else is checked.
  static bool looksLikeHash(std::string_view text);
};

}  // namespace quorvel::platform
