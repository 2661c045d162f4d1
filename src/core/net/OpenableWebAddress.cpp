/*
 * Compares the lower-cased scheme with three exact names, so "HTTPS" passes and an address without
 * a scheme is refused.
 */
#include "core/net/OpenableWebAddress.h"

#include <string>

#include "core/net/Url.h"
#include "core/text/TextUtils.h"

namespace quorvel {

bool isOpenableWebAddress(const Url& url) {
  const auto& scheme = url.components().scheme;
  if (!scheme) return false;
  const std::string lower = asciiLowercased(*scheme);
  return lower == "http" || lower == "https" || lower == "mailto";
}

}  // namespace quorvel
