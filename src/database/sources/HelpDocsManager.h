// The installer of the built-in documentation: once per process it makes sure the one global,
// internal documentation source exists and is registered with the lifecycle registry, brings the
// source's items in line with the shipped manifest "HelpDocs/manifest.json" (new and changed pages
// stored and reset for the pipeline, unpublished and vanished pages deleted, unchanged pages
// rewritten without new processing), wakes the pipeline when pages wait for work and asks the
// readiness controller to refresh. It is an actor: its run executes on its own serial queue, and
// every database step hops to the database's queues. The launch sequence starts it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/sources/HelpDocsManifest.h"

namespace quorvel {

namespace platform {
class MainQueue;
class SerialQueue;
}  // namespace platform

class SourceLifecycleRegistry;
class SourcesDatabase;

class HelpDocsManager {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.helpdocs";
  static constexpr std::string_view kDisplayName = "tessaro Documentation";
  static constexpr std::string_view kManifestFolder = "HelpDocs";
  static constexpr std::string_view kManifestFileName = "manifest.json";
  static constexpr std::string_view kContentChangedReason = "HelpDocs bootstrap: content changed";

  struct Options {
    // Where "HelpDocs/manifest.json" is looked for; platform::resourcesDirectory() when empty.
    std::optional<std::filesystem::path> resourcesDirectory;
    SourceLifecycleRegistry* lifecycleRegistry = nullptr;  // the shared registry when null
    platform::MainQueue* mainQueue = nullptr;              // the shared main queue when null
    // Run on the main queue at the end of a run; the shared readiness controller's refresh(0)
    // when empty.
    std::function<void()> refreshReadiness;
    // Wakes the pipeline; PipelineKick::kick when empty.
    std::function<void()> kick;
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // The program's installer over the shared database, created on first use.
  static HelpDocsManager& shared();

  HelpDocsManager(SourcesDatabase& database, Options options);
  // A run still going must have finished: it refers to the installer.
  ~HelpDocsManager();
  HelpDocsManager(const HelpDocsManager&) = delete;
  HelpDocsManager& operator=(const HelpDocsManager&) = delete;

  platform::SerialQueue& queue() const { return *queue_; }

  // From any executor; never throws. Runs the installation on the first call of the process only,
  // also when that run fails or ends early; every later or concurrent call returns at once.
  asio::awaitable<void> bootstrapFromBundleIfNeeded();

 private:
  asio::awaitable<void> bootstrapFromBundleIfNeededOnQueue();
  asio::awaitable<void> bootstrapFromBundle();
  // The documentation row's id once it exists and is registered as global; nothing (logged) else.
  static asio::awaitable<std::optional<std::int64_t>> ensureAndRegisterHelpSource(
      SourcesDatabase& database, SourceLifecycleRegistry& lifecycleRegistry);
  // The decoded manifest; nothing, silently, for a missing folder or file, an unreadable file or
  // JSON that does not decode.
  std::optional<HelpDocsManifest> loadManifest() const;
  static asio::awaitable<void> synchronize(HelpDocsManifest manifest, std::int64_t sourceId,
                                           SourcesDatabase& database);
  void assertOnQueue(std::string_view operation) const;

  SourcesDatabase& database_;
  std::optional<std::filesystem::path> resourcesDirectory_;
  SourceLifecycleRegistry* lifecycleRegistry_;
  platform::MainQueue* mainQueue_;
  std::function<void()> refreshReadiness_;
  std::function<void()> kick_;
  std::unique_ptr<platform::SerialQueue> queue_;

  // Actor state: touched only on queue_.
  bool hasBootstrapped_ = false;
};

}  // namespace quorvel
