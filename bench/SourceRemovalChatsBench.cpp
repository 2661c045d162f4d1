// Cost of removing one source of a Set of two whose chats all record both sources in their scope,
// as a chat records the sources of its Set: a third of them about an item of the source removed,
// a third about an item of the other, a third over the whole library; 1,000 items a source, one
// message a chat. The removal deletes the chats of the source and takes it out of the others'
// scopes, in its one transaction; the read beside it is what the removal's confirmation asks first.
// The library is built anew outside the timing for every removal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "BenchDatabase.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SourceRecords.h"
#include "database/sources/SourceStore.h"

namespace quorvel {
namespace {

constexpr std::int64_t kItemsPerSource = 1'000;

struct ChatLibrary {
  explicit ChatLibrary(std::int64_t chats) : database("folder", "notes", "Notes") {
    other = database.addSource("obsidian", "vault", "Vault");
    const std::int64_t removed = database.identity().sourceId;
    const std::string scope = "'[" + std::to_string(std::min(removed, other.sourceId)) + "," +
                              std::to_string(std::max(removed, other.sourceId)) + "]'";
    std::string sql = "BEGIN;";
    for (std::int64_t i = 0; i < kItemsPerSource; ++i) {
      for (const std::int64_t source : {removed, other.sourceId}) {
        sql += "INSERT INTO items (source_id, item_id, display_name) VALUES (" + std::to_string(source) +
               ", 'i" + std::to_string(i) + "', 'Item');";
      }
    }
    sql += "COMMIT; BEGIN;";
    for (std::int64_t chat = 1; chat <= chats; ++chat) {
      // Items 1, 3, 5 ... are the removed source's, 2, 4, 6 ... the other's.
      const std::int64_t item = 2 * (chat % kItemsPerSource) + 1 + (chat % 3 == 1 ? 1 : 0);
      const std::string about = chat % 3 == 2 ? "'[]'" : "'[" + std::to_string(item) + "]'";
      sql +=
          "INSERT INTO chat_sessions (id, set_id, source_ids_json, source_set_sig, model_id, "
          "context_item_ids) VALUES (" +
          std::to_string(chat) + ", 'bench', " + scope + ", 'sig', 'm', " + about +
          ");INSERT INTO chat_messages (session_id, role, content) VALUES (" + std::to_string(chat) +
          ", 'user', 'A question about the notes');";
    }
    sql += "COMMIT;";
    database.database().dbQueue().sync([&] { database.database().executeSQLThrowing(sql, "bench.setup"); });
  }

  bench::BenchDatabase database;
  SourceIdentity other;
};

void BM_RemoveSourceOfASetWithManyChats(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto library = std::make_unique<ChatLibrary>(state.range(0));
    const SourceIdentity& removed = library->database.identity();
    const SourceDeletionTarget target{removed.sourceId, removed.sourceNamespace, "bench", "folder"};
    SourcesDatabase& database = library->database.database();
    state.ResumeTiming();
    const SourceDeletionOutcome outcome =
        database.dbQueue().sync([&] { return database.sources().removeSourceAtomically(target); });
    benchmark::DoNotOptimize(outcome);
    state.PauseTiming();
    library.reset();
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(state.range(0)) + " chats");
}
BENCHMARK(BM_RemoveSourceOfASetWithManyChats)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ChatsRemovedWithSource(benchmark::State& state) {
  ChatLibrary library(state.range(0));
  const std::int64_t removed = library.database.identity().sourceId;
  SourcesDatabase& database = library.database.database();
  for (auto _ : state) {
    const auto chats =
        database.dbReadQueue().sync([&] { return database.sources().chatsRemovedWithSource(removed); });
    benchmark::DoNotOptimize(chats);
  }
  state.SetLabel(std::to_string(state.range(0)) + " chats");
}
BENCHMARK(BM_ChatsRemovedWithSource)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
