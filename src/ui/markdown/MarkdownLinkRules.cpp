/*
 * Judges and rewrites addresses found in outside text, with free functions that keep no state. A
 * reference is first turned into a Url by resolveReference; the predicates then test its
 * lower-cased scheme, where a missing scheme reads as empty and matches nothing. Timestamp labels
 * are read by a small byte scanner that moves its position only on a match. A "file:" image
 * address is finally rewritten for the view's private scheme.
 */
#include "ui/markdown/MarkdownLinkRules.h"

#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "knowledge/ChatCitationLink.h"

namespace quorvel::MarkdownLinkRules {

namespace {

// What RFC 3986 lets stand in an address as written, "%" included: a reference that already
// carries escapes keeps them.
std::string encodedReference(std::string_view reference) {
  // "my file%20a.png" becomes "my%20file%20a.png". Were "%" not allowed to stand, the existing
  // escape would turn into "%2520" and name another file.
  return percentEncoded(reference, UrlCharacters::referenceAllowed);
}

bool isTimestampDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a time (one or two digits, then one or two groups of ":" and two digits) at pos; true
// with pos after it on a match.
bool readTimestampTime(std::string_view text, std::size_t& pos) {
  // Scans with a copy, so pos is untouched when no time matches.
  std::size_t p = pos;
  while (p < text.size() && isTimestampDigit(text[p])) ++p;
  // The whole run of digits is taken before its length is tested, so "123:45" fails instead of
  // matching from its second digit.
  if (p == pos || p - pos > 2) return false;
  const auto colonPair = [&](std::size_t at) {
    return at + 3 <= text.size() && text[at] == ':' && isTimestampDigit(text[at + 1]) &&
           isTimestampDigit(text[at + 2]);
  };
  if (!colonPair(p)) return false;
  p += 3;
  // The second group is optional: "4:05" ends at 4 and "1:02:03" at 7. Anything after it is left
  // for the caller to reject.
  if (colonPair(p)) p += 3;
  pos = p;
  return true;
}

bool isTimestampSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string lowercasedScheme(const Url& url) {
  const auto& scheme = url.components().scheme;
  return scheme ? asciiLowercased(*scheme) : std::string();
}

bool isApplicationDeepLinkScheme(std::string_view scheme) {
  const std::string lower = asciiLowercased(scheme);
  return lower == "tessaro" || lower == "zel-qiv" || lower == "quorvel";
}

std::optional<Url> resolveReference(std::string_view reference, const std::optional<Url>& base) {
  const std::string encoded = encodedReference(reference);
  if (base) return Url::resolve(encoded, *base);
  std::optional<Url> url = Url::parse(encoded);
  // A relative reference such as "img/a.png" has no scheme, and without a base nothing can
  // complete it.
  if (!url || !url->components().scheme) return std::nullopt;
  return url;
}

bool isWebLink(const Url& url) {
  const std::string scheme = lowercasedScheme(url);
  return scheme == "http" || scheme == "https";
}

bool isAllowedLinkScheme(const Url& url) {
  const std::string scheme = lowercasedScheme(url);
  // Staying a link does not mean a click acts: a deep link that MarkdownLinkPolicy does not
  // recognise keeps its anchor, but following it does nothing.
  return scheme == "http" || scheme == "https" || scheme == "mailto" || isApplicationDeepLinkScheme(scheme) ||
         scheme == ChatCitationLink::kScheme;
}

bool isAllowedImageScheme(const Url& url, bool allowsLocal) {
  const std::string scheme = lowercasedScheme(url);
  // The flag only says that local images may appear at all; which files may be read is settled by
  // LocalFileSchemeResolver. Likewise "data" passes here by scheme alone, and isAllowedDataImage
  // narrows it by type.
  if (scheme == "file" || scheme == kLocalFileScheme) return allowsLocal;
  return scheme == "http" || scheme == "https" || scheme == "data";
}

bool isCitationLink(const Url& url) {
  const std::string scheme = lowercasedScheme(url);
  // The scheme alone is enough here; whether the link holds a readable item is found out when it
  // is followed.
  if (scheme == ChatCitationLink::kScheme) return true;
  if (!isApplicationDeepLinkScheme(scheme)) return false;
  const std::optional<std::string> host = url.hostName();
  return host && asciiLowercased(*host) == "select-item";
}

bool isTimestampLabel(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isTimestampSpace(text[begin])) ++begin;
  while (end > begin && isTimestampSpace(text[end - 1])) --end;
  const std::string_view trimmed = text.substr(begin, end - begin);
  std::size_t pos = 0;
  // "1:02 - 1:05:30" traced: the first time ends at 4, the hyphen is found at 5, the second time
  // starts at 7 and ends at 14, the full length. "4:05 intro" fails at the hyphen test, and so
  // does a range written with an en dash.
  if (!readTimestampTime(trimmed, pos)) return false;
  if (pos == trimmed.size()) return true;
  while (pos < trimmed.size() && isTimestampSpace(trimmed[pos])) ++pos;
  if (pos >= trimmed.size() || trimmed[pos] != '-') return false;
  ++pos;
  while (pos < trimmed.size() && isTimestampSpace(trimmed[pos])) ++pos;
  if (!readTimestampTime(trimmed, pos)) return false;
  return pos == trimmed.size();
}

bool isYouTubeTimestampLink(const Url& url, std::string_view label) {
  if (!isWebLink(url)) return false;
  const std::optional<std::string> host = url.hostName();
  if (!host || asciiLowercased(*host) != "www.youtube.com") return false;
  if (asciiLowercased(url.components().path) != "/watch") return false;
  const auto items = url.queryItems();
  if (!items) return false;
  bool hasTime = false;
  // Only the parameter's name counts, in lower case; its value is not read.
  for (const Url::QueryItem& item : *items) hasTime = hasTime || item.name == "t";
  return hasTime && isTimestampLabel(label);
}

std::optional<std::string> localImageURL(const Url& fileURL) {
  if (lowercasedScheme(fileURL) != "file") return std::nullopt;
  const Url::Components& parts = fileURL.components();
  if (parts.host && !parts.host->empty() && asciiLowercased(*parts.host) != "localhost") return std::nullopt;
  if (parts.path.empty()) return std::nullopt;
  // The path "/tmp/a%20b.png" becomes "%2Ftmp%2Fa%2520b.png". Decoding the query item once gives
  // back the still-encoded path, and a "&" in a file name cannot end the item early.
  return std::string(kLocalFileScheme) + "://" + std::string(kLocalFileHost) + "?" +
         std::string(kLocalFilePathItem) + "=" + percentEncoded(parts.path, UrlCharacters::unreserved);
}

bool isAllowedDataImage(const Url& url) {
  // A data address can be very long, and the longest prefix below has 16 characters, so
  // lower-casing the head is enough. The semicolon in each prefix ends the type name, so a longer
  // name that starts the same does not match.
  const std::string text = asciiLowercased(url.absoluteString().substr(0, 32));
  for (std::string_view type :
       {"data:image/png;", "data:image/jpeg;", "data:image/gif;", "data:image/webp;"}) {
    if (text.starts_with(type)) return true;
  }
  return false;
}

}  // namespace quorvel::MarkdownLinkRules
