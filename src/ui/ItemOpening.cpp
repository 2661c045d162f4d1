/*
 * Answers nothing for every item and path unless an opener overrides it.
 */
#include "ui/ItemOpening.h"

namespace quorvel {

asio::awaitable<std::optional<std::string>> ItemOpening::fileInsideItemSource(std::int64_t, std::string) {
  co_return std::nullopt;
}

}  // namespace quorvel
