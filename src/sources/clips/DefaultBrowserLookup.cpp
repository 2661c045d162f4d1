#include "sources/clips/DefaultBrowserLookup.h"

#include "core/text/TextUtils.h"
#include "platform/ProcessLauncher.h"

namespace quorvel {

std::optional<std::string> XdgDefaultBrowserLookup::defaultBrowserDesktopId() {
  const std::optional<std::string> output =
      launcher_.runCapturingOutput({"xdg-settings", "get", "default-web-browser"}, kTimeout);
  if (!output) return std::nullopt;
  const std::string answer = trimWhitespaceAndNewlines(*output);
  // One desktop-file id; anything spread over several lines is not an answer.
  if (answer.empty() || answer.find('\n') != std::string::npos) return std::nullopt;
  return answer;
}

}  // namespace quorvel
