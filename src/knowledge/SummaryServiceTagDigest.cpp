// The digest of one tag: for one source, the status, chronology and open questions the online model
// writes from the micro summaries of the tag's newest items, stored per source, tag and language
// under a hash of the items; a reply missing sections is asked for again once with a reminder, and
// what is still missing then section by section, the three requests at once. For several sources,
// the titles of the tag's items without a model.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "ai/Prompts.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/RemoteModelOption.h"
#include "core/net/Url.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SummaryService.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"

namespace quorvel {

namespace {

// Up to 60 items are read and hashed, while at most 40 micro summaries reach the prompt: 20 of the
// 60 may lack one and the prompt can still be full.
constexpr std::int64_t kSingleSourceItemLimit = 60;
constexpr std::int64_t kPerSourceListLimit = 200;
constexpr std::size_t kListLines = 10;
constexpr std::size_t kMicroItemLimit = 40;
constexpr std::size_t kPlainContextLimit = 40;
constexpr std::string_view kHeadingReminder =
    "\n\nImportant: The output MUST include the three headings exactly as specified and in this order. If "
    "not, regenerate and fix the headings.";

// White space, not line breaks. The trailing run is tried only from where it starts: from inside a
// run that does not end the line it fails as from its start, at a cost of the run's length each.
std::string trimmedOfSpaces(std::string_view text) {
  static const Regex edges("^[\\p{Zs}\\t]+|(?<![\\p{Zs}\\t])[\\p{Zs}\\t]+$");
  return edges.replaceAll(text, "");
}

// Replaces from left to right and goes on behind the inserted text, so a replacement that contains
// the searched text is not replaced again. The searched text must not be empty, or the loop would
// not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Keeps empty lines, also a last one: "a\nb\n" gives "a", "b" and "", and an empty text gives one
// empty line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Expects the output of normalizeHeading and compares the whole line, so "status" is a heading,
// but "status of the work" stays body text.
std::optional<SummaryService::TagSection> headingSection(const std::string& normalized) {
  using Section = SummaryService::TagSection;
  static const std::vector<std::pair<std::string_view, Section>> headings = {
      {"status", Section::status},
      {"aktueller stand", Section::status},
      {"current status", Section::status},
      {"status quo", Section::status},
      {"stand", Section::status},
      {"\u00fcberblick", Section::status},
      {"summary", Section::status},
      {"chronology", Section::chronology},
      {"chronologie", Section::chronology},
      {"timeline", Section::chronology},
      {"verlauf", Section::chronology},
      {"meilensteine", Section::chronology},
      {"milestones", Section::chronology},
      {"entwicklung", Section::chronology},
      {"open questions", Section::open},
      {"offene fragen", Section::open},
      {"open issues", Section::open},
      {"offene punkte", Section::open},
      {"to-dos", Section::open},
      {"todos", Section::open},
      {"next steps", Section::open},
      {"n\u00e4chste schritte", Section::open},
      {"action items", Section::open},
  };
  for (const auto& [heading, section] : headings) {
    if (normalized == heading) return section;
  }
  return std::nullopt;
}

// Turns the lines under a heading into one text with "- " as its list mark. Absent lines and a
// heading with nothing but white space under it both give nothing, which makes the caller treat
// the section as missing.
std::optional<std::string> joinSection(const std::optional<std::vector<std::string>>& lines) {
  if (!lines) return std::nullopt;
  std::string text;
  for (std::size_t index = 0; index < lines->size(); ++index) {
    if (index > 0) text += '\n';
    text += (*lines)[index];
  }
  replaceAll(text, "\r", "");
  replaceAll(text, "```", "");
  std::string joined;
  bool first = true;
  for (std::string line : splitLines(text)) {
    const std::string t = trimmedOfSpaces(line);
    if (t.starts_with("- ")) {
      // Kept as it is.
    } else if (t.starts_with("\u2022")) {
      replaceAll(line, "\u2022", "-");
    } else if (t.starts_with("* ")) {
      line = "- " + t.substr(2);
    }
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  joined = trimWhitespaceAndNewlines(joined);
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Cleans the reply to a request for a single section, where no headings have to be found. A blank
// text becomes nothing, so it can't pass for a section that was written.
std::optional<std::string> sanitizedSection(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  replaceAll(*text, "```", "");
  replaceAll(*text, "\r", "");
  replaceAll(*text, "\u2022", "-");
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool complete(const SummaryService::TagSections& sections) {
  return sections.status && sections.chronology && sections.open;
}

// The last component of a file path without its extension; a trailing "/" names no component.
std::string fileStem(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::filesystem::path(std::string(path)).stem().string();
}

// One section's reply trimmed, or nothing when the request threw: each request ends in a value, so
// one failing section cannot cancel the other two.
asio::awaitable<std::optional<std::optional<std::string>>> askTagSection(SummaryService& service,
                                                                         std::string request,
                                                                         std::string model) {
  std::optional<std::string> reply;
  try {
    auto chatting = service.remoteSummaryChat(std::move(request), std::string(), false, std::move(model));
    reply = co_await std::move(chatting);
  } catch (const std::exception&) {
    reply.reset();
  }
  // The outer optional tells a failed request from an answered one. An empty reply is still an
  // answer: it comes back as an empty string and is not counted as a failure, though
  // sanitizedSection later turns it into no section.
  if (!reply) co_return std::nullopt;
  co_return std::optional<std::string>(trimWhitespaceAndNewlines(*reply));
}

SummaryService::TagSummary summaryOf(SummaryService::TagSections sections, bool isError,
                                     AIActionResultOrigin origin) {
  return {std::move(sections.status), std::move(sections.chronology), std::move(sections.open), isError,
          origin};
}

}  // namespace

// ---- Reading replies ------------------------------------------------------------------------------------

std::string SummaryServiceDigests::normalizeHeading(std::string_view line) {
  // The marks go in this order because each pattern is tied to an end of what the step before
  // left: "## Status:" becomes "Status:", then "Status", then "status". The patterns are static,
  // so they are built once.
  static const Regex hashes("^#{1,6}\\s*");
  static const Regex bullet("^[-*]\\s+");
  // From the start of a run of marks only, as in trimmedOfSpaces.
  static const Regex trailing("(?<![:\u2014\u2013-])[:\u2014\u2013-]+\\s*$");
  std::string text = trimWhitespaceAndNewlines(line);
  text = hashes.replaceAll(text, "");
  text = bullet.replaceAll(text, "");
  text = trailing.replaceAll(text, "");
  return lowercasedIgnoringLocale(text);
}

// Collects the lines under each known heading. Text before the first heading is dropped if some
// section has text; if none has, the whole reply becomes the status, so a reply without headings
// is still shown but counts as incomplete.
SummaryService::TagSections SummaryServiceDigests::parseTagAggregateMarkdown(std::string_view reply) {
  std::string text(reply);
  replaceAll(text, "\r\n", "\n");
  std::optional<TagSection> current;
  // Indexed by the value of TagSection, so the order status, chronology, open has to stay the same
  // in the enum, here and in the initializer of sections below.
  std::optional<std::vector<std::string>> lines[3];
  for (const std::string& line : splitLines(text)) {
    const std::string t = trimmedOfSpaces(line);
    // A list entry is never taken for a heading: "- Status" stays in the section it stands in.
    if (!t.starts_with("- ") && !t.starts_with("* ")) {
      if (const std::optional<TagSection> heading = headingSection(normalizeHeading(t))) {
        current = heading;
        // A heading that comes twice continues its first list of lines and does not clear it.
        if (!lines[static_cast<int>(*heading)]) lines[static_cast<int>(*heading)].emplace();
        continue;
      }
    }
    if (current) lines[static_cast<int>(*current)]->push_back(line);
  }
  TagSections sections{joinSection(lines[0]), joinSection(lines[1]), joinSection(lines[2])};
  if (!sections.status && !sections.chronology && !sections.open) {
    std::string whole = trimWhitespaceAndNewlines(text);
    if (!whole.empty()) sections.status = std::move(whole);
  }
  return sections;
}

// ---- Requests ---------------------------------------------------------------------------------------

asio::awaitable<std::pair<SummaryService::TagSections, int>> SummaryService::perSectionTagReplies(
    std::string context, AILanguage lang, std::string manualModelStorageId) {
  const Prompts::TagSummaryPrompts prompts = Prompts::tagSummary(lang);
  const auto ask = [this](std::string request, std::string model) {
    return askTagSection(*this, std::move(request), std::move(model));
  };
  const std::string items = "\nItems:\n" + context;
  // Calling the coroutine only prepares it; the three start when the joined awaitable is awaited
  // below. Context and model are copied into each, so none depends on another's arguments.
  auto status = ask(prompts.status + items, manualModelStorageId);
  auto chronology = ask(prompts.chronology + items, manualModelStorageId);
  auto open = ask(prompts.open + items, manualModelStorageId);
  using namespace asio::experimental::awaitable_operators;
  // The operator cancels the remaining branches when one throws, which is why askTagSection turns
  // a failure into an empty value. The replies come back in the order written here, whichever
  // finishes first.
  auto together = std::move(status) && std::move(chronology) && std::move(open);
  auto replies = co_await std::move(together);
  int failures = 0;
  // Counts requests without a reply, from 0 to 3, apart from sections that were answered but
  // blank. The caller needs that difference to recognize a round in which nothing worked.
  const auto take = [&failures](std::optional<std::optional<std::string>>& reply) {
    if (!reply) {
      ++failures;
      return std::optional<std::string>();
    }
    return sanitizedSection(std::move(*reply));
  };
  TagSections sections{take(std::get<0>(replies)), take(std::get<1>(replies)), take(std::get<2>(replies))};
  co_return std::make_pair(std::move(sections), failures);
}

asio::awaitable<SummaryService::TagSections> SummaryService::fallbackPerSectionTagAggregate(
    std::string context, AILanguage lang, std::string manualModelStorageId) {
  auto asking = perSectionTagReplies(std::move(context), lang, std::move(manualModelStorageId));
  std::pair<TagSections, int> replies = co_await std::move(asking);
  co_return std::move(replies.first);
}

// ---- The digest -------------------------------------------------------------------------------------

asio::awaitable<std::optional<SummaryService::TagSections>> SummaryServiceDigests::waitForTagCache(
    std::string sourceNamespace, std::int64_t tagId, std::string lang, std::string inputsHash) {
  // The frame's loop wants a digest row: the three sections travel as one text, split again here.
  std::optional<TagSections> found;
  // The lambda writes into found by reference, which holds because this frame stays suspended
  // until the wait is over.
  auto waiting = waitForStoredDigest(
      [sourceNamespace = std::move(sourceNamespace), tagId, lang = std::move(lang),
       &found](SourcesDatabase& database) -> std::optional<KnowledgeStore::StoredSummary> {
        std::optional<KnowledgeStore::StoredTagSummary> row =
            database.knowledge().getTagSummary(sourceNamespace, tagId, lang);
        if (!row) return std::nullopt;
        found = TagSections{row->status, row->chronology, row->open};
        return KnowledgeStore::StoredSummary{row->inputsHash, std::string(), std::nullopt};
      },
      inputsHash);
  const std::optional<CachedDigest> digest = co_await std::move(waiting);
  // A row sets found whatever its hash, so found alone does not show that the wait succeeded; only
  // a returned digest does.
  if (!digest) co_return std::nullopt;
  co_return found;
}

// Chooses by the number of namespaces: none gives no result, one the model's digest, more than one
// the plain title list. Both kinds of work run on the queue's executor.
asio::awaitable<std::optional<SummaryService::TagSummary>> SummaryService::tagSummary(
    std::int64_t tagId, std::vector<std::string> selectedSourceNamespaces) {
  if (selectedSourceNamespaces.empty()) co_return std::nullopt;
  if (selectedSourceNamespaces.size() == 1) {
    auto onQueue = platform::awaitOn(queue_->executor(),
                                     tagSummaryOnQueue(tagId, std::move(selectedSourceNamespaces.front())));
    co_return co_await std::move(onQueue);
  }
  auto listing =
      platform::awaitOn(queue_->executor(), tagTitleList(tagId, std::move(selectedSourceNamespaces)));
  TagSummary list = co_await std::move(listing);
  co_return list;
}

asio::awaitable<SummaryService::TagSummary> SummaryService::tagTitleList(
    std::int64_t tagId, std::vector<std::string> namespaces) {
  auto reading = read([namespaces, tagId](SourcesDatabase& database) {
    std::vector<Item> items;
    for (const std::string& ns : namespaces) {
      std::vector<Item> ofSource = database.knowledge().getItemsForTag(ns, tagId, kPerSourceListLimit);
      items.insert(items.end(), ofSource.begin(), ofSource.end());
    }
    return items;
  });
  std::vector<Item> items = co_await std::move(reading);
  // The cut applies to the joined list, which follows the order of the namespaces: with 7 items
  // from the first source and 5 from the second, the list shows 7 and 3.
  if (items.size() > kListLines) items.resize(kListLines);
  auto identifying = read([items](SourcesDatabase& database) {
    std::vector<std::string> identifiers;
    for (const Item& item : items) {
      const SourceAdapter* adapter = item.id ? database.sources().adapter(item) : nullptr;
      std::optional<std::string> identifier =
          adapter != nullptr ? adapter->extractIdentifier(item.metadata) : std::nullopt;
      // An item without id, adapter or identifier adds an empty string, so that identifiers and
      // items keep the same indexes for the loop below.
      identifiers.push_back(identifier.value_or(std::string()));
    }
    return identifiers;
  });
  const std::vector<std::string> identifiers = co_await std::move(identifying);
  std::string lines;
  for (std::size_t index = 0; index < items.size(); ++index) {
    std::string title = items[index].title;
    if (title.empty()) title = fileStem(identifiers[index]);
    // Without an identifier the stem names nothing: the item's own fallback title does.
    if (title.empty()) {
      auto titling = fallbackTitle(items[index]);
      title = co_await std::move(titling);
    }
    if (index > 0) lines += '\n';
    lines += "- " + title;
  }
  TagSummary list;
  // With no items the status stays absent and does not become an empty text.
  if (!items.empty()) list.status = std::move(lines);
  co_return list;
}

asio::awaitable<std::optional<SummaryService::TagSummary>> SummaryService::tagSummaryOnQueue(
    std::int64_t tagId, std::string sourceNamespace) {
  // As the day's flow: the steps look at the task's cancellation themselves, so that the key is
  // given back and nothing is stored.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Kept to notice a change of manualEpoch_ during the waits below. It is compared before the
  // model is asked and again before the digest is stored.
  const std::uint64_t epoch = manualEpoch_;
  const AILanguage lang = LanguageSettings::current(defaults_);
  const std::string langCode(rawValue(lang));

  auto reading = read([sourceNamespace, tagId](SourcesDatabase& database) {
    return database.knowledge().getItemsForTag(sourceNamespace, tagId, kSingleSourceItemLimit);
  });
  const std::vector<Item> items = co_await std::move(reading);
  const std::string inputsHash = tagInputsHash(items);
  auto storedReading = read([sourceNamespace, tagId, langCode](SourcesDatabase& database) {
    return database.knowledge().getTagSummary(sourceNamespace, tagId, langCode);
  });
  const std::optional<KnowledgeStore::StoredTagSummary> stored = co_await std::move(storedReading);
  // A stored digest counts only while its hash equals that of the items just read; otherwise it is
  // written anew.
  if (stored && stored->inputsHash == inputsHash) {
    co_return summaryOf({stored->status, stored->chronology, stored->open}, false,
                        AIActionResultOrigin::cache);
  }

  // The hash is part of the key, so a call that sees other items does not wait for a digest of the
  // old ones.
  const std::string key =
      "tag|" + sourceNamespace + "|" + std::to_string(tagId) + "|" + langCode + "|" + inputsHash;
  if (inflightKeys_.contains(key)) {
    auto waiting = waitForTagCache(sourceNamespace, tagId, langCode, inputsHash);
    std::optional<TagSections> joined = co_await std::move(waiting);
    // A wait that brings no digest falls through, and this call then builds the digest itself.
    if (joined) co_return summaryOf(std::move(*joined), false, AIActionResultOrigin::cache);
  }
  // No co_await between the test above (when the key was free) and this insertion.
  inflightKeys_.insert(key);
  std::optional<TagSummary> result;
  // Whatever is thrown while the key is held is kept here, so the key is erased first and the
  // exception goes on afterwards. A key left behind would send later calls with the same items
  // into the wait.
  std::exception_ptr escaped;
  try {
    const bool cancelledBefore = co_await platform::isCancelled();
    if (cancelledBefore || manualEpoch_ != epoch) {
      // Superseded before anything was asked.
    } else if (!isSummariesRemoteAvailable()) {
      logger_.warning("Tag summary skipped: OpenRouter API key not set (tag=" + std::to_string(tagId) + ").",
                      LogCategory::summaries);
    } else {
      // Read once, so the reminder round and the requests for single sections use the same model
      // even if the setting changes meanwhile.
      const std::string model = RemoteModelOption::current(RemoteModelSelection::manual, defaults_).storageId;
      TagSections sections;
      int requests = 0;
      int failures = 0;
      if (!items.empty()) {
        postWorkSignal(quorvelSummaryWorkBegan, false);
        auto collecting = collectExistingSummaries(items, lang);
        CollectedMicroItems collected = co_await std::move(collecting);
        if (collected.items.size() > kMicroItemLimit) collected.items.resize(kMicroItemLimit);
        const MarkedContext marked = buildMarkedContext(collected.items);
        const std::string prompt = Prompts::tagAggregate(lang, Prompts::Range{2, 3});
        // Taken from the context itself, so citations are asked for only if it has at least one
        // "[#" marker.
        const bool citations = marked.context.find("[#") != std::string::npos;
        // At most two requests: the plain prompt, then the same with the reminder if a section is
        // still missing.
        for (const bool retry : {false, true}) {
          std::optional<std::string> reply;
          ++requests;
          try {
            auto chatting = remoteSummaryChat(retry ? prompt + std::string(kHeadingReminder) : prompt,
                                              marked.context, citations, model);
            reply = co_await std::move(chatting);
          } catch (const std::exception&) {
            ++failures;
          }
          // A request that threw is not repeated, because the reminder only helps with missing
          // headings. The requests for single sections below take over.
          if (!reply) break;
          // Links and references are made on the whole reply, before it is split into sections.
          if (!marked.citations.empty()) {
            auto linking = linkify(std::move(*reply), marked.citations);
            std::string linked = co_await std::move(linking);
            auto referencing =
                appendReferencesIfMissing(std::move(linked), marked.citations, kReferenceListMaxCount);
            reply = co_await std::move(referencing);
          }
          TagSections parsed = parseTagAggregateMarkdown(*reply);
          // A section found in the second reply replaces the one from the first, and one not found
          // there keeps it. If the first reply has status and open and the second only chronology,
          // the digest is complete.
          if (parsed.status) sections.status = trimWhitespaceAndNewlines(*parsed.status);
          if (parsed.chronology) sections.chronology = trimWhitespaceAndNewlines(*parsed.chronology);
          if (parsed.open) sections.open = trimWhitespaceAndNewlines(*parsed.open);
          if (complete(sections)) break;
        }
        postWorkSignal(quorvelSummaryWorkEnded, false);
        if (!complete(sections)) {
          // The requests for single sections get a context built from the items themselves, not
          // the marked micro summaries used above.
          auto plain = buildContext(items, kPlainContextLimit);
          std::string context = co_await std::move(plain);
          auto asking = perSectionTagReplies(std::move(context), lang, model);
          std::pair<TagSections, int> fallback = co_await std::move(asking);
          requests += 3;
          failures += fallback.second;
          // Only gaps are filled; a section the joint reply already gave stays, though all three
          // were asked for again.
          if (!sections.status) sections.status = std::move(fallback.first.status);
          if (!sections.chronology) sections.chronology = std::move(fallback.first.chronology);
          if (!sections.open) sections.open = std::move(fallback.first.open);
        }
      }
      // Looked at again because the model's replies may have taken long. A superseded call leaves
      // result empty and writes nothing.
      const bool cancelledAfter = co_await platform::isCancelled();
      if (cancelledAfter || manualEpoch_ != epoch) {
        // Superseded while the model worked: nothing is stored.
      } else if (requests > 0 && failures == requests) {
        // Stored, a failed round would be served as an empty digest until the items change.
        result = summaryOf(std::move(sections), true, AIActionResultOrigin::error);
      } else {
        // The store would make an inactive source for a namespace without one: nothing is written then.
        auto writing =
            write([sourceNamespace, tagId, langCode, inputsHash, sections](SourcesDatabase& database) {
              if (!database.sources().sourceId(sourceNamespace)) return;
              database.knowledge().upsertTagSummary(sourceNamespace, tagId, langCode, inputsHash,
                                                    sections.status, sections.chronology, sections.open);
            });
        co_await std::move(writing);
        result = summaryOf(std::move(sections), false, AIActionResultOrigin::generated);
      }
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  // Reached on success, on supersession and after a caught exception alike, since nothing in the
  // block above returns early.
  inflightKeys_.erase(key);
  if (escaped) std::rethrow_exception(escaped);
  co_return result;
}

}  // namespace quorvel
