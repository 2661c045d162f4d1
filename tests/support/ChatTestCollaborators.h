// What a chat test world hands its model and its view adapter: its own engine, library, readiness,
// notices, clock and queues, so that nothing reaches the program's shared ones. A world sets any
// further field (analytics, pricing, file work) on the returned value.
#pragma once

#include <memory>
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

}  // namespace quorvel::testing_support
