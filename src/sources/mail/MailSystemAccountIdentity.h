// One account row of the system's accounts database, as the Mail source names its accounts. The
// values are kept exactly as read: an absent value and an empty one are different identities.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

struct MailSystemAccountIdentity {
  bool operator==(const MailSystemAccountIdentity&) const = default;

  std::optional<std::string> username;
  std::optional<std::string> description;
  std::optional<std::string> parentUsername;
  std::optional<std::string> parentDescription;
};

}  // namespace quorvel
