// Cost of a chat question's context over 10,000 items of 10 chunks each (100,000 unit vectors of
// 1,024 dimensions under the online embedding model, a cluster of them near the question): a plain
// top-140 loop over the same vectors in one array, the store's dense search, the controller's
// retrieval with a limit of 140, and the initial context built end to end. The question's vector
// and its temporal plan ("none") are answered in process, so no HTTP is timed. The library is
// written once into the build folder and read again by later runs. Prints the medians, their
// ratios to the plain loop and the peak resident size.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "BenchInProcessOnlineServices.h"
#include "BenchProcess.h"
#include "ai/EmbeddingsRouter.h"
#include "ai/LLMRouter.h"
#include "ai/online/OnlineModelServices.h"
#include "core/models/AIOperationalMode.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "database/Statement.h"
#include "database/knowledge/ChunkStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "knowledge/chat/TemporalIntentExtractionCache.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::int64_t>;
using Hits = std::vector<ChunkStore::DenseChunkHit>;

constexpr int kItemCount = 10'000;
constexpr int kChunksPerItem = 10;
// Serves also as the test for a finished library: the constructor writes everything again only
// when the stored count differs from this product. Changing the dimensions, the seed, the texts or
// two factors that still give 100,000 goes unnoticed by that test, so the stored folder has to be
// removed by hand after such a change.
constexpr int kChunkCount = kItemCount * kChunksPerItem;
// The chunks of the first items lie near the question, well above the chat's strictness.
constexpr int kClusterChunks = 2'000;
constexpr std::size_t kDimensions = 1'024;
constexpr std::int64_t kLimit = 140;
// Odd, so that the median is a real middle sample: nine sorted times, index 4.
constexpr int kRounds = 9;
constexpr const char* kNamespace = "bench-chat";

// Normally distributed elements give a direction with no preferred axis once the vector is scaled
// to unit length. Each call takes its values from the shared generator, so the order of calls
// decides which vectors the library holds.
std::vector<float> randomUnitVector(std::mt19937& random) {
  std::normal_distribution<float> element(0.0F, 1.0F);
  std::vector<float> vector(kDimensions);
  for (float& value : vector) value = element(random);
  return *ChunkStore::normalizeEmbeddingVector(vector);
}

// Two random directions in 1,024 dimensions are almost perpendicular, so the weights fix the
// score: the cosine to the centre comes out near 0.75 / sqrt(0.75² + 0.66²), about 0.75, while an
// unrelated chunk scores about 0.
std::vector<float> nearVector(const std::vector<float>& centre, std::mt19937& random) {
  std::vector<float> noise = randomUnitVector(random);
  for (std::size_t i = 0; i < kDimensions; ++i) noise[i] = 0.75F * centre[i] + 0.66F * noise[i];
  return *ChunkStore::normalizeEmbeddingVector(noise);
}

// The library in the build folder, written by the first run; the vectors also held in one array.
class ChatCorpus {
 public:
  // Reserves 100,000 x 1,024 floats, about 410 MB, which makes up a large part of the reported
  // peak. The path variable is set before the database is constructed.
  ChatCorpus() : vectors_(static_cast<std::size_t>(kChunkCount) * kDimensions) {
    // The build folder is the one above the benchmark's own.
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-data" /
        "chat-context";
    std::filesystem::create_directories(folder);
    ::setenv("QUORVEL_DB_PATH", (folder.string() + "/").c_str(), 1);
    defaults_ = std::make_unique<platform::UserDefaults>(folder / "settings.json");
    SourcesDatabase::Options options;
    options.defaults = defaults_.get();
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    database_->dbQueue().drain();

    std::mt19937 random(19);
    // Drawn from the fixed seed before the library is checked, so every run gets the same
    // question, the one the stored cluster was built around. Drawing anything ahead of it would
    // move the question away from that cluster.
    query_ = randomUnitVector(random);
    if (storedChunkCount() != kChunkCount) write(random);
    loadVectors();
  }
  // The controller holds a plain pointer to the database and so goes first. The database in turn
  // was given the defaults, which stay alive until the members are destroyed after this body.
  ~ChatCorpus() {
    controller_.reset();
    database_.reset();
    ::unsetenv("QUORVEL_DB_PATH");
  }

  SourcesDatabase& database() { return *database_; }
  const std::vector<float>& query() const { return query_; }

  // Built on first use and then kept. The benchmark's check of the retrieval calls it before any
  // timing, so the rounds measure only calls on a finished controller. The parts refer to one
  // another by plain pointers into this object, hence the order: services, routers, extractor,
  // controller.
  ChatController& controller() {
    if (controller_) return *controller_;
    services_ = std::make_unique<bench_support::InProcessServices>(query_);
    // Goes into the in-memory keychain, so the run neither reads nor changes the user's own
    // keychain.
    keychainStore_.storePassword("bench-key", OpenRouterAPIKeyStore::kKeychainAccount);
    LLMRouter::Options llmOptions;
    llmOptions.services = services_.get();
    llmOptions.keychain = &keychainStore_;
    llmOptions.defaults = defaults_.get();
    router_ = std::make_unique<LLMRouter>(std::move(llmOptions));
    EmbeddingsRouter::Options embeddingOptions;
    embeddingOptions.services = services_.get();
    embeddingOptions.keychain = &keychainStore_;
    embeddingOptions.defaults = defaults_.get();
    embeddings_ = std::make_unique<EmbeddingsRouter>(std::move(embeddingOptions));
    ChatTemporalIntentExtractor::Options extractorOptions;
    extractorOptions.llm = router_.get();
    extractorOptions.cache = &cache_;
    extractorOptions.defaults = defaults_.get();
    extractor_ = std::make_unique<ChatTemporalIntentExtractor>(std::move(extractorOptions));
    ChatController::Options controllerOptions;
    controllerOptions.embeddings = embeddings_.get();
    controllerOptions.database = database_.get();
    controllerOptions.llm = router_.get();
    controllerOptions.temporalIntentExtractor = extractor_.get();
    controllerOptions.defaults = defaults_.get();
    controller_ = std::make_shared<ChatController>(std::move(controllerOptions));
    return *controller_;
  }

  // Blocks until the search has finished and returns the ids in the order of the hits, which is
  // what the comparison with the plain loop relies on.
  Ids denseSearch() {
    return chunkIdsOf(testing_support::awaitResult(
        database_->knowledge().chunks().denseChunkSearch({kNamespace}, query_, kLimit, std::nullopt)));
  }

  // Passes the ready question vector and an empty temporal plan, so neither has to be worked out
  // within this timing.
  Ids retrieveDenseHits() {
    return chunkIdsOf(testing_support::awaitResult(
        ChatControllerInternals::retrieveDenseHits(controller(), {kNamespace}, query_, kLimit, std::nullopt,
                                                   ChatTemporalRetrievalPlan::none(), std::nullopt, 20)));
  }

  // Takes the question as text, unlike the two calls above, so the steps they skip are part of
  // this time. The returned length gives the timing loop a result to consume.
  std::size_t buildInitialContext() {
    const ChatControllerInternals::RetrievalBundle bundle =
        testing_support::awaitResult(ChatControllerInternals::buildInitialContext(
            controller(), "What do my notes say about the cluster?", {kNamespace},
            RemoteModelOption::current(RemoteModelSelection::manual, *defaults_).identifier(), kLimit,
            std::nullopt, std::nullopt, ContextAssemblyMode::initial));
    return bundle.context.text.size();
  }

  // One pass over the array and a min-heap of the best; ties keep the lower id, as the store does.
  Ids plainLoop() const {
    using Scored = std::pair<float, std::int64_t>;
    // The queue keeps on top the element that this order puts last, so returning true for the
    // better of two leaves the worst on top, ready to be replaced. With (0.8, 5) and (0.8, 9) the
    // first counts as better, and id 9 is the one to go.
    auto worse = [](const Scored& first, const Scored& second) {
      return first.first > second.first || (first.first == second.first && first.second < second.second);
    };
    std::priority_queue<Scored, std::vector<Scored>, decltype(worse)> best(worse);
    const float* vector = vectors_.data();
    // Relies on ids running from 1 to 100,000 without gaps: the pointer moves one vector for each
    // id, so id n is read from (n - 1) x 1,024.
    for (std::int64_t id = 1; id <= kChunkCount; ++id, vector += kDimensions) {
      // Both vectors have unit length, so the dot product is already the cosine and needs no
      // division.
      float sum = 0;
      for (std::size_t i = 0; i < kDimensions; ++i) sum += vector[i] * query_[i];
      if (static_cast<std::int64_t>(best.size()) < kLimit) {
        best.emplace(sum, id);
      } else if (sum > best.top().first) {
        // Reached only by a strictly higher score. Ids arrive in rising order, so an equal score
        // leaves the lower id in place, and the heap never holds more than 140 entries.
        best.pop();
        best.emplace(sum, id);
      }
    }
    Ids ids(best.size());
    // The heap gives up its worst entry first, so the result is filled from the back to put the
    // best id at index 0. Counting down to 1 and using i - 1 keeps the unsigned index from
    // wrapping below zero.
    for (std::size_t i = ids.size(); i > 0; --i) {
      ids[i - 1] = best.top().second;
      best.pop();
    }
    return ids;
  }

 private:
  static Ids chunkIdsOf(const Hits& hits) {
    Ids ids;
    for (const ChunkStore::DenseChunkHit& hit : hits) ids.push_back(hit.chunkId);
    return ids;
  }

  // A step that yields no row counts as 0, which makes the constructor write the library. The
  // handle is used only inside a job on the database queue, here and in the methods below.
  std::int64_t storedChunkCount() {
    return database_->dbQueue().sync([&] {
      Statement count(database_->internals().writeHandle(), "SELECT COUNT(*) FROM chunks");
      return count.step() == SQLITE_ROW ? static_cast<std::int64_t>(sqlite3_column_int64(count, 0)) : 0;
    });
  }

  // Replaces the whole library in one transaction. A run that stops before the commit leaves the
  // earlier count in place, so a half-written library is not taken for a finished one.
  void write(std::mt19937& random) {
    const std::string modelId(ChunkStore::embeddingModelId(AIOperationalModeSettings::current(*defaults_)));
    database_->dbQueue().sync([&] {
      sqlite3* handle = database_->internals().writeHandle();
      auto run = [handle](const char* sql) {
        if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
          throw std::runtime_error(sqlite3_errmsg(handle));
      };
      // Without this, each of the roughly 120,000 inserts would be a transaction of its own, with
      // its own commit cost.
      run("BEGIN");
      run("DELETE FROM chunks; DELETE FROM items; DELETE FROM sources;");
      // The fixed id 1 is the source_id that the item statement below names literally, so this row
      // comes before the items. The namespace is a constant without quotes and can be joined into
      // the SQL text.
      const std::string source = std::string(
                                     "INSERT INTO sources(id, type, namespace, is_active, is_internal) "
                                     "VALUES (1, 'folder', '") +
                                 kNamespace + "', 1, 0)";
      run(source.c_str());
      Statement item(handle,
                     "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
                     "word_count) VALUES (?, 1, ?, ?, ?, ?, ?, 0)");
      Statement summary(
          handle, "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary) VALUES (?, 'en', 'h', ?)");
      Statement chunk(handle,
                      "INSERT INTO chunks(id, item_id, chunk_index, content, embedding_normalized, "
                      "embedding_model_id, embedding_dimensions, embedding) VALUES (?, ?, ?, ?, 1, ?, ?, ?)");
      if (!item.ok() || !summary.ok() || !chunk.ok()) throw std::runtime_error(sqlite3_errmsg(handle));
      for (int n = 1; n <= kItemCount; ++n) {
        const std::string title = "Note " + std::to_string(n);
        // A statement that has been stepped must be reset before it accepts new values. Reset
        // leaves the old bindings in place, but every parameter is bound again for each row. On
        // the first pass it has nothing to do.
        sqlite3_reset(item);
        sqlite3_bind_int64(item, 1, n);
        // The string is a temporary that is gone at the end of this line, before the step, so
        // SQLite has to take its own copy.
        sqlite3_bind_text(item, 2, ("bench:" + std::to_string(n)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 3, ("note" + std::to_string(n) + ".md").c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 4, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(item, 5, ("The text of " + title + ".").c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(item, 6, 1.7e9 + n);
        if (sqlite3_step(item) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
        sqlite3_reset(summary);
        sqlite3_bind_int64(summary, 1, n);
        sqlite3_bind_text(summary, 2, ("A short summary of " + title + ".").c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(summary) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      }
      for (int id = 1; id <= kChunkCount; ++id) {
        // The first 2,000 ids fill items 1 to 200 completely, so the near chunks sit together in
        // whole items.
        const std::vector<float> vector =
            id <= kClusterChunks ? nearVector(query_, random) : randomUnitVector(random);
        const std::string text = "Passage " + std::to_string(id) + " of the bench library.";
        sqlite3_reset(chunk);
        sqlite3_bind_int64(chunk, 1, id);
        // Ids count from 1, items from 1 and chunk indexes from 0. Id 10 is item 1, index 9; id 11
        // is item 2, index 0; id 25 is item 3, index 4.
        sqlite3_bind_int64(chunk, 2, (id - 1) / kChunksPerItem + 1);
        sqlite3_bind_int64(chunk, 3, (id - 1) % kChunksPerItem);
        sqlite3_bind_text(chunk, 4, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(chunk, 5, modelId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(chunk, 6, static_cast<std::int64_t>(kDimensions));
        // Stores the raw floats, 4,096 bytes for each vector in the machine's own byte order.
        // loadVectors reads them back in the same form.
        sqlite3_bind_blob(chunk, 7, vector.data(), static_cast<int>(vector.size() * sizeof(float)),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(chunk) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      }
      run("COMMIT");
      // Has to follow the commit, as a checkpoint cannot run inside the open transaction. It moves
      // the log into the database file and empties it. The result is ignored because the rows are
      // already committed.
      sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    });
  }

  // Reads the stored rows even straight after writing them, so the plain loop and the store's
  // search work on the same floats in first and later runs alike.
  void loadVectors() {
    database_->dbQueue().sync([&] {
      Statement rows(database_->internals().writeHandle(), "SELECT id, embedding FROM chunks ORDER BY id");
      while (rows.step() == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(rows, 0);
        const auto* vector = static_cast<const float*>(sqlite3_column_blob(rows, 1));
        // The blob's memory belongs to the statement and is valid only until the next step, so it
        // is copied at once. Id 3 goes to offset 2 x 1,024 = 2,048.
        std::copy(vector, vector + kDimensions,
                  vectors_.begin() + static_cast<std::ptrdiff_t>((id - 1) * kDimensions));
      }
    });
  }

  // Members are destroyed in reverse order, so each one that is handed a pointer or reference to
  // another is declared after it: the defaults come first and the controller last.
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<SourcesDatabase> database_;
  std::vector<float> vectors_;
  std::vector<float> query_;
  platform::InMemoryKeychain keychain_;
  KeychainHelper keychainStore_{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain_};
  TemporalIntentExtractionCache cache_{TemporalIntentExtractionCache::kSharedLimit};
  std::unique_ptr<bench_support::InProcessServices> services_;
  std::unique_ptr<LLMRouter> router_;
  std::unique_ptr<EmbeddingsRouter> embeddings_;
  std::unique_ptr<ChatTemporalIntentExtractor> extractor_;
  std::shared_ptr<ChatController> controller_;
};

// Sorts its own copy. The list must not be empty, and an even count would give the upper of the
// two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the operation once per round and hands its result to the benchmark library, so the compiler
// cannot drop the work. The result is a temporary that is destroyed before the second clock
// reading, so freeing it is part of the time.
template <class F>
double medianMilliseconds(F&& operation) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(operation());
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(times));
}

void BM_ChatContextAssembly(benchmark::State& state) {
  // Static, so it is set up once, before the corpus opens anything, and lasts until the process
  // ends.
  static bench::ScopedBenchHome environment;
  // Gives free heap pages back to the system before the peak is reset, so memory left by earlier
  // work counts less. The peak then covers everything the corpus does, including the writing of
  // the library on a first run.
  malloc_trim(0);
  bench::resetPeakResidentSize();
  auto corpus = std::make_unique<ChatCorpus>();
  // Compares ids and their order, so the ratios are printed only for searches that give the same
  // answer. It also runs both once before the timing starts.
  if (corpus->denseSearch() != corpus->plainLoop()) {
    state.SkipWithError("the dense search and the plain loop rank different chunks");
    return;
  }
  // The cluster gives the chat's retrieval a full budget of hits above its strictness.
  if (corpus->retrieveDenseHits().size() != static_cast<std::size_t>(kLimit)) {
    state.SkipWithError("the retrieval found fewer hits than its limit");
    return;
  }
  double plain = 0, search = 0, retrieval = 0, assembly = 0;
  for (auto _ : state) {
    plain = medianMilliseconds([&] { return corpus->plainLoop(); });
    search = medianMilliseconds([&] { return corpus->denseSearch(); });
    retrieval = medianMilliseconds([&] { return corpus->retrieveDenseHits(); });
    assembly = medianMilliseconds([&] { return corpus->buildInitialContext(); });
  }
  const double peak = bench::residentMegabytes("VmHWM:");
  std::printf(
      "\nchat context over %d vectors of %zu, top %lld: plain loop %.2f ms; dense search %.2f ms (ratio "
      "%.2f); "
      "retrieval %.2f ms (ratio %.2f); initial context %.2f ms (ratio %.2f); peak RSS %.0f MB\n",
      kChunkCount, kDimensions, static_cast<long long>(kLimit), plain, search, search / plain, retrieval,
      retrieval / plain, assembly, assembly / plain, peak);
  state.counters["plain_p50_ms"] = plain;
  state.counters["search_p50_ms"] = search;
  state.counters["retrieval_p50_ms"] = retrieval;
  state.counters["initial_context_p50_ms"] = assembly;
  state.counters["peak_rss_MB"] = peak;
  corpus.reset();
}

// One iteration is enough because the body repeats each of its four operations nine times. The
// time the library reports covers all 36 calls; the single figures are in the counters.
BENCHMARK(BM_ChatContextAssembly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
