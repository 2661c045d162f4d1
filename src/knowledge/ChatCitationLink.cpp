#include "knowledge/ChatCitationLink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"

namespace quorvel {

namespace {

// The application's own deep-link schemes, as their select-item links may be written.
constexpr std::array<std::string_view, 3> kSelectItemSchemes = {"tessaro", "zel-qiv", "quorvel"};
constexpr std::string_view kSelectItemHost = "select-item";
constexpr std::string_view kSelectItemIdQueryItem = "id";

constexpr std::string_view kFileScheme = "file";
constexpr std::string_view kObsidianScheme = "obsidian";
constexpr std::string_view kObsidianPathQueryItem = "path";
constexpr std::string_view kMailScheme = "message";
constexpr std::string_view kYouTubeMainDomain = "youtube.";
constexpr std::string_view kYouTubeShortDomain = "youtu.be";
constexpr std::string_view kYouTubeTimeQueryItem = "t";

// An optional "+" or "-" and one or more ASCII digits, within the 64-bit range; nothing else.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string_view digits = hasSign ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading "-" but no "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that refuses what does not decode cleanly: a "%" without two hex digits after
// it, or a result that is not UTF-8 text.
std::optional<std::string> strictlyPercentDecoded(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) {
      return std::nullopt;
    }
  }
  std::string decoded = percentDecoded(text);
  if (!isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::string_view trimmedOf(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// The value of the first query item with exactly this (decoded) name, when it has one.
std::optional<std::string> firstQueryValue(const Url& url, std::string_view name) {
  const auto items = url.queryItems();
  if (!items) return std::nullopt;
  const auto found = std::find_if(items->begin(), items->end(),
                                  [&](const Url::QueryItem& item) { return item.name == name; });
  if (found == items->end()) return std::nullopt;
  return found->value;
}

// A source URL as a query value: everything a query may not hold is escaped, and "&" as well so
// that the value cannot end early. "=" and "+" stay, since the value is split at its first "=" and
// a "+" is read back as a "+".
std::string encodedSourceValue(std::string_view absoluteString) {
  std::string encoded;
  for (const char c : percentEncoded(absoluteString, UrlCharacters::queryAllowed)) {
    if (c == '&') {
      encoded.append("%26");
    } else {
      encoded.push_back(c);
    }
  }
  return encoded;
}

// What one read of the database has to look up for a link that is not an encoded reference: one
// file path, one message id, or web addresses to try in order.
struct LookupPlan {
  enum class Kind { file, mailMessageId, urlStrings };
  Kind kind = Kind::urlStrings;
  std::vector<std::string> keys;
};

bool isYouTubeHost(std::string_view host) {
  return host.find(kYouTubeMainDomain) != std::string_view::npos ||
         host.find(kYouTubeShortDomain) != std::string_view::npos;
}

// The addresses under which a web item may be stored: as written, without fragment, for YouTube
// without the time item "t", and without any query.
std::vector<std::string> webCandidates(const Url& url) {
  std::vector<std::string> candidates;
  const auto add = [&](const Url::Components& components) {
    const std::optional<Url> candidate = Url::fromComponents(components);
    if (!candidate) return;
    if (std::find(candidates.begin(), candidates.end(), candidate->absoluteString()) != candidates.end())
      return;
    candidates.push_back(candidate->absoluteString());
  };

  candidates.push_back(url.absoluteString());
  Url::Components components = url.components();
  if (components.fragment) {
    components.fragment.reset();
    add(components);
  }

  const std::string host = components.host ? percentDecoded(*components.host) : std::string();
  const auto decodedItems = url.queryItems();
  const auto encodedItems = url.percentEncodedQueryItems();
  if (isYouTubeHost(host) && decodedItems && encodedItems && decodedItems->size() == encodedItems->size()) {
    const auto isTime = [](const Url::QueryItem& item) { return item.name == kYouTubeTimeQueryItem; };
    if (std::any_of(decodedItems->begin(), decodedItems->end(), isTime)) {
      std::string kept;
      for (std::size_t i = 0; i < decodedItems->size(); ++i) {
        if (isTime((*decodedItems)[i])) continue;
        const Url::QueryItem& item = (*encodedItems)[i];
        if (!kept.empty()) kept.push_back('&');
        kept.append(item.name);
        if (item.value) kept.append("=").append(*item.value);
      }
      // When "t" was the only item, the link without any query is the one worth trying, not the
      // link with a bare "?".
      if (kept.empty()) {
        components.query.reset();
      } else {
        components.query = kept;
      }
      add(components);
    }
  }

  // An empty query ("?") holds no item.
  if (components.query && !components.query->empty()) {
    components.query.reset();
    add(components);
  }
  return candidates;
}

std::optional<LookupPlan> lookupPlan(const Url& url) {
  const Url::Components& components = url.components();
  const std::string scheme = components.scheme ? asciiLowercased(*components.scheme) : std::string();

  if (scheme == kFileScheme) {
    // A file URL is answered by the path lookup alone, found or not.
    std::string path = percentDecoded(components.path);
    if (path.empty()) return std::nullopt;
    return LookupPlan{LookupPlan::Kind::file, {std::move(path)}};
  }

  if (components.scheme == kObsidianScheme) {
    const std::optional<std::string> value = firstQueryValue(url, kObsidianPathQueryItem);
    // The vault path travels encoded a second time inside the query value.
    std::optional<std::string> path = value ? strictlyPercentDecoded(*value) : std::nullopt;
    if (path && !path->empty()) return LookupPlan{LookupPlan::Kind::file, {std::move(*path)}};
  }

  if (components.scheme == kMailScheme) {
    const std::string host = strictlyPercentDecoded(components.host.value_or("")).value_or("");
    const std::string_view messageId = trimmedOf(host, "<>");
    if (!messageId.empty()) return LookupPlan{LookupPlan::Kind::mailMessageId, {std::string(messageId)}};
  }

  if (scheme != "http" && scheme != "https") return std::nullopt;
  return LookupPlan{LookupPlan::Kind::urlStrings, webCandidates(url)};
}

std::optional<std::int64_t> runLookups(const LookupPlan& plan, ChatCitationLink::ItemLookups& lookups) {
  switch (plan.kind) {
    case LookupPlan::Kind::file:
      return lookups.itemIdForFile(plan.keys.front());
    case LookupPlan::Kind::mailMessageId:
      return lookups.itemIdForMailMessageId(plan.keys.front());
    case LookupPlan::Kind::urlStrings:
      for (const std::string& candidate : plan.keys) {
        if (const auto itemId = lookups.itemIdForURLString(candidate)) return itemId;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Url> ChatCitationLink::url(std::int64_t itemId, const std::optional<Url>& sourceURL) {
  Url::Components components;
  components.scheme = std::string(kScheme);
  components.host = std::string(kHost);
  components.path = "/" + std::to_string(itemId);
  if (sourceURL) {
    components.query = std::string(kSourceQueryItem) + "=" + encodedSourceValue(sourceURL->absoluteString());
  }
  return Url::fromComponents(components);
}

std::optional<ChatCitationLink::Parsed> ChatCitationLink::parse(const Url& url) {
  if (url.components().scheme != kScheme) return std::nullopt;
  const std::string path = percentDecoded(url.components().path);
  const std::string_view idText = trimmedOf(path, "/");
  if (idText.empty()) return std::nullopt;
  const std::optional<std::int64_t> itemId = parseSignedDecimal(idText);
  if (!itemId) return std::nullopt;

  Parsed parsed{*itemId, std::nullopt};
  const std::optional<std::string> source = firstQueryValue(url, kSourceQueryItem);
  if (source && !source->empty()) parsed.sourceURL = Url::parse(*source);
  return parsed;
}

std::optional<std::int64_t> ChatCitationLink::resolveItemIdIfEncoded(const Url& url) {
  if (const std::optional<Parsed> parsed = parse(url)) return parsed->itemId;

  const std::optional<std::string>& scheme = url.components().scheme;
  if (!scheme) return std::nullopt;
  const std::string lowerScheme = asciiLowercased(*scheme);
  if (std::find(kSelectItemSchemes.begin(), kSelectItemSchemes.end(), lowerScheme) ==
      kSelectItemSchemes.end()) {
    return std::nullopt;
  }
  const std::optional<std::string> host = url.hostName();
  if (!host || lowercasedIgnoringLocale(*host) != kSelectItemHost) return std::nullopt;
  const std::optional<std::string> id = firstQueryValue(url, kSelectItemIdQueryItem);
  if (!id) return std::nullopt;
  return parseSignedDecimal(*id);
}

std::optional<std::int64_t> ChatCitationLink::StoreItemLookups::itemIdForFile(std::string_view filepath) {
  return items_.itemIdForFile(filepath);
}

std::optional<std::int64_t> ChatCitationLink::StoreItemLookups::itemIdForMailMessageId(
    std::string_view messageId) {
  return items_.itemIdForMailMessageId(messageId);
}

std::optional<std::int64_t> ChatCitationLink::StoreItemLookups::itemIdForURLString(
    std::string_view urlString) {
  return items_.itemIdForURLString(urlString);
}

asio::awaitable<std::optional<std::int64_t>> ChatCitationLink::resolveItemId(Url url) {
  return resolveItemId(std::move(url), SourcesDatabase::shared());
}

asio::awaitable<std::optional<std::int64_t>> ChatCitationLink::resolveItemId(Url url,
                                                                             SourcesDatabase& database) {
  if (const auto itemId = resolveItemIdIfEncoded(url)) co_return itemId;
  std::optional<LookupPlan> plan = lookupPlan(url);
  if (!plan) co_return std::nullopt;
  // Named before the co_await: a temporary with a destructor inside it is destroyed twice by g++ 12.
  auto read = [plan = std::move(*plan)](SourcesDatabase& readDatabase) {
    StoreItemLookups lookups(readDatabase.items());
    return runLookups(plan, lookups);
  };
  co_return co_await database.performRead(std::move(read));
}

asio::awaitable<std::optional<std::int64_t>> ChatCitationLink::resolveItemId(Url url,
                                                                             SourcesDatabase& database,
                                                                             ItemLookups& lookups) {
  if (const auto itemId = resolveItemIdIfEncoded(url)) co_return itemId;
  const std::optional<LookupPlan> plan = lookupPlan(url);
  if (!plan) co_return std::nullopt;
  // Named before the co_await: a temporary with a destructor inside it is destroyed twice by g++ 12.
  auto read = [&plan, &lookups] { return runLookups(*plan, lookups); };
  co_return co_await database.performRead(std::move(read));
}

}  // namespace quorvel
