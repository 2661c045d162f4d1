// Resume sessions: stored items left pending or with their embeddings started are worked through the
// normal batches and finalisation again, so that the pipeline is woken for them and the source's
// completion is recorded. Shortly after start-up the coordinator runs one such run over every active
// source while nothing else indexes; the index queue also prepares them for namespaces queued as
// resume work.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "database/items/ItemStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/indexing/SourcesCoordinatorIndexRunSteps.h"

namespace quorvel {

asio::awaitable<std::optional<IndexSession>> SourcesCoordinator::prepareResumeSession(
    std::string sourceNamespace) {
  assertOnMain("prepareResumeSession(namespace:)");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  auto readSource = [sourceNamespace](SourcesDatabase& db) {
    return db.sources().getSourceInfo(sourceNamespace);
  };
  const std::optional<SourceStore::SourceInfo> source = co_await read(std::move(readSource));
  if (!source || !source->isActive) co_return std::nullopt;
  std::optional<SourceRunToken> token = lifecycleToken(*source, SourceRunDomain::ingestion);
  if (!token) co_return std::nullopt;

  // The items and their states in one read: newest first, those the pipeline has not embedded yet.
  auto readWaiting = [sourceNamespace](SourcesDatabase& db) {
    std::vector<IndexSessionItem> waiting;
    for (Item& item : db.items().getAllItems(sourceNamespace)) {
      if (!item.id) continue;
      const PipelineProcessingState state = db.processing().getItemProcessingState(*item.id);
      if (state != PipelineProcessingState::pending && state != PipelineProcessingState::embeddingInProgress)
        continue;
      IndexedFile file;
      file.path = item.metadataString("filepath").value_or(item.displayName);
      file.modifiedDate = item.modifiedAt;
      // The items are stored already: nothing the session does later reads their text.
      waiting.push_back(IndexSessionItem{std::move(file), *item.id});
    }
    return waiting;
  };
  std::vector<IndexSessionItem> items = co_await read(std::move(readWaiting));
  if (items.empty()) co_return std::nullopt;
  center_->post(kSourceIndexingBegan, nlohmann::json{{"namespace", sourceNamespace}});
  co_return IndexSession{sourceNamespace, source->type, std::move(*token), std::move(items), 0, {}};
}

asio::awaitable<void> SourcesCoordinator::resumePendingEmbeddingsIfIdle() {
  assertOnMain("resumePendingEmbeddingsIfIdle");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  if (currentIndexTask_ || isIndexing_ || titleRegeneration_.isRegenerating) co_return;
  const std::vector<std::string> namespaces(activeSourceNamespaces_.begin(), activeSourceNamespaces_.end());
  if (namespaces.empty()) co_return;
  IndexRunSnapshot run{0, indexQueueEpoch_, currentSetIdentifier()};

  std::vector<std::string> order;
  std::map<std::string, IndexSession, std::less<>> sessions;
  for (const std::string& sourceNamespace : namespaces) {
    auto preparing = prepareResumeSession(sourceNamespace);
    std::optional<IndexSession> session = co_await std::move(preparing);
    if (!session) continue;
    order.push_back(sourceNamespace);
    sessions.insert_or_assign(sourceNamespace, std::move(*session));
  }
  if (sessions.empty()) co_return;

  // A run that started while the sessions were prepared is superseded by this one.
  run.generation = IndexRunSteps::beginIndexTaskGeneration(*this);
  IndexRunDescriptor descriptor{run.generation, {}};
  for (const auto& [sourceNamespace, session] : sessions) {
    descriptor.workByNamespace.insert_or_assign(sourceNamespace,
                                                IndexRunEntry{IndexWorkKind::resume, session.runToken});
  }
  currentIndexRunDescriptor_ = std::move(descriptor);
  // The task's body is called once; it hands the sessions on instead of copying them.
  auto held = std::make_shared<std::map<std::string, IndexSession, std::less<>>>(std::move(sessions));
  IndexRunSteps::startIndexRunTask(
      *this, [run, order = std::move(order), held = std::move(held)](SourcesCoordinator& self) {
        return IndexRunSteps::runResumeSessions(self, run, order, std::move(*held));
      });
}

asio::awaitable<void> SourcesCoordinator::IndexRunSteps::runResumeSessions(
    SourcesCoordinator& self, IndexRunSnapshot run, std::vector<std::string> order,
    std::map<std::string, IndexSession, std::less<>> sessions) {
  self.assertOnMain("runResumeSessions");
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  if (!isIndexRunCurrent(self, run)) {
    if (isIndexTaskGenerationCurrent(self, run.generation)) endRunBeforeDraining(self);
    co_return;
  }
  beginDraining(self, sessions);

  auto turning =
      runIndexSessionTurns(self, run, std::move(order), std::move(sessions), /*logsDroppedFinalize=*/false);
  const IndexTurnsResult turns = co_await std::move(turning);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const bool cancelled = cancellation.cancelled() != asio::cancellation_type::none;
  const bool stoppedEarly = cancelled || !isIndexRunCurrent(self, run) || !turns.remaining.empty();
  if (turns.finalizeFailed) {
    LogError("Resume index run dismissed without success because session finalization failed",
             LogCategory::indexing);
  }
  // Unlike the drain, nothing is put back: the items stay pending and the next resume finds them.
  if (isIndexTaskGenerationCurrent(self, run.generation))
    endIndexRun(self, run, !stoppedEarly && !turns.finalizeFailed);
}

}  // namespace quorvel
