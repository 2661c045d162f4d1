// The help-documents timeline: one header per documentation section, then its pages, in reading
// order. Sections, their titles and order and the page titles come from the pages' navigation
// metadata, with fallbacks taken from the page paths.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <unicode/coll.h>

#include "core/files/PathExtension.h"
#include "core/text/IcuText.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemReadRecords.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/UserDefaults.h"
#include "ui/timeline/TimelineBuildSupport.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineDataBuilder.h"
#include "ui/timeline/TimelineHasher.h"

namespace quorvel {

namespace {

constexpr std::string_view kHelpDocsDayKeyPrefix = "helpdocs:";
constexpr std::string_view kHelpDocsFallbackSection = "Documentation";
constexpr std::string_view kHelpDocsUntitled = "Untitled";
constexpr std::string_view kHelpDocsIcon = "book";
// The largest value sorts pages and sections without an index behind the indexed ones, and lets a
// smaller index replace it when section metadata is merged.
constexpr std::int64_t kHelpDocsUnindexed = std::numeric_limits<std::int64_t>::max();
// How many headers, sections or row signatures the build's loops handle between two checkpoints.
constexpr std::size_t kHelpDocsHeaderStride = 128;
constexpr std::size_t kHelpDocsSectionStride = 16;
constexpr std::size_t kHelpDocsHashStride = 512;

// Three digits and a hyphen at the very start, with the white space after the hyphen.
const Regex& helpDocsOrderingPrefixRegex() {
  // Matches the start of "012-Setup" and "012- Setup", but not of "12-Setup" or "2024-Setup",
  // where the hyphen does not follow exactly three digits.
  static const Regex regex("^\\d{3}-\\s*");
  return regex;
}

// A page's finished row, beside the values that order it within its section and date the section's
// header.
struct HelpDocsGroupedRow {
  std::string filepath;
  DbDate modifiedAt{};
  std::int64_t pageIndex = kHelpDocsUnindexed;
  FlatTimelineSnapshot::Row row;
};

// What a section's header shows and is sorted by. Both values come from the same page, the first
// one with the lowest section index.
struct HelpDocsSectionMetadata {
  std::string title;
  std::int64_t index = kHelpDocsUnindexed;
};

// The order the file manager shows names in: letter case ignored, digit runs by value, in the
// current locale; byte order when ICU has no collator.
class HelpDocsStandardOrder {
 public:
  HelpDocsStandardOrder() : collator_(makeCurrentLocaleCollator(/*numericOrdering=*/true)) {}

  UCollationResult compare(std::string_view a, std::string_view b) const {
    if (collator_) {
      UErrorCode status = U_ZERO_ERROR;
      const UCollationResult order =
          collator_->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                 icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
      // A comparison that fails in ICU falls through to byte order, as if there were no collator.
      if (U_SUCCESS(status)) return order;
    }
    return a < b ? UCOL_LESS : (b < a ? UCOL_GREATER : UCOL_EQUAL);
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

// The first component of the path names the section: "/guides/010-setup.md" gives "guides". A page
// outside any folder gives its own file name, such as "intro.md", and so gets a section of its
// own. An empty path, or one of slashes alone, goes to the fallback section.
std::string helpDocsSectionKey(std::string_view filepath) {
  const std::string_view trimmed = trimmedView(filepath);
  std::size_t start = 0;
  while (start < trimmed.size() && trimmed[start] == '/') ++start;
  if (start == trimmed.size()) return std::string(kHelpDocsFallbackSection);
  const std::size_t end = trimmed.find('/', start);
  return std::string(
      trimmed.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Makes a heading from a section key when the navigation gives no title: "010-guides" becomes
// "guides", and "020-intro.md" becomes "intro".
std::string helpDocsSectionDisplayTitle(std::string_view sectionKey) {
  const std::string trimmed = trimWhitespaceAndNewlines(sectionKey);
  if (trimmed.empty()) return std::string(kHelpDocsFallbackSection);
  std::string candidate = trimWhitespaceAndNewlines(helpDocsOrderingPrefixRegex().replaceAll(trimmed, ""));
  // A key that is nothing but a prefix, such as "010-", keeps its full text rather than giving an
  // empty heading.
  if (candidate.empty()) candidate = trimmed;
  // Lowered for the test only, so ".MD" is cut as well while the heading keeps its letter case.
  const std::string lowered = asciiLowercased(candidate);
  if (lowered.size() >= 3 && lowered.compare(lowered.size() - 3, 3, ".md") == 0) {
    std::string shorter =
        trimWhitespaceAndNewlines(std::string_view(candidate).substr(0, candidate.size() - 3));
    // A key of ".md" alone would leave nothing, so it stays as it is.
    if (!shorter.empty()) candidate = std::move(shorter);
  }
  return candidate;
}

// Gives a title on a single line, with breaks inside it turned into spaces. Without a title the
// file's name minus its extension is used, and the fixed text when there is no name either.
std::string helpDocsDisplayTitle(std::string_view title, std::string_view filepath) {
  std::string trimmed = trimWhitespaceAndNewlines(title);
  if (!trimmed.empty()) {
    std::replace_if(
        trimmed.begin(), trimmed.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return trimWhitespaceAndNewlines(trimmed);
  }
  const std::string_view stem = lastPathComponentWithoutExtension(filepath);
  return stem.empty() ? std::string(kHelpDocsUntitled) : std::string(stem);
}

// By section index, then title in the standard order; ties the two leave open go by the key's
// bytes, so unchanged documents always rebuild to the same rows and hash.
std::vector<std::string> sortedHelpDocsSectionKeys(
    std::vector<std::string> keys, const std::unordered_map<std::string, HelpDocsSectionMetadata>& metadata,
    const HelpDocsStandardOrder& order) {
  std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    // at() throws for an unknown key; the build enters metadata for a section before it adds the
    // section's first page.
    const HelpDocsSectionMetadata& left = metadata.at(a);
    const HelpDocsSectionMetadata& right = metadata.at(b);
    // Two sections without an index hold the same largest value, so they are ordered by title
    // after the indexed ones.
    if (left.index != right.index) return left.index < right.index;
    const UCollationResult titles = order.compare(left.title, right.title);
    if (titles != UCOL_EQUAL) return titles == UCOL_LESS;
    return a < b;
  });
  return keys;
}

}  // namespace

asio::awaitable<TimelineDataBuilder::BuildResult> TimelineDataBuilder::buildHelpDocsSnapshot(
    std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
    std::optional<std::vector<ItemHeader>> overrideHeaders) const {
  // The coroutine keeps its own copy of the builder in its frame, so the awaitable may still run
  // after this object is gone. A member coroutine would hold only the pointer.
  return runHelpDocsBuild(*this, std::move(sourceNamespace), previousSectionsHash,
                          std::move(overrideHeaders));
}

asio::awaitable<TimelineDataBuilder::BuildResult> TimelineDataBuilder::runHelpDocsBuild(
    TimelineDataBuilder self, std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
    std::optional<std::vector<ItemHeader>> overrideHeaders) {
  SourcesDatabase& database = *self.database_;
  const platform::UserDefaults& defaults = *self.defaults_;
  const DateStringCache& dateCache = *self.dateCache_;

  co_await timeline_build::checkpoint();
  std::vector<ItemHeader> headers;
  // Headers handed in take the place of the database read, but only those of this namespace count;
  // one without a namespace is dropped. The list belongs to this frame, so its entries can be
  // moved out.
  if (overrideHeaders) {
    for (ItemHeader& header : *overrideHeaders) {
      if (header.sourceNamespace && *header.sourceNamespace == sourceNamespace)
        headers.push_back(std::move(header));
    }
  } else {
    auto headerRead = timeline_build::readHeaders(database, {sourceNamespace}, ItemsQuery::RangeKind::all);
    headers = co_await std::move(headerRead);
  }
  co_await timeline_build::checkpoint();

  // Takes the full list, including headers without an item id, which get no row below.
  const std::int64_t totalWords = timeline_build::totalWordsOf(headers);
  const ItemStore::TimelineBulkInfoMap bulkInfos =
      co_await timeline_build::readBulkFacts(database, defaults, headers);
  const TimeDisplayFormat timeFormat = DateTimeFormatSettings::currentTimeFormat(defaults);

  std::unordered_map<std::string, std::vector<HelpDocsGroupedRow>> sections;
  sections.reserve(24);
  std::unordered_map<std::string, HelpDocsSectionMetadata> metadata;
  for (std::size_t position = 0; position < headers.size(); ++position) {
    // The test also holds at position 0, so checkpoints come before headers 0, 128, 256 and so on.
    if (position % kHelpDocsHeaderStride == 0) co_await timeline_build::checkpoint();
    const ItemHeader& header = headers[position];
    if (!header.itemId) continue;
    const std::int64_t itemId = *header.itemId;
    const auto found = bulkInfos.find(itemId);
    // Null when the item has no bulk facts; each use below then has its own fallback. The map is
    // not changed after this, so the pointer stays valid.
    const TimelineBulkInfo* bulk = found != bulkInfos.end() ? &found->second : nullptr;

    // The path from the bulk facts goes before the header's. With neither, the path is empty, and
    // a page without a slug lands in the fallback section.
    const std::string path = (bulk && bulk->filepath ? bulk->filepath : header.filepath).value_or("");
    const std::optional<std::string> slug =
        bulk ? timeline_build::trimmedNonEmpty(bulk->helpDocsNavSectionSlug) : std::nullopt;
    const std::string sectionKey = slug ? *slug : helpDocsSectionKey(path);
    const std::optional<std::string> sectionTitle =
        bulk ? timeline_build::trimmedNonEmpty(bulk->helpDocsNavSectionTitle) : std::nullopt;
    const std::int64_t sectionIndex =
        bulk && bulk->helpDocsNavSectionIndex ? *bulk->helpDocsNavSectionIndex : kHelpDocsUnindexed;
    const std::int64_t pageIndex =
        bulk && bulk->helpDocsNavPageIndex ? *bulk->helpDocsNavPageIndex : kHelpDocsUnindexed;
    const std::optional<std::string> navTitle =
        bulk ? timeline_build::trimmedNonEmpty(bulk->helpDocsNavTitle) : std::nullopt;

    // Pages of one section may disagree. If they bring the indexes 5, 2 and 2, the second page
    // replaces title and index, and the third changes nothing. The test for a new section is
    // needed because a first page without an index is not below the default and would leave the
    // title empty.
    auto [entry, isNewSection] = metadata.try_emplace(sectionKey);
    if (isNewSection || sectionIndex < entry->second.index) {
      entry->second.title = sectionTitle ? *sectionTitle : helpDocsSectionDisplayTitle(sectionKey);
      entry->second.index = sectionIndex;
    }

    FlatTimelineSnapshot::ItemRow row;
    row.id = ItemHeader::noteId(itemId);
    row.itemId = itemId;
    row.stableUUID = bulk ? bulk->stableUUID : std::nullopt;
    // The navigation title comes first, then the header's own, then the file name taken from the
    // path.
    row.title = helpDocsDisplayTitle(navTitle ? *navTitle : header.title, path);
    row.timeString = dateCache.timeString(header.modifiedAt, timeFormat);
    row.iconName = std::string(kHelpDocsIcon);
    row.iconColor = timelineSystemBlueColor();
    row.isStarred = bulk && bulk->isStarred;
    row.itemURL = path;
    row.dayKey = sectionKey;
    row.hasChunks = bulk && bulk->hasChunks;
    row.processingState = bulk ? bulk->processingState : 0;
    row.hasAIPermanentFailure = bulk && bulk->failureKind == FailureKind::failed;
    // Covers what the row shows and what places it. The two indexes are fed although they are not
    // set on the row, so a move within the navigation changes the signature. The modification time
    // enters only as its displayed text.
    TimelineHasher sig;
    sig.addInt(itemId);
    sig.addText(row.title);
    sig.addText(row.timeString);
    sig.addText(path);
    sig.addText(sectionKey);
    sig.addInt(sectionIndex);
    sig.addInt(pageIndex);
    sig.addInt(row.processingState);
    sig.addBool(row.hasChunks);
    sig.addBool(row.hasAIPermanentFailure);
    sig.addBool(row.isStarred);
    sig.addText(row.stableUUID.value_or(""));
    row.contentSig = sig.finishSigned();

    // The entry is made by its first page, so no section in the map is ever empty.
    sections[sectionKey].push_back(
        {path, header.modifiedAt, pageIndex, FlatTimelineSnapshot::Row{std::move(row)}});
  }
  co_await timeline_build::checkpoint();

  // One collator serves both sorts, section titles here and page paths below.
  const HelpDocsStandardOrder order;
  std::vector<std::string> keys;
  keys.reserve(sections.size());
  for (const auto& [key, rows] : sections) keys.push_back(key);
  // The map yields its keys in no defined order, so the rows and their hash depend on this sort.
  keys = sortedHelpDocsSectionKeys(std::move(keys), metadata, order);

  BuildResult result;
  std::vector<FlatTimelineSnapshot::Row>& rows = result.snapshot.rows;
  // Enough for one row per header and section; headers skipped for want of an id only leave room
  // unused.
  rows.reserve(headers.size() + sections.size());
  for (std::size_t s = 0; s < keys.size(); ++s) {
    if (s % kHelpDocsSectionStride == 0) co_await timeline_build::checkpoint();
    std::vector<HelpDocsGroupedRow>& documents = sections.at(keys[s]);
    // Being stable, the sort leaves pages with the same index and equally ranked paths in the
    // order their headers arrived.
    std::stable_sort(documents.begin(), documents.end(),
                     [&](const HelpDocsGroupedRow& a, const HelpDocsGroupedRow& b) {
                       if (a.pageIndex != b.pageIndex) return a.pageIndex < b.pageIndex;
                       // Among pages with the same index or none, "2-a.md" comes before "10-b.md"
                       // when the collator is there.
                       return order.compare(a.filepath, b.filepath) == UCOL_LESS;
                     });
    FlatTimelineSnapshot::DayRow header;
    // Only the header's key carries the prefix; the pages below keep the bare section key as their
    // dayKey.
    header.dayKey = std::string(kHelpDocsDayKeyPrefix) + keys[s];
    // Read after the sort, so the date is that of the first page in reading order, not of the page
    // changed last.
    header.date = documents.front().modifiedAt;
    header.displayTitle = metadata.at(keys[s]).title;
    // Set regardless of whether the section's pages have summaries.
    header.isReady = true;
    TimelineHasher sig;
    sig.addText(header.dayKey);
    sig.addText(header.displayTitle);
    // With the page count in the signature, adding or removing a page changes the header even when
    // its title and date stay the same.
    sig.addInt(static_cast<std::int64_t>(documents.size()));
    // The date enters in whole seconds, so a shift within the same second leaves the signature
    // alone.
    sig.addInt(std::chrono::duration_cast<std::chrono::seconds>(header.date.time_since_epoch()).count());
    header.contentSig = sig.finishSigned();
    rows.push_back(FlatTimelineSnapshot::Row{std::move(header)});
    for (HelpDocsGroupedRow& document : documents) rows.push_back(std::move(document.row));
  }

  // Combines the row count with each row's signature in order, so a reordering changes the hash
  // too. The signatures and this hash use the process's key: a previous hash is comparable only if
  // it was made in the same run.
  TimelineHasher sectionsHasher;
  sectionsHasher.addInt(static_cast<std::int64_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kHelpDocsHashStride == 0) co_await timeline_build::checkpoint();
    sectionsHasher.addInt(rows[i].contentSig());
  }
  result.sectionsHash = sectionsHasher.finishSigned();
  // Without a previous hash the build counts as changed. The rows are returned in full either way,
  // and the caller decides by this flag whether to apply them.
  result.snapshot.hasChanges = !previousSectionsHash || *previousSectionsHash != result.sectionsHash;
  result.totalWords = totalWords;
  co_return result;
}

}  // namespace quorvel
