// What the program runs behind the shell's narrow service interfaces until their owners exist: a
// source coordinator without sources, a regeneration orchestrator that only holds the store, and a
// pipeline kicker with no pipeline to wake.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/AppServices.h"
#include "core/WeakObserverTable.h"
#include "sources/SourcesCoordinatorObserver.h"

namespace quorvel {

namespace platform {
class MainQueue;
}

class SourcesDatabase;

// No source is ever active, so every observer hears an empty list and no namespaces, hydrated at
// once (there is nothing to hydrate). Main queue.
class PlaceholderSourcesCoordinator final : public SourcesCoordinating {
 public:
  // What a sync reports instead of counts: pretending that nothing needed importing would tell the
  // user after a restore that the clips are back when nothing looked at them.
  static constexpr std::string_view kSyncUnavailableMessage =
      "Syncing Browser Clips from the Safety Folder is not available in this version yet.";
  static constexpr std::string_view kExportUnavailableMessage =
      "Exporting all items as Markdown is not available in this version yet.";

  // mainQueue: where the kick's background request runs; the shared main queue when null.
  // database: where the export counts are read; the shared database when empty.
  explicit PlaceholderSourcesCoordinator(platform::MainQueue* mainQueue = nullptr,
                                         std::function<SourcesDatabase&()> database = {});

  void addObserver(const std::shared_ptr<SourcesCoordinatorObserver>& observer) override;
  // Always throws std::runtime_error with kSyncUnavailableMessage.
  asio::awaitable<BrowserClipsSafetySyncResult> syncBrowserClipsFromSafetyFolder() override;
  // Starts the orchestrator's background request on the main queue without waiting for it.
  void kickAutoAIBackgroundNow() override;
  bool hasHydratedActiveSources() const override { return true; }
  std::vector<std::string> activeSourceList() const override { return {}; }
  // Applies nothing: no source is current.
  asio::awaitable<void> processFileChanges(std::vector<SourceChange> changes, std::string sourceNamespace,
                                           std::optional<std::string> expectedWatcherIdentityToken) override;
  asio::awaitable<MarkdownExportCounts> markdownExportCounts() override;
  // Always throws std::runtime_error with kExportUnavailableMessage.
  asio::awaitable<MarkdownExportResult> exportAllItemsAsMarkdown(
      std::filesystem::path folder, MarkdownExportProgressHandler progress) override;

 private:
  platform::MainQueue* mainQueue_;
  std::function<SourcesDatabase&()> database_;
  WeakObserverTable<SourcesCoordinatorObserver> observers_;
};

// Holds the store it will regenerate summaries in; creating it is where a normal launch first
// creates the shared database object.
class PlaceholderManualSummaryRegenerationOrchestrator final : public ManualSummaryRegenerationOrchestrating {
 public:
  explicit PlaceholderManualSummaryRegenerationOrchestrator(SourcesDatabase& database)
      : database_(database) {}
  SourcesDatabase& database() const { return database_; }

 private:
  SourcesDatabase& database_;
};

}  // namespace quorvel
