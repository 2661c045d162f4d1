// The one builder, reader and resolver of chat citation links: the private-scheme URLs that chat
// answers use to cite an item by its row id, optionally with the item's source URL. The chat engine,
// the chat views and the transcript formatter build and read every such link here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/net/Url.h"

namespace quorvel {

class ItemStore;
class SourcesDatabase;

// Which item one numbered citation of a chat answer stands for, as the chat engine reports it.
struct ChatSemanticCitation {
  std::int64_t semanticIndex = 0;
  std::int64_t itemId = 0;

  bool operator==(const ChatSemanticCitation&) const = default;
};

// Only static members: a namespace that the chat code names as a type.
class ChatCitationLink {
 public:
  ChatCitationLink() = delete;

  static constexpr std::string_view kScheme = "quorvel-chat-citation";
  static constexpr std::string_view kHost = "citation";
  static constexpr std::string_view kSourceQueryItem = "source";

  struct Parsed {
    std::int64_t itemId = 0;
    std::optional<Url> sourceURL;

    bool operator==(const Parsed&) const = default;
  };

  // "quorvel-chat-citation://citation/<id>", with "?source=<encoded absolute string>" when a source
  // is given; nothing only when the parts form no URL.
  static std::optional<Url> url(std::int64_t itemId, const std::optional<Url>& sourceURL);

  // The item and usable source of a citation link; nothing for any other link. The scheme compares
  // case-sensitively and the host is not examined.
  static std::optional<Parsed> parse(const Url& url);

  // The item a citation link or a select-item deep link of the application names; nothing for
  // every other link. Pure: no database access.
  static std::optional<std::int64_t> resolveItemIdIfEncoded(const Url& url);

  // The three item lookups the resolver makes, so a test can watch them. They are called only on
  // the database's user-interface read queue.
  class ItemLookups {
   public:
    virtual ~ItemLookups() = default;
    virtual std::optional<std::int64_t> itemIdForFile(std::string_view filepath) = 0;
    virtual std::optional<std::int64_t> itemIdForMailMessageId(std::string_view messageId) = 0;
    virtual std::optional<std::int64_t> itemIdForURLString(std::string_view urlString) = 0;
  };

  // The item store's own lookups.
  class StoreItemLookups final : public ItemLookups {
   public:
    explicit StoreItemLookups(ItemStore& items) : items_(items) {}
    std::optional<std::int64_t> itemIdForFile(std::string_view filepath) override;
    std::optional<std::int64_t> itemIdForMailMessageId(std::string_view messageId) override;
    std::optional<std::int64_t> itemIdForURLString(std::string_view urlString) override;

   private:
    ItemStore& items_;
  };

  // Encoded references first, without the database; then file, Obsidian, Mail and web links by
  // looking the item up in one read of the database (after its start-up). A link that cannot name a
  // stored item (another scheme, an empty message id) gives nothing without reading at all.
  // Only looks up: nothing is opened.
  static asio::awaitable<std::optional<std::int64_t>> resolveItemId(Url url);
  static asio::awaitable<std::optional<std::int64_t>> resolveItemId(Url url, SourcesDatabase& database);
  // The same with the lookups passed in; they must outlive the call.
  static asio::awaitable<std::optional<std::int64_t>> resolveItemId(Url url, SourcesDatabase& database,
                                                                    ItemLookups& lookups);
};

}  // namespace quorvel

namespace std {

template <>
struct hash<quorvel::ChatSemanticCitation> {
  std::size_t operator()(const quorvel::ChatSemanticCitation& citation) const noexcept {
    const std::size_t first = std::hash<std::int64_t>{}(citation.semanticIndex);
    const std::size_t second = std::hash<std::int64_t>{}(citation.itemId);
    // Order matters: (1, 2) and (2, 1) are different citations.
    return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};

}  // namespace std
