#include "core/OpenableWebAddress.h"

#include <string>

#include "core/TextUtils.h"
#include "core/Url.h"

namespace quorvel {

bool isOpenableWebAddress(const Url& url) {
  const auto& scheme = url.components().scheme;
  if (!scheme) return false;
  const std::string lower = asciiLowercased(*scheme);
  return lower == "http" || lower == "https" || lower == "mailto";
}

}  // namespace quorvel
