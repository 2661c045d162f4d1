// Why adding a Feedbin source was refused, with the fixed English text the user sees. Thrown by
// the command that adds the source and shown by the sheet that asked for it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

class FeedbinSetupError : public std::runtime_error {
 public:
  enum class Kind { alreadyExists, missingCredentials };

  // Another Feedbin source exists; ownerSetName names the Set it belongs to, when known.
  static FeedbinSetupError alreadyExists(std::optional<std::string> ownerSetName);
  static FeedbinSetupError missingCredentials();

  // The text of that case: a blank Set name is shown as no name, a named one as it stands.
  static std::string errorDescription(Kind kind, const std::optional<std::string>& ownerSetName);

  Kind kind() const { return kind_; }
  const std::optional<std::string>& ownerSetName() const { return ownerSetName_; }
  std::string errorDescription() const { return what(); }

  bool operator==(const FeedbinSetupError& other) const {
    return kind_ == other.kind_ && ownerSetName_ == other.ownerSetName_;
  }

 private:
  FeedbinSetupError(Kind kind, std::optional<std::string> ownerSetName);

  Kind kind_;
  std::optional<std::string> ownerSetName_;
};

}  // namespace quorvel
