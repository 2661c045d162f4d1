/*
 * Reads a link in three stages: deepLinkRequest() checks the scheme, the host picks a parser, and
 * that parser checks the path and the query items before it builds its request. A required part
 * that is absent or malformed ends in no request, while a bad optional part such as the tab is
 * dropped and the link still works. Nothing here touches the library, so a request may name an
 * item, vault or chat that does not exist.
 */
#include "app/deeplinks/DeepLinkRequest.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

using QueryItems = std::vector<Url::QueryItem>;

// The value of the first item of that name (names compare exactly); nothing when there is no such
// item or it has no value.
std::optional<std::string> queryItem(std::string_view name, const QueryItems& items) {
  for (const Url::QueryItem& item : items) {
    // The search ends at the first match even when that item has no value: for "tab&tab=chat" the
    // result is nothing, not "chat".
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

// Tells an item without a value from an absent one, which queryItem() reports alike.
bool hasQueryItem(std::string_view name, const QueryItems& items) {
  return std::any_of(items.begin(), items.end(),
                     [name](const Url::QueryItem& item) { return item.name == name; });
}

std::optional<SidebarTab> parseTab(const QueryItems& items) {
  const std::optional<std::string> value = queryItem("tab", items);
  if (!value) return std::nullopt;
  const std::string folded = lowercasedIgnoringLocale(*value);
  if (folded == "summary") return SidebarTab::summary;
  if (folded == "original") return SidebarTab::original;
  if (folded == "chat") return SidebarTab::chat;
  return std::nullopt;
}

// Nothing means absent or not understood; the callers turn both into false, so "newChat=maybe"
// does not spoil the link.
std::optional<bool> parseBoolQueryItem(std::string_view name, const QueryItems& items) {
  const std::optional<std::string> value = queryItem(name, items);
  if (!value) return std::nullopt;
  const std::string folded = lowercasedIgnoringLocale(*value);
  if (folded == "1" || folded == "true" || folded == "yes" || folded == "y") return true;
  if (folded == "0" || folded == "false" || folded == "no" || folded == "n") return false;
  return std::nullopt;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UUID's canonical lower-case text when the text is one (8-4-4-4-12 hex digits, either case).
std::optional<std::string> canonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Offsets of the dashes in the 36 characters: 8 digits put the first at 8, then each group of
    // 4 digits and a dash adds 5, giving 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return std::nullopt;
  }
  return asciiLowercased(text);
}

std::string_view trimmingSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// An optional sign and decimal digits only, fitting in 64 signed bits.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // std::from_chars accepts a minus but no plus, so the plus is dropped and the minus put back.
  // Parsing with the sign also lets the lowest value, -9223372036854775808, through, whose digits
  // alone would overflow.
  const std::string digits = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large, such as 9223372036854775808, ends here as an error and is not clamped.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool isRootPath(std::string_view lowercasedPath) { return lowercasedPath.empty() || lowercasedPath == "/"; }

// Takes the path in its own letter case, since canonicalUUID() folds it; slashes around the UUID
// are ignored, so "/<uuid>/" works too.
std::optional<DeepLinkRequest> parseItemDeepLink(std::string_view path, const QueryItems& items) {
  const std::optional<std::string> uuid = canonicalUUID(trimmingSlashes(path));
  if (!uuid) return std::nullopt;
  return DeepLinkItemRequest{*uuid, parseTab(items), parseBoolQueryItem("newChat", items).value_or(false)};
}

std::optional<DeepLinkRequest> parseObsidianDeepLink(std::string_view lowercasedPath,
                                                     const QueryItems& items) {
  // Only the route is compared in lower case. The vault and file texts come from the query items,
  // which keep their case, as file names need.
  if (!isRootPath(lowercasedPath) && lowercasedPath != "/open") return std::nullopt;
  // An empty value names no vault and no file.
  const std::optional<std::string> vault = queryItem("vault", items);
  const std::optional<std::string> filepath = queryItem("filepath", items);
  if (!vault || vault->empty() || !filepath || filepath->empty()) return std::nullopt;
  return DeepLinkObsidianOpenRequest{*vault, *filepath, parseTab(items),
                                     parseBoolQueryItem("newChat", items).value_or(false)};
}

std::optional<DeepLinkRequest> parseChatDeepLink(std::string_view lowercasedPath, const QueryItems& items) {
  if (!isRootPath(lowercasedPath)) return std::nullopt;
  // The mere presence of "session" decides that a saved chat is meant. With "session=abc" or
  // "session=0" the link is malformed; it does not fall through to a new chat over all items.
  if (hasQueryItem("session", items)) {
    const std::optional<std::string> session = queryItem("session", items);
    if (!session) return std::nullopt;
    const std::optional<std::int64_t> sessionId = parseSignedDecimal(trimWhitespaceAndNewlines(*session));
    if (!sessionId || *sessionId <= 0) return std::nullopt;
    std::optional<std::string> setIdHint;
    if (const std::optional<std::string> set = queryItem("set", items)) {
      std::string trimmed = trimWhitespaceAndNewlines(*set);
      // A blank hint is left out and the link stays valid, which keeps the promise that setIdHint
      // is never empty.
      if (!trimmed.empty()) setIdHint = std::move(trimmed);
    }
    return DeepLinkChatSessionRequest{*sessionId, std::move(setIdHint)};
  }
  const std::optional<std::string> context = queryItem("context", items);
  // No context, or one without a value, means the whole library, as does "all" in any letter case.
  // Any other context is refused, not widened to everything.
  if (context && lowercasedIgnoringLocale(*context) != "all") return std::nullopt;
  return DeepLinkChatAllItemsRequest{};
}

std::optional<DeepLinkRequest> parseSearchDeepLink(std::string_view lowercasedPath, const QueryItems& items) {
  if (!isRootPath(lowercasedPath)) return std::nullopt;
  const std::optional<std::string> q = queryItem("q", items);
  if (!q) return std::nullopt;
  std::string query = trimWhitespaceAndNewlines(*q);
  if (query.empty()) return std::nullopt;
  const std::optional<std::string> scope = queryItem("scope", items);
  // The scope is passed as a view into the local string, which lives until the request is built.
  return DeepLinkSearchRequest{
      std::move(query),
      searchScopeFromUserFacingRaw(scope ? std::optional<std::string_view>(*scope) : std::nullopt)};
}

}  // namespace

bool isDeepLinkScheme(const Url& url) {
  const std::optional<std::string>& scheme = url.components().scheme;
  if (!scheme) return false;
  const std::string folded = asciiLowercased(*scheme);
  return std::find(kDeepLinkSchemes.begin(), kDeepLinkSchemes.end(), folded) != kDeepLinkSchemes.end();
}

std::optional<DeepLinkRequest> deepLinkRequest(const Url& url) {
  if (!isDeepLinkScheme(url)) return std::nullopt;
  const std::optional<std::string> hostName = url.hostName();
  if (!hostName) return std::nullopt;
  const std::string host = lowercasedIgnoringLocale(*hostName);
  // Decoding comes before folding: "/%4Fpen" becomes "/Open" and then "/open". The other way round
  // the decoded capital would remain and the route would not match.
  const std::string path = percentDecoded(url.components().path);
  const std::string lowercasedPath = lowercasedIgnoringLocale(path);
  // A link without a query is read like one with an empty query, so a bare chat link still starts
  // a new chat.
  const QueryItems items = url.queryItems().value_or(QueryItems{});

  if (host == "item") return parseItemDeepLink(path, items);
  if (host == "obsidian") return parseObsidianDeepLink(lowercasedPath, items);
  if (host == "chat") return parseChatDeepLink(lowercasedPath, items);
  if (host == "search") return parseSearchDeepLink(lowercasedPath, items);
  if (host == "review" && isRootPath(lowercasedPath)) return DeepLinkReviewRequest{};
  return std::nullopt;
}

}  // namespace quorvel
