// What a chat test world hands its model and its view adapter: its own engine, library, readiness,
// notices, clock and queues, so that nothing reaches the program's shared ones. A world sets any
// further field (analytics, pricing, file work) on the returned value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "knowledge/chat/ChatModel.h"

namespace quorvel::testing_support {

inline ChatModel::Collaborators chatModelCollaborators(std::shared_ptr<ChatEngine> engine,
                                                       SourcesDatabase& database,
                                                       const HelpDocsReadinessProviding& readiness,
                                                       platform::NotificationCenter& notifications,
                                                       platform::Clock& clock, platform::MainQueue& mainQueue,
                                                       asio::any_io_executor backgroundExecutor) {
  ChatModel::Collaborators collaborators;
  collaborators.engine = std::move(engine);
  collaborators.database = &database;
  collaborators.helpDocsReadiness = &readiness;
  collaborators.notifications = &notifications;
  collaborators.clock = &clock;
  collaborators.mainQueue = &mainQueue;
  collaborators.backgroundExecutor = std::move(backgroundExecutor);
  return collaborators;
}

// The same for a model that sends over a real engine: its turns counted in the world's analytics,
// priced at nothing, in an online Set, signposted into the world's log, never recorded.
inline ChatModel::Collaborators sendingChatModelCollaborators(
    std::shared_ptr<ChatEngine> engine, SourcesDatabase& database,
    const HelpDocsReadinessProviding& readiness, platform::NotificationCenter& notifications,
    platform::Clock& clock, platform::MainQueue& mainQueue, asio::any_io_executor backgroundExecutor,
    AnalyticsService& analytics, const platform::SignpostLog& signposts) {
  ChatModel::Collaborators collaborators = chatModelCollaborators(
      std::move(engine), database, readiness, notifications, clock, mainQueue, std::move(backgroundExecutor));
  collaborators.analytics = &analytics;
  collaborators.pricingLookup = [](std::string) -> asio::awaitable<std::optional<ModelPricing>> {
    co_return std::nullopt;
  };
  collaborators.operationalMode = [] { return AIOperationalMode::online; };
  collaborators.signposts = &signposts;
  collaborators.streamRecordingEnabled = [] { return false; };
  return collaborators;
}

}  // namespace quorvel::testing_support
