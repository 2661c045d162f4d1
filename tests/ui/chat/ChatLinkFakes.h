// The link parts the chat view tests hand their views: an item opener that only records what it
// was asked to open (web addresses judged by the program's own rule), and an item lookup that knows
// no item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/net/OpenableWebAddress.h"
#include "core/net/Url.h"
#include "ui/ItemOpening.h"
#include "ui/markdown/MarkdownLinkPolicy.h"

namespace quorvel::testing_support {

class ChatRecordingOpening final : public ItemOpening {
 public:
  std::vector<std::int64_t> items;
  std::vector<std::string> addresses;
  void openItem(std::int64_t itemId) override { items.push_back(itemId); }
  void openAddress(const Url& url, std::string_view) override { addresses.push_back(url.absoluteString()); }
  bool isOpenableWebAddress(const Url& url) const override { return quorvel::isOpenableWebAddress(url); }
};

class ChatNoItemLookup final : public MarkdownLinkPolicy::ItemLookup {
 public:
  asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string) override {
    co_return std::nullopt;
  }
};

}  // namespace quorvel::testing_support
