/*
 * Makes and checks bcrypt texts through libxcrypt's reentrant calls, with the work area local to
 * each call. Both directions apply the same refusal rules to the password first; making a hash
 * then throws BcryptError with the reason, while checking one folds every refusal or hasher
 * failure into false.
 */
#include "platform/Bcrypt.h"

#include "platform/Crypto.h"

#include <crypt.h>

#include <cstring>

namespace quorvel::platform {

namespace {

std::string_view bcryptErrorDescription(BcryptError::Kind kind) {
  switch (kind) {
    case BcryptError::Kind::emptyPassword:
      return "The password is empty.";
    case BcryptError::Kind::passwordTooLong:
      return "The password is longer than 72 bytes.";
    case BcryptError::Kind::passwordContainsNul:
      return "The password contains a NUL character.";
    case BcryptError::Kind::hasherFailed:
      return "The password could not be hashed.";
  }
  return "The password could not be hashed.";
}

std::optional<BcryptError::Kind> refusedPassword(std::string_view password) {
  if (password.empty()) return BcryptError::Kind::emptyPassword;
  // The order picks the reported kind: an 80-byte password holding a NUL is passwordContainsNul,
  // not passwordTooLong.
  if (password.find('\0') != std::string_view::npos) return BcryptError::Kind::passwordContainsNul;
  if (password.size() > Bcrypt::kMaximumPasswordBytes) return BcryptError::Kind::passwordTooLong;
  return std::nullopt;
}

// libxcrypt answers a failure with NULL or, in the output, a text starting with "*" ("*0", "*1").
std::optional<std::string> cryptOutput(const char* result) {
  if (result == nullptr || result[0] == '\0' || result[0] == '*') return std::nullopt;
  return std::string(result);
}

}  // namespace

BcryptError::BcryptError(Kind kind)
    : std::runtime_error(std::string(bcryptErrorDescription(kind))), kind_(kind) {}

std::string Bcrypt::hash(std::string_view password, int cost) {
  if (const auto refusal = refusedPassword(password)) throw BcryptError(*refusal);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  // A null random buffer lets libxcrypt draw the salt from the system's secure source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) ==
          nullptr ||
      setting[0] == '*') {
    // A cost outside bcrypt's range ends here: 32 is refused, and -1 is refused too, since the
    // cast makes it a huge unsigned value.
    throw BcryptError(BcryptError::Kind::hasherFailed);
  }
  // A string_view need not end in NUL, which crypt_rn relies on.
  const std::string phrase(password);
  crypt_data data{};
  const auto output = cryptOutput(crypt_rn(phrase.c_str(), setting, &data, sizeof data));
  // The result points into data, so it has to be copied out before this wipe, which the optimiser
  // may not drop.
  explicit_bzero(&data, sizeof data);
  if (!output || !looksLikeHash(*output)) throw BcryptError(BcryptError::Kind::hasherFailed);
  return *output;
}

bool Bcrypt::verify(std::string_view password, std::string_view hash) {
  if (refusedPassword(password) || !looksLikeHash(hash) || hash.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string phrase(password);
  const std::string setting(hash);
  crypt_data data{};
  // The whole stored hash serves as the setting: its prefix carries version, cost and salt, so the
  // right password reproduces the full text.
  const auto output = cryptOutput(crypt_rn(phrase.c_str(), setting.c_str(), &data, sizeof data));
  explicit_bzero(&data, sizeof data);
  return output && constantTimeEqual(*output, hash);
}

bool Bcrypt::looksLikeHash(std::string_view text) {
  return text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$");
}

}  // namespace quorvel::platform
