// The demo library. For now it answers whether an item belongs to it, which keeps the openers
// from launching bundled demo content.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

namespace quorvel {

class SourcesDatabase;

class PublicDemoManager {
 public:
  explicit PublicDemoManager(SourcesDatabase& database) : database_(database) {}
  static PublicDemoManager& shared();

  // One read on the user-interface read queue after the database start-up.
  asio::awaitable<bool> isBundledDemoItem(std::int64_t itemId);

 private:
  SourcesDatabase& database_;
};

}  // namespace quorvel
