/*
 * Reduces a web address to one canonical spelling and derives a stable id from it, so that
 * variants of the same link meet in one id. canonicalize() parses the text, rewrites its
 * components one by one, builds a new URL and hashes that; it also returns the parsed original.
 * extractYouTube() is independent of this and finds a video id in the host, path or query. Any
 * change to the canonical spelling changes the ids of the addresses it affects.
 */
#include "core/net/CanonicalURL.h"

#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Crypto.h"

namespace quorvel {

namespace {

const std::unordered_set<std::string_view>& trackingParameters() {
  static constexpr std::array<std::string_view, 20> kNames = {
      "utm_source", "utm_medium",      "utm_campaign", "utm_term", "utm_content", "utm_id", "utm_brand",
      "utm_social", "utm_social-type", "gclid",        "fbclid",   "igshid",      "mc_cid", "mc_eid",
      "mkt_tok",    "yclid",           "dclid",        "sr_share", "ref",         "rid"};
  static const std::unordered_set<std::string_view> set(kNames.begin(), kNames.end());
  return set;
}

// The host read in decoded form and lower-cased, then escaped again where a registered name needs it.
// IP literals hold no escapes.
std::string canonicalHost(const std::string& host) {
  if (!host.empty() && host.front() == '[') return lowercasedIgnoringLocale(host);
  // Decoding comes before lower-casing because an escape can hide a capital: "%41" becomes "A" and
  // then "a".
  return percentEncoded(lowercasedIgnoringLocale(percentDecoded(host)), UrlCharacters::hostAllowed);
}

bool isDefaultPort(const std::string& scheme, const std::string& port) {
  // Leading zeros are skipped, so "0443" counts as 443; a port of zeros alone leaves no digits and
  // matches neither default.
  std::size_t firstSignificant = port.find_first_not_of('0');
  const std::string_view digits = firstSignificant == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(port).substr(firstSignificant);
  return (scheme == "http" && digits == "80") || (scheme == "https" && digits == "443");
}

// Tracking items dropped, the rest in order; nothing when none remains. Kept items are written in
// the normal form of their escapes, so a query that means the same is written the same.
std::optional<std::string> canonicalQuery(const std::vector<Url::QueryItem>& encodedItems) {
  std::string query;
  bool any = false;
  for (const Url::QueryItem& item : encodedItems) {
    // The name is decoded for the test only, so an escaped spelling such as "%75tm_source" is
    // dropped as well. For example, "utm_source=x&b=1&a" becomes "b=1&a".
    if (CanonicalURL::isTrackingParameter(percentDecoded(item.name))) continue;
    if (any) query.push_back('&');
    any = true;
    query.append(normalizedPercentEncoding(item.name));
    // A missing value and an empty one stay distinct: "a" is written without "=", "a=" keeps it.
    if (item.value) query.append("=").append(normalizedPercentEncoding(*item.value));
  }
  if (!any) return std::nullopt;
  return query;
}

}  // namespace

bool CanonicalURL::isTrackingParameter(std::string_view decodedName) {
  const std::string lowered = lowercasedIgnoringLocale(decodedName);
  // The prefix test covers utm_ names that are not in the table; the other names must match whole,
  // so "ref" is dropped and "referrer" stays.
  return trackingParameters().contains(lowered) || lowered.starts_with("utm_");
}

std::optional<CanonicalURL::Result> CanonicalURL::canonicalize(std::string_view text) {
  std::optional<Url> original = Url::parse(text);
  if (!original) return std::nullopt;

  Url::Components components = original->components();
  if (components.scheme) components.scheme = lowercasedIgnoringLocale(*components.scheme);
  if (components.host) components.host = canonicalHost(*components.host);
  // Relies on the scheme having been lower-cased above, since isDefaultPort() compares it exactly.
  if (components.port && components.scheme && isDefaultPort(*components.scheme, *components.port)) {
    components.port.reset();
  }
  // Drops a single trailing slash: "/a/" becomes "/a", "/a//" becomes "/a/", and the root "/" is
  // kept.
  if (components.path.size() >= 2 && components.path.back() == '/') components.path.pop_back();
  if (const auto items = original->percentEncodedQueryItems(); items && !items->empty()) {
    components.query = canonicalQuery(*items);
  }
  components.fragment.reset();

  std::optional<Url> canonical = Url::fromComponents(components);
  if (!canonical) return std::nullopt;
  // Computed before the return, which moves the canonical URL away.
  std::string stableId = makeStableId(*canonical);
  return Result{std::move(*canonical), std::move(stableId), std::move(*original)};
}

std::string CanonicalURL::makeStableId(const Url& canonicalURL) {
  return "url:" + platform::sha256Hex(canonicalURL.absoluteString());
}

std::optional<CanonicalURL::YouTubeInfo> CanonicalURL::extractYouTube(const Url& url) {
  const std::string host = lowercasedIgnoringLocale(url.hostName().value_or(""));
  const bool shortLink = host.find(kYouTubeShortLinkDomain) != std::string::npos;
  if (!shortLink && host.find(kYouTubeMainDomain) == std::string::npos) return std::nullopt;

  std::optional<std::string> videoId;
  const std::vector<std::string> segments = url.pathComponents();
  if (shortLink) {
    if (!segments.empty()) videoId = segments.front();
  } else {
    if (const auto items = url.queryItems()) {
      for (const Url::QueryItem& item : *items) {
        if (item.name != "v") continue;
        if (item.value && !item.value->empty()) videoId = *item.value;
        // The first "v" item decides, even when it is empty; later ones are not read, and the path
        // is tried instead.
        break;
      }
    }
    // Covers paths such as "/shorts/abc" and "/embed/abc", which both give "abc"; a "v" item found
    // in the query takes precedence.
    if (!videoId && segments.size() >= 2) {
      const std::string first = lowercasedIgnoringLocale(segments[0]);
      if (first == "shorts" || first == "embed") videoId = segments[1];
    }
  }
  if (!videoId) return std::nullopt;

  std::optional<Url> watchURL = Url::parse(std::string(kYouTubeWatchPrefix) + *videoId);
  if (!watchURL) return std::nullopt;
  return YouTubeInfo{std::move(*videoId), std::move(*watchURL)};
}

}  // namespace quorvel
