// The request the Safari extension runtime hands the extension's handler, in our own terms: the
// input items (extension items or other objects) and the completion that returns reply items.
#pragma once

#include <any>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

// The key under which a web-extension message travels in an item's user information.
inline constexpr std::string_view kSFExtensionMessageKey = "message";

// A dictionary of the runtime's objects: keys are usually text but need not be (a number key is
// any non-string JSON value here); values are JSON-compatible objects.
using ExtensionUserInfo = std::vector<std::pair<nlohmann::json, nlohmann::json>>;

struct ExtensionItem {
  std::optional<ExtensionUserInfo> userInfo;
};

class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;

  // Each item is an ExtensionItem or an object of some other type.
  virtual const std::vector<std::any>& inputItems() const = 0;
  // Hands the reply items back to the runtime; called once per request.
  virtual void completeRequest(std::vector<ExtensionItem> items) = 0;
};

}  // namespace quorvel
