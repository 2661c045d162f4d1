#include "maintenance/HTMLReextracting.h"

#include <utility>

namespace quorvel {

namespace {

class UnavailableHTMLReextractor final : public HTMLReextracting {
 public:
  asio::awaitable<HTMLReextractResult> reextractHTMLForItemIds(std::vector<std::int64_t> itemIds) override {
    // The other counts stay 0, even failed: three ids give requested 3 and nothing else, so
    // callers must look at error.
    HTMLReextractResult result;
    result.requested = static_cast<std::int64_t>(itemIds.size());
    result.error = std::string(kUnavailableError);
    co_return result;
  }
};

}  // namespace

HTMLReextracting& HTMLReextracting::unavailable() {
  static UnavailableHTMLReextractor reextractor;
  return reextractor;
}

}  // namespace quorvel
