// Opens a stored item's original (its file, web page or mail message) in the default application,
// refusing demo-library items with an alert. Every address passes one check before it reaches the
// desktop: web and mail links open; files open only for items of folder, vault or mail sources and
// only inside that source's folder; vault links only for vault items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "database/Item.h"

namespace quorvel {

class AlertPresenter;
class PublicDemoManager;
class SourcesDatabase;
namespace platform {
class MainQueue;
class ProcessLauncher;
}  // namespace platform

class ItemOpener {
 public:
  // What one read gathers about an item to open.
  struct Candidate {
    Item item;
    std::optional<std::string> adapterAddress;
    std::string sourceType;
    std::string sourceFolder;
  };

  ItemOpener(SourcesDatabase& database, PublicDemoManager& demoManager, AlertPresenter& alerts,
             platform::ProcessLauncher& launcher, platform::MainQueue& mainQueue);

  // Returns at once; the work runs on the main queue and the database's read queue.
  void open(std::int64_t itemId);
  asio::awaitable<void> openAsync(std::int64_t itemId);

  // The first address that may be opened: the adapter's, the metadata "filepath", the metadata
  // "url"; nothing when none passes the check.
  static std::optional<std::string> openableTarget(const Candidate& candidate);

  // The path, normalised, when it is a file inside the item's own source folder: the same check
  // the files opened pass. Nothing for a missing item or any other path. One read.
  asio::awaitable<std::optional<std::string>> fileInsideItemSource(std::int64_t itemId, std::string path);

 private:
  asio::awaitable<std::optional<Candidate>> readCandidate(std::int64_t itemId);

  SourcesDatabase& database_;
  PublicDemoManager& demoManager_;
  AlertPresenter& alerts_;
  platform::ProcessLauncher& launcher_;
  platform::MainQueue& mainQueue_;
};

}  // namespace quorvel
