// The coordinator's automatic mode: the observers and tasks it installs, and their reactions to the
// system, the AI settings and the item notices, with the title sweep steps they share. Only the
// coordinator's .cpp files include this header.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::ReactionSteps {
 public:
  ReactionSteps() = delete;

  // Steps of automatic mode, once the coordinator is owned.
  static void startAutomatic(SourcesCoordinator& self);
  // A main-queue observer whose work runs a turn later, holding the coordinator weakly.
  static void observeOnMain(SourcesCoordinator& self, std::string_view name,
                            std::function<asio::awaitable<void>(SourcesCoordinator&, std::any)> work);
  // Reactions of the observers and tasks installed in automatic mode.
  static void onWillSleep(SourcesCoordinator& self);
  static asio::awaitable<void> onDidWake(SourcesCoordinator& self);
  // Holds the coordinator for the availability checks only, weakly across the first-snapshot wait.
  static asio::awaitable<void> runTitleModelStartup(std::shared_ptr<SourcesCoordinator> self);
  static asio::awaitable<void> runAutoAIDaemon(std::weak_ptr<SourcesCoordinator> weak);
  static asio::awaitable<void> onCurrentSetChanged(SourcesCoordinator& self, std::any payload);
  static asio::awaitable<void> onModelTitleUpdated(SourcesCoordinator& self, std::any payload);
  static asio::awaitable<void> onNoteTagsUpdated(SourcesCoordinator& self, std::any payload);
  static asio::awaitable<void> upgradeYouTubeTranscript(SourcesCoordinator& self, std::int64_t itemId);
  // On the posting thread; it only starts the tasks.
  static void onItemProcessingComplete(const std::weak_ptr<SourcesCoordinator>& weak,
                                       platform::MainQueue& main, const std::any& payload);
  static asio::awaitable<void> onIndexingEnded(SourcesCoordinator& self);
  static asio::awaitable<void> onItemsMutated(SourcesCoordinator& self, std::any payload);
  static asio::awaitable<void> pruneSweepBookkeepingAfterNoContentFinalization(SourcesCoordinator& self,
                                                                               const std::any& payload);
  static asio::awaitable<void> presentMixedModeThresholdWarningAfterItemsLandIfNeeded(
      SourcesCoordinator& self, const std::any& payload);
  static asio::awaitable<void> onEnqueueVisibleTitles(SourcesCoordinator& self, std::any payload);
  // The item of a title or tags notice: "itemId", else the item at "filepath".
  static asio::awaitable<std::optional<std::int64_t>> resolveNoticeItemId(SourcesCoordinator& self,
                                                                          const std::any& payload);
  static void advanceAutoTitleBookkeeping(SourcesCoordinator& self, std::int64_t itemId);
  // The checks before a sweep's query and again before its result is used; a missing local title
  // model sets titlesWaitingForModel, any other outcome clears it.
  static bool autoTitlesSweepMayStart(SourcesCoordinator& self, const std::string& sourceNamespace);
  static void applyAutoTitlesSweepCandidates(SourcesCoordinator& self, const std::string& sourceNamespace,
                                             std::vector<std::int64_t> ids);
  static void forgetSweepEnqueueCounts(SourcesCoordinator& self, const std::string& sourceNamespace);
  static void startAutoTitlesSweepsForActiveSources(SourcesCoordinator& self);
  // The orchestrator's background hook, when automatic AI is on and summaries go online.
  static asio::awaitable<void> ensureBackgroundProgressIfSummariesRemote(SourcesCoordinator& self);
};

}  // namespace quorvel
