/*
 * Wires up the summary service and supplies the text rules its summaries are built from.
 * Construction replaces each absent option with a shared instance or default function, except the
 * router and the demo manager, whose pointers are kept as given. Local helper failures go by
 * default to one reporter slot for the whole process, guarded by a mutex and read anew at each
 * report. The remaining helpers keep no state of the service: they clean an item's content,
 * estimate its tokens, hash its inputs, make a model-free excerpt, and recognise answers or errors
 * that call for a retry in smaller pieces or a cut.
 */
#include "knowledge/SummaryService.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "ai/AISubprocess.h"
#include "ai/AISubprocessError.h"
#include "ai/LLMRouter.h"
#include "ai/LocalModelConfig.h"
#include "ai/online/OpenRouterPipelineClient.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/IcuText.h"
#include "core/text/MarkupScan.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/GlobalQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Resources.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

constexpr std::string_view kFrontMatterOpening = "---";
// The leading line feed makes the marker count only at the start of a line, so dashes inside a
// front-matter value do not end the block.
constexpr std::string_view kFrontMatterClosing = "\n---\n";
constexpr std::string_view kFrontMatterClosingCRLF = "\n---\r\n";
constexpr std::size_t kHeuristicLineCount = 5;
constexpr std::int64_t kHeuristicLineCharacters = 120;

// Everything up to and including the closing marker of a leading front-matter block.
std::string_view withoutFrontMatter(std::string_view text) {
  if (!text.starts_with(kFrontMatterOpening)) return text;
  // The search starts right after the opening dashes, so an empty block is closed too: in
  // "---\n---\nBody" the marker is found at 3, its length is 5, and the text from 8 on, "Body",
  // remains.
  std::size_t closing = text.find(kFrontMatterClosing, kFrontMatterOpening.size());
  std::size_t length = kFrontMatterClosing.size();
  if (closing == std::string_view::npos) {
    closing = text.find(kFrontMatterClosingCRLF, kFrontMatterOpening.size());
    length = kFrontMatterClosingCRLF.size();
  }
  // An opening without a closing marker is taken as ordinary text, such as a horizontal rule, and
  // nothing is removed.
  if (closing == std::string_view::npos) return text;
  return text.substr(closing + length);
}

const Regex& transcriptRangePattern() {
  // Only the start time is captured, so replacing with "[$1]" turns "[12:03 - 12:10]" into
  // "[12:03]"; the seconds part is optional on both sides.
  static const Regex pattern(
      R"(\[([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)\s*-\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?\])");
  return pattern;
}
const Regex& anyWhiteSpaceRunPattern() {
  static const Regex pattern(R"(\s+)");
  return pattern;
}
const Regex& spaceTabRunPattern() {
  // Tabs and every space separator (no-break spaces too); line ends stay.
  static const Regex pattern(R"([\t\p{Zs}]+)");
  return pattern;
}

std::mutex& installedReporterMutex() {
  static std::mutex mutex;
  return mutex;
}

SummaryService::LocalHelperFailureReporter& installedReporter() {
  // Allocated and never deleted, so a report made while the program's static objects are being
  // destroyed still finds a live slot. Access it only with installedReporterMutex held.
  static auto* const reporter = new SummaryService::LocalHelperFailureReporter();
  return *reporter;
}

// The parameters are taken by value because the coroutine may be suspended long after its caller's
// arguments are gone.
asio::awaitable<void> reportToInstalledReporter(AISubprocessError error, std::string context,
                                                AIOperationalMode modeAtStart) {
  SummaryService::LocalHelperFailureReporter reporter;
  {
    // The lock covers only the copy. Held across the co_await below, it would block every install
    // and report until the reporter finished, and the coroutine might resume on a thread that does
    // not own the mutex.
    std::lock_guard lock(installedReporterMutex());
    reporter = installedReporter();
  }
  if (!reporter) co_return;
  // The local copy of the reporter stays in this coroutine's frame until the await ends. A
  // reporter that is itself a coroutine lambda reads its captures from that copy, so installing
  // another one meanwhile does not pull them away.
  auto reporting = reporter(std::move(error), std::move(context), modeAtStart);
  co_await std::move(reporting);
}

}  // namespace

void SummaryService::installLocalHelperFailureReporter(LocalHelperFailureReporter reporter) {
  std::lock_guard lock(installedReporterMutex());
  // Takes effect from the next report on; one that has already copied the old reporter finishes
  // with it.
  installedReporter() = std::move(reporter);
}

SummaryService& SummaryService::shared() {
  static SummaryService* service = new SummaryService(Options{});
  return *service;
}

// Objects passed by pointer are borrowed and mostly held as references, so they must outlive the
// service. Functions and strings are moved out of the by-value options, each into a single member.
SummaryService::SummaryService(Options options)
    : db_(options.database != nullptr ? *options.database : SourcesDatabase::shared()),
      pipelineClient_(options.pipelineClient != nullptr ? *options.pipelineClient
                                                        : OpenRouterPipelineClient::shared()),
      llmOption_(options.llm),
      center_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                    : platform::NotificationCenter::shared()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      logger_(options.logger != nullptr ? *options.logger : LogManager::shared()),
      localChat_(options.localChat
                     ? std::move(options.localChat)
                     : LocalChat([](std::string prompt, std::string context, std::vector<std::string> history,
                                    int maxTokens, std::optional<std::string> grammarPath) {
                         // The shared subprocess is looked up when a chat is requested, not when
                         // the service is built.
                         return AISubprocess::shared().chat(std::move(prompt), std::move(context),
                                                            std::move(history), maxTokens,
                                                            std::move(grammarPath));
                       })),
      chatModelLocation_(options.chatModelLocation ? std::move(options.chatModelLocation)
                                                   : std::function(LocalModelConfig::selectedChatURL)),
      resourcesDirectory_(options.resourcesDirectory ? std::move(options.resourcesDirectory)
                                                     : std::function(platform::resourcesDirectory)),
      physicalMemoryBytes_(std::move(options.physicalMemoryBytes)),
      localHelperFailureReporter_(options.localHelperFailureReporter
                                      ? std::move(options.localHelperFailureReporter)
                                      : LocalHelperFailureReporter(&reportToInstalledReporter)),
      publicDemoOption_(options.publicDemo),
      localeId_(std::move(options.localeId)),
      timeZoneId_(std::move(options.timeZoneId)),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())),
      manualEpoch_(options.initialManualEpoch),
      autoPrecomputeEpoch_(options.initialAutoPrecomputeEpoch) {}

// Defined here, where SerialQueue is a complete type; the header only declares it, and the
// unique_ptr to it could not be destroyed there.
SummaryService::~SummaryService() = default;

// ---- Pure helpers ---------------------------------------------------------------------------------

SummaryService::NamespaceSignature SummaryService::canonicalNamespaceSignature(
    const std::vector<std::string>& namespaces) {
  // The full qualification is needed: the bare name would find this member first and call itself
  // without end.
  return ::quorvel::canonicalNamespaceSignature(namespaces);
}

bool SummaryService::isMicroSummaryFailurePlaceholder(std::string_view text) {
  return ProcessingStateStore::isMicroSummaryFailurePlaceholder(text);
}

std::string SummaryService::sha256Hex(std::string_view text) { return platform::sha256Hex(text); }

std::string SummaryService::fullSummaryInputsHash(std::int64_t itemId, std::int64_t wordCount,
                                                  Date modifiedAt) {
  // duration_cast truncates toward zero, as whole seconds since 1970 are meant.
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(modifiedAt.time_since_epoch()).count();
  // Item 7 with 120 words, modified 1.9 seconds after the epoch, hashes "7:120:1". The colons keep
  // neighbouring numbers from running together, and a change within the same second leaves the
  // hash as it was.
  return sha256Hex(std::to_string(itemId) + ":" + std::to_string(wordCount) + ":" + std::to_string(seconds));
}

std::string SummaryService::inputsHash(const Item& item) {
  return fullSummaryInputsHash(item.id.value_or(0), item.wordCount, item.modifiedAt);
}

SummaryService::YouTubeMicroSummaryBudgetOnline SummaryService::youtubeMicroSummaryBudgetOnline(
    std::int64_t estimatedInputTokens) {
  // Both limits are inclusive: 1500 tokens get the first budget, 1501 and 6000 the second, 6001
  // the third.
  if (estimatedInputTokens <= 1500) return {600, 1600};
  if (estimatedInputTokens <= 6000) return {900, 2200};
  return {1200, 3000};
}

std::optional<SummaryService::VideoMetadata> SummaryService::youtubeMetadata(const Item& item) {
  if (!item.metadata || !item.metadata->is_object()) return std::nullopt;
  const nlohmann::json& metadata = *item.metadata;
  if (!YouTubeMetadata::isYouTube(metadata)) return std::nullopt;
  std::optional<std::string> videoId = YouTubeMetadata::videoId(metadata);
  if (!videoId) return std::nullopt;
  VideoMetadata video;
  video.videoId = std::move(*videoId);
  const auto language = metadata.find("transcriptLanguage");
  // A top-level language that is present but not a string counts as absent, and the nested object
  // is tried instead.
  if (language != metadata.end() && language->is_string()) {
    video.transcriptLanguage = language->get<std::string>();
  } else if (const auto nested = metadata.find("source_metadata");
             nested != metadata.end() && nested->is_object()) {
    const auto inner = nested->find("transcriptLanguage");
    if (inner != nested->end() && inner->is_string()) video.transcriptLanguage = inner->get<std::string>();
  }
  video.contentSource = YouTubeMetadata::effectiveContentSource(metadata);
  return video;
}

// The order of the steps matters. Front matter goes first, while the line ends that delimit it
// still exist, and white space is collapsed last, because removed tags leave extra spaces behind.
std::string SummaryService::prepareContentForSummary(std::string_view content, bool isYouTube) {
  std::string text(withoutFrontMatter(content));
  if (isYouTube) text = transcriptRangePattern().replaceAll(text, "[$1]");
  // Images and links keep their labels, tags become spaces: "!\[([^\]]*)\]\([^)]*\)", then
  // "\[([^\]]+)\]\([^)]*\)", then "<[^>]+>", each read in one pass.
  const auto label = [](std::string_view label, std::string_view) { return std::string(label); };
  // Images must come before links: the link step would match the bracket part of "![chart](a.png)"
  // and leave "!chart". It also requires a label, so it would leave an image with an empty one
  // untouched.
  text = replaceBracketLinks(text, {.opening = "!["}, label);
  text = replaceBracketLinks(text, {.opening = "[", .labelRequired = true}, label);
  // A space instead of nothing keeps words apart: "one<br>two" becomes "one two".
  text = replaceAngleTags(text, " ");
  text = (isYouTube ? spaceTabRunPattern() : anyWhiteSpaceRunPattern()).replaceAll(text, " ");
  return trimWhitespaceAndNewlines(text);
}

std::string SummaryService::heuristicItemSummary(const Item& item) {
  std::string summary;
  std::size_t lines = 0;
  std::string_view rest = item.content;
  while (!rest.empty() && lines < kHeuristicLineCount) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the line would be repeated until the bullet limit.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view trimmed = trimmedView(line);
    // Blank lines are skipped before the counter rises, so they do not use up any of the five
    // bullets.
    if (trimmed.empty()) continue;
    if (lines > 0) summary += '\n';
    summary += "\u2022 ";
    summary += characterPrefix(trimmed, kHeuristicLineCharacters);
    ++lines;
  }
  return summary;
}

bool SummaryService::shouldSplitForLocalLLM(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered before the try.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const AISubprocessError& failure) {
    if (failure.kind() != AISubprocessError::Kind::operationFailed) return false;
    // The decision rests on the wording of the error: the code must appear in the text as "rc="
    // and its number, and a change of that format would silently stop the splitting.
    const std::string& text = failure.text();
    return text.find("rc=20") != std::string::npos || text.find("rc=22") != std::string::npos ||
           text.find("rc=23") != std::string::npos;
  } catch (...) {
    return false;
  }
}

std::optional<SummaryService::DegenerateRepetition> SummaryService::detectDegenerateWordRepetition(
    std::string_view text) {
  // Compiled once, on the first call. A pattern the engine rejects leaves the optional empty,
  // which turns detection off instead of throwing at every caller.
  static const std::optional<Regex> pattern = []() -> std::optional<Regex> {
    try {
      // The word itself plus at least nine repeats makes ten occurrences: "the" ten times in a row
      // matches, nine times does not.
      return Regex(R"(\b([\p{L}]{3,})\b(?:\s+\1){9,})", Regex::caseInsensitive);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }();
  if (!pattern) return std::nullopt;
  std::optional<Regex::Match> match = pattern->firstMatch(text);
  if (!match || match->groups.empty() || !match->groups[0]) return std::nullopt;
  // The match reports UTF-16 offsets; the cut needs bytes.
  const icu::UnicodeString unicode = toUnicode(text);
  // The text before the match is converted back and measured: "é " is two UTF-16 units but three
  // bytes, so a match after it starts at byte 3.
  const std::size_t offset = toUtf8(unicode.tempSubString(0, match->utf16Start)).size();
  return DegenerateRepetition{std::move(*match->groups[0]), offset, match->text.size()};
}

std::string SummaryService::truncateBeforeDegenerateRepetition(std::string_view text,
                                                               const DegenerateRepetition& repetition) {
  // Everything from the first repeated word on is dropped, including any text after the run.
  std::string before =
      trimWhitespaceAndNewlines(text.substr(0, std::min(repetition.byteOffset, text.size())));
  // When the repetition opens the text, the whole trimmed text is returned, repetition included,
  // so the result is empty only for blank input.
  if (before.empty()) return trimWhitespaceAndNewlines(text);
  return before;
}

// Counts the starts of pieces in one pass without building them. "don't stop" gives 3, since the
// apostrophe is punctuation and splits the first word.
std::int64_t SummaryService::wordPieceCount(std::string_view text) {
  std::int64_t pieces = 0;
  bool inPiece = false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, length, c);
    // U8_NEXT yields a negative value for an ill-formed sequence; that counts as part of a piece,
    // and the test also keeps it away from the character-class calls.
    const bool separator = c >= 0 && (u_isUWhiteSpace(c) || u_ispunct(c));
    if (separator) {
      inPiece = false;
    } else if (!inPiece) {
      inPiece = true;
      ++pieces;
    }
  }
  return pieces;
}

std::int64_t SummaryService::estimateTokenCount(std::string_view text) {
  // Four pieces give 5.2 and so 5 tokens; text without a piece gives 0.
  return static_cast<std::int64_t>(static_cast<double>(wordPieceCount(text)) * kTokensPerWordPiece);
}

LLMRouter& SummaryService::llm() const { return llmOption_ != nullptr ? *llmOption_ : LLMRouter::shared(); }

void SummaryService::postWorkSignal(std::string_view name, bool suppressed) {
  if (!suppressed) center_.post(name);
}

}  // namespace quorvel
