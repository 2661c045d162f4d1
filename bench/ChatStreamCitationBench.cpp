// Cost of a streamed answer from its segments to its stored citations: 20,000 text segments that
// make an answer of about 80,000 characters with 400 citation markers in every accepted form over 60
// sources pass through the controller's segment handler and accumulator; then the snapshot, the
// rewrite into session numbers (the 60 items numbered once from a SQLite file), the cited items and
// the stored citations' JSON. Run with stream recording off and on (into a temporary folder).
// Reports segments per second; the time per iteration is the time per answer.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "BenchInProcessOnlineServices.h"
#include "ai/EmbeddingsRouter.h"
#include "ai/LLMRouter.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "database/EngineInternals.h"
#include "database/SourcesDatabase.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatControllerInternals.h"
#include "knowledge/chat/ChatSessionStateFormats.h"
#include "knowledge/chat/ChatTemporalIntentExtractor.h"
#include "knowledge/chat/TemporalIntentExtractionCache.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/Keychain.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "support/AwaitResult.h"

namespace quorvel {
namespace {

using Segment = ChatController::StreamSegment;
using Internals = ChatControllerInternals;

constexpr int kSources = 60;
// The markers cycle through the sources, so numbers 1 to 40 occur seven times and 41 to 60 six
// times. Keep this at least as large as kSources: answerOnce throws unless every source is cited.
constexpr int kMarkers = 400;
constexpr int kSegments = 20'000;
constexpr std::size_t kAnswerCharacters = 80'000;

// The answer's markers in turn take every form the rewrite accepts.
std::string markerOf(int index, int number) {
  const std::string n = std::to_string(number);
  // Remainder 6 falls to the default form. Marker 3 carries number 4 and becomes "[#4 @ 12:34]";
  // marker 7 starts the forms again with "[#8]". As 7 and 60 share no factor, a form and number
  // pair would first repeat after 420 markers, so all 400 differ.
  switch (index % 7) {
    case 0:
      return "[#" + n + "]";
    case 1:
      return "[" + n + "]";
    case 2:
      return "#" + n;
    case 3:
      return "[#" + n + " @ 12:34]";
    case 4:
      return "[" + n + "@01:02:03]";
    case 5:
      return "#" + n + " @ 05:06";
    default:
      return n + " @ 07:08";
  }
}

std::vector<std::string> answerSegments() {
  const std::string filler = "the notes say this about it and more ";
  const std::size_t between = kAnswerCharacters / kMarkers;
  std::string answer;
  for (int marker = 0; marker < kMarkers; ++marker) {
    // The target is relative to the text so far, and only whole fillers are added: 200 bytes asked
    // for become six fillers of 37, or 222.
    const std::size_t end = answer.size() + between;
    while (answer.size() < end) answer += filler;
    // The space before and the full stop after keep the unbracketed forms apart from the filler
    // words.
    answer += ' ' + markerOf(marker, marker % kSources + 1) + ". ";
  }
  std::vector<std::string> segments;
  // Integer division rounds down, here to pieces of 4 bytes. The last piece takes all that is
  // left, so the joined segments give back the answer exactly. Cutting by size also splits markers
  // across segments.
  const std::size_t size = answer.size() / kSegments;
  for (int index = 0; index < kSegments; ++index) {
    const std::size_t start = static_cast<std::size_t>(index) * size;
    segments.push_back(index + 1 == kSegments ? answer.substr(start) : answer.substr(start, size));
  }
  return segments;
}

// Owns everything an answer needs, built once so that the timed loop meets only the streaming and
// citation work. The parts are handed to each other as raw pointers, which makes the order of
// construction and destruction matter.
class StreamCitationWorld {
 public:
  StreamCitationWorld()
      : folder_(std::filesystem::temp_directory_path() /
                ("quorvel-chat-stream-bench-" + std::to_string(::getpid()))),
        segments_(answerSegments()) {
    // The process id in the name keeps parallel runs apart. The folder comes first because the
    // settings file and the recorder are given paths in it.
    std::filesystem::create_directories(folder_);
    ::setenv("QUORVEL_DB_PATH", (folder_.string() + "/").c_str(), 1);
    defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "settings.json");
    SourcesDatabase::Options options;
    options.defaults = defaults_.get();
    database_ = std::make_unique<SourcesDatabase>(std::move(options));
    database_->dbQueue().drain();
    writeItems();

    services_ = std::make_unique<bench_support::InProcessServices>(std::vector<float>{1, 0});
    // Goes into the in-memory keychain, so the run neither needs nor touches a real key.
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
    // The recorder asks a callback that reads the settings when called, so setRecording can switch
    // recording without building the recorder or controller again.
    recorder_ = std::make_unique<ChatStreamRecorder>(
        *defaults_, platform::Clock::system(),
        std::make_unique<platform::SerialQueue>("bench.recorder", platform::GlobalQueue::shared().executor()),
        [this] { return ChatStreamRecording::enabled(*defaults_); }, folder_);
    ChatController::Options controllerOptions;
    controllerOptions.embeddings = embeddings_.get();
    controllerOptions.database = database_.get();
    controllerOptions.llm = router_.get();
    controllerOptions.temporalIntentExtractor = extractor_.get();
    controllerOptions.defaults = defaults_.get();
    controllerOptions.streamRecorder = recorder_.get();
    controller_ = std::make_shared<ChatController>(std::move(controllerOptions));

    // The ids match the rows from writeItems. Item 1 gets context number 60 and item 60 gets 1;
    // with 61 - id no item keeps its own number.
    std::vector<std::int64_t> ids;
    for (int id = 1; id <= kSources; ++id) {
      ids.push_back(id);
      // Context numbers run against the session numbers, so every marker is rewritten.
      citations_.push_back(ChatCitation{kSources + 1 - id, id, "Note " + std::to_string(id), std::nullopt});
    }
    // Numbers the items before any timing, so no iteration pays for the first numbering. The rows
    // must be in the database by now.
    testing_support::awaitResult(Internals::ensureCitationNumbers(*controller_, ids));
  }

  // The controller goes first, as it holds pointers to the recorder and the database; the folder
  // is removed only after both are gone.
  ~StreamCitationWorld() {
    controller_.reset();
    recorder_.reset();
    database_.reset();
    ::unsetenv("QUORVEL_DB_PATH");
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void setRecording(bool on) { defaults_->setBool(std::string(ChatStreamRecording::kDebugChunksKey), on); }

  // One answer end to end; the stored citations' JSON size.
  std::size_t answerOnce() {
    // A new accumulator for each answer; a reused one would carry the previous text into the next
    // snapshot.
    auto accumulator = std::make_shared<Internals::StreamTextAccumulator>();
    std::size_t forwarded = 0;
    const ChatController::SegmentHandler handler = Internals::makeStreamSegmentHandler(
        *controller_, accumulator,
        [&forwarded](const Segment& segment) { forwarded += segment.text.size(); });
    // One segment object is reused and each piece copied into it, so segments_ stays whole for the
    // next iteration.
    Segment segment;
    for (const std::string& piece : segments_) {
      segment.text = piece;
      handler(segment);
    }
    std::string raw = accumulator->snapshot();
    auto [answer, citations] =
        testing_support::awaitResult(Internals::translateCitations(*controller_, std::move(raw), citations_));
    const std::vector<std::int64_t> cited = Internals::citedItemIds(answer, citations);
    const std::string json = ChatSessionStateFormats::encodeMessageCitationsJSON(citations);
    // Stops the run if the rewrite loses a source, since the time would then stand for less work.
    if (cited.size() != static_cast<std::size_t>(kSources))
      throw std::logic_error("not every source is cited");
    // The result depends on both the JSON and the forwarded text, which gives the caller one value
    // to keep alive.
    return json.size() + forwarded;
  }

 private:
  void writeItems() {
    // Runs on the database's own queue, where the write handle is used.
    database_->dbQueue().sync([&] {
      sqlite3* handle = database_->internals().writeHandle();
      std::string sql =
          "BEGIN; INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', "
          "'bench', "
          "1, 0);";
      for (int id = 1; id <= kSources; ++id) {
        const std::string n = std::to_string(id);
        // Only digits are spliced into the SQL, so nothing needs quoting. The time is written as a
        // real number: 1700000001.000000 for item 1.
        sql +=
            "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, "
            "word_count) "
            "VALUES (" +
            n + ", 1, 'bench:" + n + "', 'n" + n + ".md', 'Note " + n + "', 'Text', " +
            std::to_string(1.7e9 + id) + ", 0);";
      }
      // sqlite3_exec stops at the first failing statement, so the commit is reached only when
      // every insert has worked.
      sql += "COMMIT;";
      if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(handle));
      }
    });
  }

  // Members are destroyed in reverse order: whatever is pointed to must be declared above its
  // user, as defaults_, services_ and cache_ are.
  std::filesystem::path folder_;
  std::vector<std::string> segments_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<SourcesDatabase> database_;
  std::unique_ptr<bench_support::InProcessServices> services_;
  platform::InMemoryKeychain keychain_;
  // Built on keychain_, which therefore has to be declared before it.
  KeychainHelper keychainStore_{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain_};
  std::unique_ptr<LLMRouter> router_;
  std::unique_ptr<EmbeddingsRouter> embeddings_;
  TemporalIntentExtractionCache cache_{TemporalIntentExtractionCache::kSharedLimit};
  std::unique_ptr<ChatTemporalIntentExtractor> extractor_;
  std::unique_ptr<ChatStreamRecorder> recorder_;
  std::shared_ptr<ChatController> controller_;
  std::vector<ChatCitation> citations_;
};

// Built on the first call and shared by both benchmarks. That call comes before the timed loop, so
// the setup is not measured.
StreamCitationWorld& world() {
  static StreamCitationWorld instance;
  return instance;
}

void runAnswers(benchmark::State& state, bool recording) {
  StreamCitationWorld& bench = world();
  bench.setRecording(recording);
  for (auto _ : state) benchmark::DoNotOptimize(bench.answerOnce());
  // The world outlives this run, so recording is switched off again for whichever run follows.
  bench.setRecording(false);
  // kIsRate divides the total by the elapsed time: at 10 ms an answer, 20,000 segments give
  // 2,000,000 a second.
  state.counters["segments/s"] = benchmark::Counter(
      static_cast<double>(kSegments) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StreamToCitationsRecordingOff(benchmark::State& state) { runAnswers(state, false); }
void BM_StreamToCitationsRecordingOn(benchmark::State& state) { runAnswers(state, true); }

BENCHMARK(BM_StreamToCitationsRecordingOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamToCitationsRecordingOn)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
