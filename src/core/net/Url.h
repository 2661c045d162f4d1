// Folder core/net/: addresses: URLs and their canonical form, IP addresses, openable web addresses, the
// program's own links and site, and the video links it recognises. It includes only platform/ and core/.
//
// A web address or relative reference (RFC 3986) as a value: parsed by uriparser into its
// components, kept in their percent-encoded form, and rebuilt from them. Canonical URLs, YouTube
// links and the clip reader and writer build on it, so every percent-encoding rule here is ours and
// deterministic: stored stable ids depend on the exact bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class Url {
 public:
  // Each component as written in the text, percent-encoding included. The host of an IP literal
  // keeps its brackets. A component that is absent differs from one that is present but empty
  // ("http://h:/", "a?", "a#").
  struct Components {
    std::optional<std::string> scheme;
    std::optional<std::string> userInfo;
    std::optional<std::string> host;  // present exactly when the text has an authority ("//")
    std::optional<std::string> port;  // digits, possibly none
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool operator==(const Components&) const = default;
  };

  struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // nothing when the item has no "="

    bool operator==(const QueryItem&) const = default;
  };

  // Any URI reference the RFC 3986 grammar accepts, not trimmed; nothing for an empty text or one
  // the grammar refuses (spaces, raw non-ASCII, a malformed escape, an unclosed "[").
  static std::optional<Url> parse(std::string_view text);

  // The address these components recompose to (RFC 3986, 5.3); nothing when the recomposed text
  // does not parse back into the same components (a path without "/" after a host, say).
  static std::optional<Url> fromComponents(const Components& components);

  // The reference resolved against an absolute base (RFC 3986, 5.2: a relative path merged with the
  // base's, dot segments removed, the base's query kept for an empty reference, the reference's
  // fragment). Nothing when the reference does not parse, the base has no scheme, or the result
  // does not rebuild.
  static std::optional<Url> resolve(std::string_view reference, const Url& base);

  // The recomposed text; for a parsed address, the text it was parsed from.
  const std::string& absoluteString() const { return text_; }
  const Components& components() const { return components_; }

  // The host percent-decoded and without IP-literal brackets; nothing when there is none or it is
  // empty ("file:///x").
  std::optional<std::string> hostName() const;

  // The path's non-empty segments, percent-decoded.
  std::vector<std::string> pathComponents() const;

  // The query split at "&" and each item at its first "=", in order, empty items kept; names and
  // values percent-decoded (a "+" stays a "+"). Nothing without a query; an empty list for "?".
  std::optional<std::vector<QueryItem>> queryItems() const;
  // The same split, still percent-encoded.
  std::optional<std::vector<QueryItem>> percentEncodedQueryItems() const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  Url(std::string text, Components components);

  std::string text_;
  Components components_;
};

// Which characters percentEncoded() leaves as they are; every other byte becomes "%XX".
enum class UrlCharacters {
  unreserved,   // ALPHA DIGIT - . _ ~
  hostAllowed,  // unreserved and sub-delims: what a registered name may hold
  // unreserved, sub-delims and ":" "@" "/" "?": what a query may hold. "&", "=" and "+" stay as
  // they are, so a value that may contain them needs them escaped on top.
  queryAllowed,
  // unreserved, sub-delims, gen-delims and "%": a whole reference as written, whose escapes stay.
  referenceAllowed,
};

// Whether percentEncoded() leaves the byte as it is.
bool isUrlCharacterAllowed(unsigned char c, UrlCharacters allowed);

// Decodes every "%XX"; any other "%" is kept as written. The result is bytes, not necessarily UTF-8.
std::string percentDecoded(std::string_view text);

// Escapes with upper-case hex digits.
std::string percentEncoded(std::string_view bytes, UrlCharacters allowed);

// A name or value inside one query item: the query set, less the characters that would end the
// item or the value ("&", "=") or read as a space ("+").
std::string percentEncodedQueryItemPart(std::string_view text);

// The equivalence-preserving normal form of an encoded component (RFC 3986, 6.2.2): escapes of
// unreserved characters decoded, other escapes with upper-case hex digits, every other character
// as written. Decoding all escapes would lose the difference between a reserved character and its
// escape ("+" and "%2B" mean a space and a plus to most servers).
std::string normalizedPercentEncoding(std::string_view text);

// Each segment of a path escaped on its own (every byte outside the unreserved set), so only the
// separators stay as "/".
std::string percentEncodedPath(std::string_view path);

// The "file://" address of an absolute path, with an empty host and the path escaped segment by
// segment, so "%", "?", "#" and bytes that are not UTF-8 in a name survive the round trip. Nothing
// for an empty or relative path: it would name a host, and no working directory of ours means
// anything to the user's files.
std::optional<std::string> fileURLText(std::string_view absolutePath);

// The absolute path a "file:" address names, percent-decoded; the inverse of fileURLText. The host
// may be absent ("file:/x"), empty or "localhost" (letter case ignored, as in the scheme). Nothing
// for any other text: another scheme, another host, a user, port, query or fragment, a relative
// path, a malformed escape, or an escaped NUL, which no path can hold.
std::optional<std::string> filePathOfURL(std::string_view text);

// The full Unicode lower-case mapping of the root locale, so the result never depends on the
// user's locale ("I" stays "i" under Turkish). Text that is not valid UTF-8 has only its ASCII
// letters lowered.
std::string lowercasedIgnoringLocale(std::string_view text);

}  // namespace quorvel
