// The program's documentation site and the namespace of its built-in help source. The program has
// no public site, so the host is a reserved ".invalid" name that no one can register: no link
// sends a user, or their feedback, to a domain this project does not hold. The documentation
// links of the program, the built-in help items and the help source's namespace all derive from
// this one host, which must never change: stored help items are found again by that namespace.
#pragma once

#include <string_view>

namespace quorvel::ProductWebsite {

inline constexpr std::string_view kHost = "docs.quorvel.invalid";
inline constexpr std::string_view kAddress = "https://docs.quorvel.invalid";
static_assert(kAddress.substr(0, 8) == "https://" && kAddress.substr(8) == kHost);
// Documentation pages live below this path of the site.
inline constexpr std::string_view kDocumentationPath = "/doc/";

}  // namespace quorvel::ProductWebsite

namespace quorvel {

namespace ExternalLinks {
// The program's public web address: the links to its pages, and the referer the online model
// service is told.
inline constexpr std::string_view kProductWebsite = ProductWebsite::kAddress;
}  // namespace ExternalLinks

// The namespace of the built-in documentation source: "helpdocs://" and the site's host.
inline constexpr std::string_view helpDocsNamespace = "helpdocs://docs.quorvel.invalid";
static_assert(helpDocsNamespace.substr(0, 11) == "helpdocs://" &&
              helpDocsNamespace.substr(11) == ProductWebsite::kHost);

}  // namespace quorvel
