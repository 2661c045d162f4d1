// The coordinator's index-run steps that its index files share: the generation and epoch checks,
// the run's task with its drain or resume body and the round-robin turns, the completion write of a
// session, and the storing stage with its clip files. Only the coordinator's .cpp files include
// this header; every step runs on the main queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/indexing/IndexRun.h"
#include "sources/indexing/IndexSession.h"
#include "sources/indexing/SourceIndexer.h"

namespace quorvel {

class SourcesCoordinator::IndexRunSteps {
 public:
  IndexRunSteps() = delete;

  // The items of one turn, of one Mail turn, and the pause between turns.
  static constexpr std::int64_t kIndexBatchSize = 5;
  static constexpr std::int64_t kMailIndexBatchSize = 50;
  static constexpr std::chrono::milliseconds kIndexTurnPause{100};
  // Files stored between two items-mutated notices of an index session.
  static constexpr std::size_t kIndexStoreChunkSize = 100;

  // ---- Generations and eligibility ----------------------------------------------------------------
  static std::int64_t beginIndexTaskGeneration(SourcesCoordinator& self);
  static bool isIndexTaskGenerationCurrent(const SourcesCoordinator& self, std::int64_t generation);
  static bool isIndexQueueRunCurrent(const SourcesCoordinator& self, std::int64_t epoch,
                                     std::string_view setIdSnapshot);
  static bool isNamespaceEligibleForIndexQueue(const SourcesCoordinator& self,
                                               std::string_view sourceNamespace, std::int64_t epoch,
                                               std::string_view setIdSnapshot);
  static bool isIndexRunCurrent(const SourcesCoordinator& self, const IndexRunSnapshot& run);
  static bool isNamespaceEligibleForRun(const SourcesCoordinator& self, std::string_view sourceNamespace,
                                        const IndexRunSnapshot& run);
  // The epoch moves; the running run stops at its next check.
  static void bumpIndexQueueEpoch(SourcesCoordinator& self, std::string_view reason);
  static void clearIndexQueuePendingWork(SourcesCoordinator& self);

  // ---- The run --------------------------------------------------------------------------------------
  // Drops the run's task, descriptor and in-flight namespaces (the queue is idle again).
  static void clearIndexRunBookkeeping(SourcesCoordinator& self);
  // The end of a run that never drained: the bookkeeping goes, and work queued meanwhile starts.
  static void endRunBeforeDraining(SourcesCoordinator& self);
  // Sets isIndexing and indexProgress as a run ends or is cut short.
  static void endIndexing(SourcesCoordinator& self, double progress);
  // Starts a run's task on the main queue, holding the coordinator weakly until its first step, and
  // keeps it as the current index task.
  static void startIndexRunTask(SourcesCoordinator& self,
                                std::function<asio::awaitable<void>(SourcesCoordinator&)> body);
  // The sessions' namespaces in flight, isIndexing on, progress 0 and quorvelIndexingBegan.
  static void beginDraining(SourcesCoordinator& self,
                            const std::map<std::string, IndexSession, std::less<>>& sessions);
  // The end of a run whose generation is still current: the ended notice when it succeeded and the
  // queue is still current, the flags, the bookkeeping, and the next kick.
  static void endIndexRun(SourcesCoordinator& self, const IndexRunSnapshot& run, bool succeeded);
  // The runs themselves, on the main queue; each holds the coordinator from its first step.
  static asio::awaitable<void> drainIndexQueue(SourcesCoordinator& self, IndexRunSnapshot run,
                                               std::vector<std::string> order,
                                               std::map<std::string, IndexRunEntry, std::less<>> work);
  static asio::awaitable<void> runResumeSessions(SourcesCoordinator& self, IndexRunSnapshot run,
                                                 std::vector<std::string> order,
                                                 std::map<std::string, IndexSession, std::less<>> sessions);
  // The turns both runs share; the drain names the sessions it drops at their finalisation.
  static asio::awaitable<IndexTurnsResult> runIndexSessionTurns(
      SourcesCoordinator& self, const IndexRunSnapshot& run, std::vector<std::string> order,
      std::map<std::string, IndexSession, std::less<>> sessions, bool logsDroppedFinalize);
  static asio::awaitable<IndexSessionPreparationResult> prepareIndexSessionForRun(
      SourcesCoordinator& self, std::string sourceNamespace);
  // The session is read, not kept: the caller holds it until the persistence is done, so that a
  // write the library's disk refused can be made again.
  static asio::awaitable<IndexSessionFinalizeResult> finalizeIndexSessionPersistence(
      SourcesCoordinator& self, std::string sourceNamespace, const IndexSession& session);
  // After a write of a run failed: while the library's disk refuses writes, waits until it takes
  // them again, and answers whether to make the step again (the run still current and not
  // cancelled). False at once when the disk is not at fault, so that other failures end the run
  // as they did. Main queue.
  static asio::awaitable<bool> waitForWritableLibrary(SourcesCoordinator& self, std::int64_t generation,
                                                      std::int64_t epoch, std::string setIdSnapshot);

  // ---- Storing -------------------------------------------------------------------------------------
  // The storing stage: the files in chunks of kIndexStoreChunkSize, in order, one write per chunk
  // holding one upsert each under runToken, and one items-mutated notice per chunk; a Browser
  // Clips file is removed once its item is stored and its safety copy written. A failure announces
  // the chunk's stored files and wakes the pipeline for what was listed; a stale write announces
  // nothing more.
  static asio::awaitable<IndexItemStoringResult> storeIndexItems(
      SourcesCoordinator& self, std::vector<IndexedFile> files, std::int64_t sourceId,
      std::string sourceNamespace, std::string sourceType, SourceRunToken runToken);
  // Wakes the pipeline from a main-queue task of its own, not awaited.
  static void spawnIndexPipelineKick(SourcesCoordinator& self);
  // Writes the safety copy of a stored clip and then removes its file; without a copy the file stays.
  static asio::awaitable<void> consumeIndexedClipFile(SourcesCoordinator& self, const IndexedFile& file,
                                                      const std::string& sourceNamespace);
};

}  // namespace quorvel
