// The product's public web site, fixed when the program is built. The documentation links of the
// program and of the built-in help items point at it, so its host must not change between builds
// that share a library.
#pragma once

#include <string_view>

namespace quorvel::ProductWebsite {

inline constexpr std::string_view kHost = "quorvel.app";
inline constexpr std::string_view kAddress = "https://quorvel.app";
static_assert(kAddress.substr(0, 8) == "https://" && kAddress.substr(8) == kHost);
// Documentation pages live below this path of the site.
inline constexpr std::string_view kDocumentationPath = "/doc/";

}  // namespace quorvel::ProductWebsite
