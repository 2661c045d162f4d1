// A Browser Clips item of a YouTube video page that lacks its video markers is marked, when the
// user selects it, as a video whose transcript is missing, so that the pipeline treats it as one.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/CanonicalURL.h"
#include "core/net/Url.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorReactionSteps.h"

namespace quorvel {

namespace {

using nlohmann::json;

// Names both the source mutation and the metadata update inside it, so the two carry the same
// operation label.
constexpr std::string_view kUpgradeOperation = "browser-clips.transcript-upgrade";
constexpr std::string_view kBrowserClipsSourceType = "chrome";

// An empty array counts as no array: a clip stored with "transcriptSegments": [] still qualifies
// for the mark.
bool isNonEmptyArray(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_array() && !found->empty();
}

// Only a JSON boolean counts. The type check has to come before get<bool>(), which throws on other
// types; the number 1 or the text "true" gives false.
bool isTrue(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> textValue(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The metadata that marks the item as a video without a transcript; nothing when it needs no mark.
std::optional<json> upgradedMetadata(const Item& item) {
  // Works on a copy. Metadata that is absent or not an object starts as an empty object, so the
  // keys set below always have somewhere to go.
  json metadata = item.metadata && item.metadata->is_object() ? *item.metadata : json::object();
  json sourceMetadata = json::object();
  if (const auto found = metadata.find("source_metadata"); found != metadata.end() && found->is_object()) {
    sourceMetadata = *found;
  }
  // Segments or an earlier mark at either level end the upgrade. This makes it repeatable: once
  // the mark below is stored, a later selection stops here and writes nothing.
  if (SourcesCoordinator::hasTranscriptSegments(metadata, sourceMetadata) ||
      isTrue(metadata, "transcriptMissing") || isTrue(sourceMetadata, "transcriptMissing")) {
    return std::nullopt;
  }

  // The first of the three that is a string wins, even an empty one. With a numeric "url" and a
  // textual "canonical_url", the latter is parsed; the display name serves only when neither is
  // text.
  const std::string address =
      textValue(metadata, "url").value_or(textValue(metadata, "canonical_url").value_or(item.displayName));
  const std::optional<Url> url = Url::parse(address);
  if (!url) return std::nullopt;
  const std::optional<CanonicalURL::YouTubeInfo> video = CanonicalURL::extractYouTube(*url);
  if (!video) return std::nullopt;

  // The video flag goes on both levels, while the id and the missing-transcript mark go only into
  // the nested object. That object began as a copy of the stored one, so its other keys survive
  // being put back.
  metadata["isYouTubeVideo"] = true;
  sourceMetadata["isYouTubeVideo"] = true;
  sourceMetadata["videoId"] = video->videoId;
  sourceMetadata["transcriptMissing"] = true;
  metadata["source_metadata"] = std::move(sourceMetadata);
  return metadata;
}

}  // namespace

bool SourcesCoordinatorRules::hasTranscriptSegments(const nlohmann::json& metadata,
                                                    const nlohmann::json& sourceMetadata) {
  return isNonEmptyArray(metadata, "transcriptSegments") ||
         isNonEmptyArray(sourceMetadata, "transcriptSegments");
}

// Main queue only, since the in-flight set has no lock. Returns at once; the work runs in a
// spawned task. If item 42 is selected twice quickly, the second insert reports a duplicate and no
// second task starts.
void SourcesCoordinator::upgradeYouTubeTranscriptIfNeeded(std::int64_t itemId) {
  assertOnMain("upgradeYouTubeTranscriptIfNeeded(itemId:)");
  if (!youtubeTranscriptUpgradesInFlight_.insert(itemId).second) return;
  auto upgrade = [weak = weak_from_this(), itemId]() -> asio::awaitable<void> {
    // A task still waiting to start does not keep the coordinator alive; from here on it does,
    // which keeps valid the references the step hands to its write.
    auto self = weak.lock();
    if (!self) co_return;
    try {
      co_await ReactionSteps::upgradeYouTubeTranscript(*self, itemId);
    } catch (const std::exception&) {
      // A read that failed finds nothing to do; the next selection asks again.
    }
    // Also reached when the step returned early or its read threw. If the entry stayed, this item
    // could never be examined again.
    self->youtubeTranscriptUpgradesInFlight_.erase(itemId);
  };
  platform::coSpawn(mainQueue_->executor(), std::move(upgrade));
}

// A view of the live set, which changes as tasks start and end.
const std::set<std::int64_t>& SourcesCoordinator::youtubeTranscriptUpgradesInFlight() const {
  return youtubeTranscriptUpgradesInFlight_;
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::upgradeYouTubeTranscript(SourcesCoordinator& self,
                                                                                  std::int64_t itemId) {
  auto readItem = [itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); };
  const std::optional<Item> item = co_await self.read(std::move(readItem));
  if (!item) co_return;

  auto listAll = [](SourcesDatabase& db) {
    return db.sources().listSources(/*includeInternal=*/false, std::nullopt);
  };
  const std::vector<SourceStore::SourceInfo> sources = co_await self.read(std::move(listAll));
  const auto source = std::find_if(sources.begin(), sources.end(), [&](const SourceStore::SourceInfo& info) {
    return info.id == item->sourceId;
  });
  // An internal source is not in the list, so its item stops here like one of another type.
  if (source == sources.end() || source->type != kBrowserClipsSourceType) co_return;
  // Taken before the write, so that the mutation can tell whether this run of the source is still
  // current when it executes.
  const std::optional<SourceRunToken> token = self.lifecycleToken(*source, SourceRunDomain::ingestion);
  if (!token) co_return;

  std::optional<json> metadata = upgradedMetadata(*item);
  if (!metadata) co_return;

  auto store = [&db = self.database_, &registry = self.lifecycleRegistry_, token = *token, itemId,
                metadata = std::move(*metadata)] {
    return db.performSourceMutation(token, registry, itemId, /*requireActive=*/true, kUpgradeOperation, [&] {
      db.items().updateItemMetadataJSONThrowing(itemId, metadata, kUpgradeOperation);
    });
  };
  // A failed write is logged here and goes no further, so the caller sees a normal return.
  std::exception_ptr failure;
  try {
    auto storing = self.writeThrowing(std::move(store));
    (void)co_await std::move(storing);
  } catch (...) {
    failure = std::current_exception();
  }
  // A stale write was noted by the registry and is not worth a line of its own.
  if (failure) {
    LogError("YouTube metadata upgrade persistence failed itemId=" + std::to_string(itemId) + ": " +
                 describeException(failure),
             LogCategory::database);
  }
}

}  // namespace quorvel
