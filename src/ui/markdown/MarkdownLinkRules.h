// The rules a Markdown page applies to the links and images of outside text before anything is
// shown: which schemes may stay, how a reference is resolved, which links are citations (accent,
// tooltip, menu) and how a local image is addressed through the view's private scheme. Shared by
// the page builder and the link policy, so what the page marks and what a click does agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net/Url.h"

namespace quorvel::MarkdownLinkRules {

// The private scheme through which the view serves local images.
inline constexpr std::string_view kLocalFileScheme = "tessaro-local";
inline constexpr std::string_view kLocalFileHost = "file";
inline constexpr std::string_view kLocalFilePathItem = "path";

// The reference as written in the text, resolved against the base when there is one; without a
// base only an absolute address (one with a scheme) resolves. Bytes an address may not hold
// (spaces, non-ASCII letters) are percent-encoded first, as a browser would.
std::optional<Url> resolveReference(std::string_view reference, const std::optional<Url>& base);

// http, https, mailto, the application's own deep-link schemes and the chat citation scheme.
bool isAllowedLinkScheme(const Url& url);
// http, https and data; file and the private scheme only when local images are allowed.
bool isAllowedImageScheme(const Url& url, bool allowsLocal);
// A "data:" image of a raster type a page may show: PNG, JPEG, GIF or WebP (never SVG, which can
// carry script).
bool isAllowedDataImage(const Url& url);
// A chat citation link, or a select-item deep link of the application.
bool isCitationLink(const Url& url);
// A time such as 4:05 or 1:02:03, or a range of two joined by a hyphen, white space around ignored.
bool isTimestampLabel(std::string_view text);
// A YouTube watch link with a "t" parameter whose text is a timestamp label.
bool isYouTubeTimestampLink(const Url& url, std::string_view label);
bool isWebLink(const Url& url);

// "tessaro-local://file?path=" and the "file:" address's still-encoded path encoded once more;
// nothing for another scheme or a host other than none, empty or "localhost".
std::optional<std::string> localImageURL(const Url& fileURL);

// The lower-cased scheme, empty when there is none.
std::string lowercasedScheme(const Url& url);
// One of "tessaro", "zel-qiv" and "quorvel", in any letter case.
bool isApplicationDeepLinkScheme(std::string_view scheme);

}  // namespace quorvel::MarkdownLinkRules
