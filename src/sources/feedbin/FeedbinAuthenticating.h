// The login check of the Feedbin API that adding a Feedbin source runs before anything is stored.
// The Feedbin client provides it; tests put a fake in its place.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

namespace quorvel {

struct FeedbinCredentials {
  std::string email;
  std::string password;
};

class FeedbinAuthenticating {
 public:
  virtual ~FeedbinAuthenticating() = default;
  // Returns when Feedbin accepts the credentials; throws an error with a user-readable
  // description when it rejects them or cannot be reached.
  virtual asio::awaitable<void> authenticate(FeedbinCredentials credentials) = 0;
};

}  // namespace quorvel
