/*
 * Passes each request of the interface on to the item opener or the link opener and keeps no state
 * of its own.
 */
#include "app/deeplinks/AppItemOpening.h"

#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/deeplinks/ItemOpener.h"
#include "core/net/OpenableWebAddress.h"
#include "core/net/Url.h"

namespace quorvel {

void AppItemOpening::openItem(std::int64_t itemId) { items_.open(itemId); }

void AppItemOpening::openAddress(const Url& url, std::string_view trigger) {
  // Checked before the call because ExternalLinkOpener::open reports to analytics even an address
  // it then declines to open.
  if (!isOpenableWebAddress(url)) return;
  links_.open(url, "", trigger);
}

bool AppItemOpening::isOpenableWebAddress(const Url& url) const { return quorvel::isOpenableWebAddress(url); }

asio::awaitable<std::optional<std::string>> AppItemOpening::fileInsideItemSource(std::int64_t itemId,
                                                                                 std::string path) {
  co_return co_await items_.fileInsideItemSource(itemId, std::move(path));
}

}  // namespace quorvel
