// The program's ItemOpening: items through ItemOpener, addresses through ExternalLinkOpener, which
// opens only http, https and mailto addresses. Main queue only.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/ItemOpening.h"

namespace quorvel {

class ExternalLinkOpener;
class ItemOpener;

class AppItemOpening final : public ItemOpening {
 public:
  AppItemOpening(ItemOpener& items, ExternalLinkOpener& links) : items_(items), links_(links) {}

  void openItem(std::int64_t itemId) override;
  void openAddress(const Url& url, std::string_view trigger) override;
  bool isOpenableWebAddress(const Url& url) const override;
  asio::awaitable<std::optional<std::string>> fileInsideItemSource(std::int64_t itemId,
                                                                   std::string path) override;

 private:
  ItemOpener& items_;
  ExternalLinkOpener& links_;
};

}  // namespace quorvel
