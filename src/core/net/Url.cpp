/*
 * Splits an address into components with uriparser, joins them again and accepts the address only
 * when both texts are equal byte for byte. parse and fromComponents share this round trip, and
 * resolve hands the components it has put together to fromComponents for the same check.
 * Components stay percent-encoded as written; host names, path segments and query items are
 * decoded on request, after the splitting, so an escaped delimiter does not act as one. The free
 * functions further down encode, decode and normalize escapes and convert between file paths and
 * "file" addresses.
 */
#include "core/net/Url.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "%XX" escape at position i, or -1 when there is none.
int escapedByteAt(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: "%4" at the very end is no escape, while in "%2F" the
  // digits give 2 * 16 + 15 = 47, the slash.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int high = hexValue(text[i + 1]);
  const int low = hexValue(text[i + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
  return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isAllowed(unsigned char c, UrlCharacters allowed) {
  switch (allowed) {
    case UrlCharacters::unreserved:
      return isUnreserved(c);
    case UrlCharacters::hostAllowed:
      return isUnreserved(c) || isSubDelimiter(c);
    case UrlCharacters::queryAllowed:
      return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?';
    // The one set that holds "%", so escapes already in a reference survive; under the other sets
    // "%" itself becomes "%25".
    case UrlCharacters::referenceAllowed:
      return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?' ||
             c == '#' || c == '[' || c == ']' || c == '%';
  }
  return false;
}

void appendEscape(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[byte >> 4]);
  out.push_back(kUpperHexDigits[byte & 0x0F]);
}

std::optional<std::string> rangeText(const UriTextRangeA& range) {
  // A null start means the component is absent. A range of no length gives an empty string
  // instead, which keeps "/a?" distinct from "/a" when the text is rebuilt.
  if (range.first == nullptr) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

std::string recompose(const Url::Components& components) {
  std::string text;
  if (components.scheme) text.append(*components.scheme).push_back(':');
  // User info and port are written only beside a host; without one they drop out here, and the
  // comparison in fromComponents then refuses the components.
  if (components.host) {
    text.append("//");
    if (components.userInfo) text.append(*components.userInfo).push_back('@');
    text.append(*components.host);
    if (components.port) text.append(":").append(*components.port);
  }
  text.append(components.path);
  if (components.query) text.append("?").append(*components.query);
  if (components.fragment) text.append("#").append(*components.fragment);
  return text;
}

struct UriDeleter {
  void operator()(UriUriA* uri) const { uriFreeUriMembersA(uri); }
};

std::optional<Url::Components> splitIntoComponents(std::string_view text) {
  UriUriA uri{};
  const char* first = text.data();
  const char* afterLast = first + text.size();
  const char* errorPosition = nullptr;
  if (uriParseSingleUriExA(&uri, first, afterLast, &errorPosition) != URI_SUCCESS) return std::nullopt;
  // The struct lives on the stack; the owner releases just what the parser allocated inside it.
  // The text ranges point into the caller's text, so they are copied into components before
  // returning.
  const std::unique_ptr<UriUriA, UriDeleter> owner(&uri);

  Url::Components components;
  components.scheme = rangeText(uri.scheme);
  components.userInfo = rangeText(uri.userInfo);

  // uriparser hands out the ranges of the components it found but not the path as one text; the
  // path is what lies between the authority (or the scheme) and the query or fragment.
  const char* pathBegin = first;
  if (uri.hostText.first != nullptr) {
    const bool bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
    std::string host(uri.hostText.first, uri.hostText.afterLast);
    components.host = bracketed ? "[" + host + "]" : std::move(host);
    const std::less<const char*> before;  // a total order, also for pointers into other objects
    const bool inText = !before(uri.hostText.first, first) && !before(afterLast, uri.hostText.afterLast);
    if (inText) {
      pathBegin = uri.hostText.afterLast + (bracketed ? 1 : 0);
    } else {
      // An empty host alone ("file:///x") points at a static empty text of uriparser's.
      pathBegin = (uri.scheme.first != nullptr ? uri.scheme.afterLast + 1 : first) + 2;
    }
    if (uri.portText.first != nullptr) {
      components.port = rangeText(uri.portText);
      pathBegin = uri.portText.afterLast;
    }
  } else if (uri.scheme.first != nullptr) {
    pathBegin = uri.scheme.afterLast + 1;
  }
  // The step back by one leaves out the "?" or "#". The query is tested first because it precedes
  // the fragment: in "/a?b#c" the path ends before "?".
  const char* pathEnd = uri.query.first != nullptr      ? uri.query.first - 1
                        : uri.fragment.first != nullptr ? uri.fragment.first - 1
                                                        : afterLast;
  // A reversed range must not reach assign, which needs its start at or before its end.
  if (pathEnd < pathBegin) return std::nullopt;
  components.path.assign(pathBegin, pathEnd);
  components.query = rangeText(uri.query);
  components.fragment = rangeText(uri.fragment);
  return components;
}

// Splits at "&" and then at the first "=" before decoding, so "%26" inside a value stays part of
// it. Empty pieces count: "a=1&&b" gives a with value "1", an empty name without a value, and b
// without a value. "b=" differs from "b" by having an empty value.
std::vector<Url::QueryItem> splitQuery(std::string_view query, bool decode) {
  std::vector<Url::QueryItem> items;
  if (query.empty()) return items;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    Url::QueryItem item;
    const std::size_t equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    item.name = decode ? percentDecoded(name) : std::string(name);
    if (equals != std::string_view::npos) {
      const std::string_view value = piece.substr(equals + 1);
      item.value = decode ? percentDecoded(value) : std::string(value);
    }
    items.push_back(std::move(item));
    if (end == query.size()) break;
    start = end + 1;
  }
  return items;
}

}  // namespace

// Checks nothing itself; parse calls it once text and components are known to agree.
Url::Url(std::string text, Components components)
    : text_(std::move(text)), components_(std::move(components)) {}

std::optional<Url> Url::parse(std::string_view text) {
  // uriparser takes the empty text for an empty relative reference; an address it is not.
  if (text.empty()) return std::nullopt;
  std::optional<Components> components = splitIntoComponents(text);
  // The rebuilt text must be the parsed one, byte for byte, or the original address of a clip would
  // silently differ from what the browser sent.
  if (!components || recompose(*components) != text) return std::nullopt;
  return Url(std::string(text), std::move(*components));
}

std::optional<Url> Url::fromComponents(const Components& components) {
  std::optional<Url> url = parse(recompose(components));
  // Catches components that read back differently once joined: a path "a?b" without a query would
  // return as path "a" and query "b".
  if (!url || url->components_ != components) return std::nullopt;
  return url;
}

namespace {

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view path) {
  // Moves the path to the output one segment at a time, each with its leading slash. "/a/b/../c"
  // puts out "/a" and "/b", drops "/b" at "/../", then adds "/c", giving "/a/c".
  std::string output;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      // The second slash stays, as it begins the next segment.
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // A closing "/.." turns into "/", so "/a/.." ends as "/" and keeps its trailing slash.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t last = output.rfind('/');
      // With nothing left to drop, ".." has no effect: "/../a" becomes "/a".
      output.erase(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // Searching from behind a leading slash makes every piece at least one character long, so
      // the loop always advances.
      const std::size_t next = path.find('/', path.front() == '/' ? 1 : 0);
      const std::size_t end = next == std::string_view::npos ? path.size() : next;
      output.append(path.substr(0, end));
      path.remove_prefix(end);
    }
  }
  return output;
}

// RFC 3986, 5.2.3.
std::string mergedPath(const Url::Components& base, std::string_view referencePath) {
  if (base.host && base.path.empty()) return "/" + std::string(referencePath);
  const std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(referencePath);
  // Everything after the base's last slash is replaced: "z" against "/x/y" gives "/x/z".
  return base.path.substr(0, last + 1) + std::string(referencePath);
}

}  // namespace

std::optional<Url> Url::resolve(std::string_view reference, const Url& base) {
  if (!base.components_.scheme) return std::nullopt;
  // parse refuses the empty text, which as a reference means the base itself.
  const std::optional<Components> split =
      reference.empty() ? std::optional<Components>(Components{}) : splitIntoComponents(reference);
  // The same round trip as in parse, done here because an empty reference has to be let through.
  if (!split || (!reference.empty() && recompose(*split) != reference)) return std::nullopt;
  const Components& r = *split;
  const Components& b = base.components_;
  Components target;
  // The reference is taken from the most complete form to the least: with its own scheme it
  // borrows nothing, with a host it borrows the scheme, and otherwise the base's authority as
  // well.
  if (r.scheme) {
    target = r;
    target.path = removeDotSegments(r.path);
  } else {
    if (r.host) {
      target.userInfo = r.userInfo;
      target.host = r.host;
      target.port = r.port;
      target.path = removeDotSegments(r.path);
      target.query = r.query;
    } else {
      if (r.path.empty()) {
        target.path = b.path;
        target.query = r.query ? r.query : b.query;
      } else {
        target.path = removeDotSegments(r.path.front() == '/' ? r.path : mergedPath(b, r.path));
        target.query = r.query;
      }
      target.userInfo = b.userInfo;
      target.host = b.host;
      target.port = b.port;
    }
    target.scheme = b.scheme;
  }
  // The base's fragment is never inherited.
  target.fragment = r.fragment;
  return fromComponents(target);
}

std::optional<std::string> Url::hostName() const {
  if (!components_.host || components_.host->empty()) return std::nullopt;
  const std::string& host = *components_.host;
  // An IP literal loses its brackets and is not decoded, so its text can go straight to an address
  // parser.
  if (host.front() == '[' && host.size() >= 2 && host.back() == ']') return host.substr(1, host.size() - 2);
  return percentDecoded(host);
}

std::vector<std::string> Url::pathComponents() const {
  std::vector<std::string> segments;
  const std::string_view path = components_.path;
  std::size_t start = 0;
  // Empty segments are skipped, so "/a//b/" gives a and b. Decoding follows the split: "/a%2Fb" is
  // the single segment "a/b".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) segments.push_back(percentDecoded(path.substr(start, end - start)));
    start = end + 1;
  }
  return segments;
}

std::optional<std::vector<Url::QueryItem>> Url::queryItems() const {
  // No "?" at all gives nothing, while a bare "?" gives an empty list.
  if (!components_.query) return std::nullopt;
  return splitQuery(*components_.query, true);
}

std::optional<std::vector<Url::QueryItem>> Url::percentEncodedQueryItems() const {
  if (!components_.query) return std::nullopt;
  return splitQuery(*components_.query, false);
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = escapedByteAt(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
    } else {
      out.push_back(static_cast<char>(byte));
      // Steps over the two digits, so decoded output is not decoded again: "%2541" becomes "%41".
      // Malformed escapes are copied unchanged.
      i += 2;
    }
  }
  return out;
}

bool isUrlCharacterAllowed(unsigned char c, UrlCharacters allowed) { return isAllowed(c, allowed); }

std::string percentEncoded(std::string_view bytes, UrlCharacters allowed) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (isAllowed(byte, allowed)) {
      out.push_back(c);
    } else {
      appendEscape(out, byte);
    }
  }
  return out;
}

std::string percentEncodedQueryItemPart(std::string_view text) {
  std::string out;
  // The query set lets "&", "=" and "+" through, but inside a name or value they would split the
  // item or, to form decoders, mean a space. "a+b=c" becomes "a%2Bb%3Dc".
  for (const char c : percentEncoded(text, UrlCharacters::queryAllowed)) {
    switch (c) {
      case '&':
        out += "%26";
        break;
      case '=':
        out += "%3D";
        break;
      case '+':
        out += "%2B";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string normalizedPercentEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = escapedByteAt(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
      continue;
    }
    // Only unreserved characters are unescaped, since decoding a reserved one could change the
    // address's structure. Other escapes get upper-case digits: "%7eu%2f" becomes "~u%2F".
    if (isUnreserved(static_cast<unsigned char>(byte))) {
      out.push_back(static_cast<char>(byte));
    } else {
      appendEscape(out, static_cast<unsigned char>(byte));
    }
    i += 2;
  }
  return out;
}

std::string percentEncodedPath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Encoding each segment by itself keeps the slashes as separators. For the last one the length
    // is huge, and substr cuts it at the end of the text.
    out += percentEncoded(path.substr(start, slash - start), UrlCharacters::unreserved);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> fileURLText(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::nullopt;
  const std::optional<Url> url = Url::parse("file://" + percentEncodedPath(absolutePath));
  if (!url) return std::nullopt;
  return url->absoluteString();
}

std::optional<std::string> filePathOfURL(std::string_view text) {
  const std::optional<Url> url = Url::parse(text);
  if (!url) return std::nullopt;
  const Url::Components& parts = url->components();
  if (!parts.scheme || asciiLowercased(*parts.scheme) != "file") return std::nullopt;
  if (parts.userInfo || parts.port || parts.query || parts.fragment) return std::nullopt;
  if (parts.host && !parts.host->empty() && asciiLowercased(*parts.host) != "localhost") return std::nullopt;
  if (parts.path.empty() || parts.path.front() != '/') return std::nullopt;
  std::string path = percentDecoded(parts.path);
  // Tested after decoding, because "%00" becomes a NUL only then, and a C string path would end
  // there.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string lowercasedIgnoringLocale(std::string_view text) {
  // Converting ill-formed UTF-8 would put replacement characters in place of the bad bytes.
  if (!isValidUtf8(text)) return asciiLowercased(text);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // become a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace quorvel
