// The adapter's transcript commands: copying one message or the whole conversation, and exporting
// it as a Markdown file with an optional appendix of the cited sources.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"
#include "core/shell/Pasteboard.h"
#include "core/text/LocalizedCaseInsensitiveOrder.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "core/text/YAMLFrontmatter.h"
#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemReadRecords.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "platform/AtomicFile.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "ui/chat/ChatViewAdapter.h"

namespace quorvel {

namespace {

// Stands in for the title when sanitizedExportFilenameBase returns nothing. It skips that clean-up
// and the length checks, so it has to be a valid, short file name base as written.
constexpr std::string_view kTranscriptFallbackFilenameBase = "tessaro-chat";
constexpr std::string_view kTranscriptInvalidSummaryPlaceholder = "Unable to create summary.";
// Counted with characterCount, not in bytes. Text in multi-byte characters can pass this limit and
// still be too long for the file system, which is why a byte limit is checked separately
// afterwards.
constexpr std::int64_t kTranscriptFilenameMaxCharacters = 120;
// A Linux file name holds 255 bytes; the base shares them with " ", the day key and ".md".
constexpr std::int64_t kTranscriptFilenameMaxBytes = 255;
// One byte for the space, ten for the day key and three for ".md", 14 in all, which leaves 255 -
// 14 = 241 bytes for the base. The sum must match what suggestedExportFilename appends, so change
// the two together.
constexpr std::int64_t kTranscriptFilenameSuffixBytes = 1 + 10 + 3;
// As the Markdown export writes its files.
constexpr unsigned kTranscriptFileMode = 0644;

// Returns a view into the argument without copying, so the text behind it must outlive the result.
// Full stops and spaces inside stay: ". a.b ." has its first kept character at 2 and its last at
// 4, which gives "a.b".
std::string_view transcriptTrimSpacesAndDots(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" .");
  // Text of nothing but spaces and full stops ends here; substr would throw if it were given npos
  // as its start.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" .");
  return text.substr(first, last - first + 1);
}

// Folds absent, empty and blank text into one case, so callers need only test whether a value is
// present.
std::optional<std::string> transcriptNonEmptyTrimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<CitationCopyFormatter::TranscriptMessage> transcriptCopyMessages(
    const std::vector<ChatViewAdapter::TranscriptExportMessage>& messages) {
  std::vector<CitationCopyFormatter::TranscriptMessage> mapped;
  mapped.reserve(messages.size());
  // The three values are matched by position, so their order must follow the fields of
  // TranscriptMessage.
  for (const auto& message : messages) mapped.push_back({message.isUser, message.content, message.citations});
  return mapped;
}

// Arguments by value: the task outlives the call that starts it.
asio::awaitable<void> transcriptPresentAlert(AlertPresenter* alerts, Alert alert) {
  // The choice is dropped because the alert passed here has only an "OK" button. The presenter is
  // held by plain pointer and must outlive the task.
  auto presenting = presentAwaitingChoice(*alerts, std::move(alert));
  co_await std::move(presenting);
}

}  // namespace

// ---- Copying ---------------------------------------------------------------------------------------

std::vector<ChatViewAdapter::TranscriptExportMessage> ChatViewAdapter::transcriptExportMessages() const {
  std::vector<TranscriptExportMessage> mapped;
  // Reads the published messages, not the model's. Messages held back while the history sheet is
  // shown are therefore not part of a copy or an export made at that moment.
  const std::vector<ChatMessage>& messages = published_.messages.get();
  mapped.reserve(messages.size());
  for (const ChatMessage& message : messages)
    mapped.push_back({message.role == ChatRole::user, message.content, message.citations});
  return mapped;
}

// Looks at answers only: a prompt whose text happens to contain a marker does not count. An empty
// conversation gives false.
bool ChatViewAdapter::canCopyTranscriptWithCitations() const {
  const std::vector<ChatMessage>& messages = published_.messages.get();
  return std::any_of(messages.begin(), messages.end(), [](const ChatMessage& message) {
    return message.role == ChatRole::assistant &&
           CitationCopyFormatter::hasRemovableCitations(message.content);
  });
}

void ChatViewAdapter::copyToPasteboard(const std::string& text) { pasteboard_.clearAndSetString(text); }

void ChatViewAdapter::copyMessage(const ChatMessage& message, bool includeCitations) {
  assertOnMainQueue("copyMessage");
  // A prompt is copied unchanged whatever includeCitations says, so something like "[1]" typed by
  // the user is neither linked nor stripped.
  if (message.role != ChatRole::assistant) {
    copyToPasteboard(message.content);
  } else if (includeCitations) {
    copyToPasteboard(CitationCopyFormatter::linkifyCitations(message.content, message.citations));
  } else {
    copyToPasteboard(CitationCopyFormatter::stripCitations(message.content));
  }
}

void ChatViewAdapter::copyTranscript(bool includeCitations) {
  assertOnMainQueue("copyTranscript");
  const std::vector<TranscriptExportMessage> messages = transcriptExportMessages();
  // Must come before the copy, since copyToPasteboard clears the pasteboard before it sets the new
  // text.
  if (messages.empty()) return;
  copyToPasteboard(CitationCopyFormatter::buildTranscriptMarkdown(transcriptCopyMessages(messages),
                                                                  includeCitations,
                                                                  /*linkifyCitationLinks=*/true));
}

// ---- Exporting -------------------------------------------------------------------------------------

void ChatViewAdapter::presentExportInfoAlert(const std::string& message) {
  // Without a presenter an empty export request ends silently.
  if (alerts_ == nullptr) return;
  Alert alert{Alert::Style::informational, "Nothing to export", message, {"OK"}};
  // The closure holds the presenter and the alert themselves and not the adapter, so the alert can
  // still appear after the adapter is gone.
  startTask([alerts = alerts_, alert = std::move(alert)] { return transcriptPresentAlert(alerts, alert); });
}

void ChatViewAdapter::exportTranscript(TranscriptExportMode mode) {
  assertOnMainQueue("exportTranscript");
  // From here on the export works on its own copy of the messages. The path is this snapshot, then
  // runExportTranscript for title, dialog and error alert, then exportTranscriptToFile for
  // sources, text and write.
  std::vector<TranscriptExportMessage> messages = transcriptExportMessages();
  if (messages.empty()) {
    presentExportInfoAlert("There are no chat messages to export.");
    return;
  }
  // Fixed here: what the conversation does meanwhile does not reach this export.
  const Date now = clock_.wallNow();
  // Formatted now, so a change of locale, time zone or date setting while the save dialog is open
  // does not alter the date line.
  std::string dateString = formattedExportDateString(now, defaults_, currentLocaleId(), currentTimeZoneId());
  // Captures the weak handle rather than this, because the adapter may be destroyed before the
  // task runs. The coroutine takes its parameters by value, so its frame owns the messages and
  // strings and does not depend on the closure staying alive.
  startTask([liveness = Liveness(liveness_), mode, messages = std::move(messages),
             dateString = std::move(dateString),
             now] { return runExportTranscript(liveness, mode, messages, dateString, now); });
}

asio::awaitable<void> ChatViewAdapter::runExportTranscript(Liveness liveness, TranscriptExportMode mode,
                                                           std::vector<TranscriptExportMessage> messages,
                                                           std::string dateString, Date date) {
  // The adapter may be destroyed during any suspension, so self is fetched again through the
  // handle after a co_await and before its next use. A pointer kept across one could dangle.
  ChatViewAdapter* self = alive(liveness);
  if (self == nullptr || self->folderPicker_ == nullptr) co_return;
  // Shared ownership keeps the model alive while its title is being fetched, even if the adapter
  // goes away in the meantime.
  std::shared_ptr<ChatModel> model = self->model_;
  auto titling = model->currentSessionTitleForExport();
  const std::optional<std::string> title = co_await std::move(titling);

  self = alive(liveness);
  if (self == nullptr) co_return;
  SaveFilePickerRequest request;
  request.title = mode == TranscriptExportMode::chatWithSources ? "Export Chat with Sources" : "Export Chat";
  request.message = "Choose where to save the chat transcript.";
  // Uses the same instant as the date line in the document, not the time at which the dialog
  // opens.
  request.nameFieldValue = suggestedExportFilename(title, date, DateStringCache::shared());
  request.allowedExtension = "md";
  request.prompt = "Export";
  request.canCreateDirectories = true;
  FolderPicker* picker = self->folderPicker_;
  auto choosing = picker->chooseSaveFile(std::move(request));
  const std::optional<std::filesystem::path> file = co_await std::move(choosing);
  self = alive(liveness);
  // No chosen file ends the export without an alert, and nothing has been read from the database
  // or written by then.
  if (self == nullptr || !file) co_return;

  // Taken out while the adapter is known to exist, because the work below does not touch self.
  // Once started, the write can finish without the adapter, but the database must outlive it.
  SourcesDatabase& database = self->database_;
  const asio::any_io_executor fileWork = self->fileWorkExecutor_;
  // C++ forbids co_await inside a catch handler, so the exception is stored there and the alert is
  // presented after the block.
  std::exception_ptr failure;
  try {
    auto writing = exportTranscriptToFile(std::move(messages), mode, std::move(dateString), *file, database);
    // The whole of exportTranscriptToFile runs on the file executor: the database read and the
    // text building as well as the write.
    auto offMain = platform::awaitOn(fileWork, std::move(writing));
    co_await std::move(offMain);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  self = alive(liveness);
  if (self == nullptr || self->alerts_ == nullptr) co_return;
  Alert alert{Alert::Style::warning, "Export failed", describeFailureCause(failure), {"OK"}};
  auto presenting = presentAwaitingChoice(*self->alerts_, std::move(alert));
  co_await std::move(presenting);
}

asio::awaitable<void> ChatViewAdapter::exportTranscriptToFile(std::vector<TranscriptExportMessage> messages,
                                                              TranscriptExportMode mode,
                                                              std::string dateString,
                                                              std::filesystem::path file,
                                                              SourcesDatabase& database) {
  // Stays empty for a chat-only export, which never reads the database.
  std::vector<TranscriptExportSourceSection> sections;
  if (mode == TranscriptExportMode::chatWithSources) {
    // The messages are copied here and not moved, since the text below is built from them too.
    auto resolving = resolveSourceSections(messages, database);
    sections = co_await std::move(resolving);
  }
  // The text is complete before the file is touched, so an error while reading the sources leaves
  // an existing file at that path as it was.
  const std::string text = buildExportMarkdown(messages, mode, dateString, std::move(sections));
  platform::writeFileAtomically(file, text, kTranscriptFileMode);
}

// ---- Type-level text work ------------------------------------------------------------------------

std::string ChatViewAdapter::formattedExportDateString(Date date, const platform::UserDefaults& defaults,
                                                       std::string_view localeId,
                                                       std::string_view timeZoneId) {
  return quorvel::string(DateTimeFormatSettings::currentDateFormat(defaults), date, localeId, timeZoneId);
}

std::optional<std::string> ChatViewAdapter::sanitizedExportFilenameBase(
    const std::optional<std::string>& title) {
  // An absent title is treated like a blank one; in both cases the caller falls back to its
  // default name.
  const std::string trimmed = trimWhitespaceAndNewlines(title.value_or(""));
  if (trimmed.empty()) return std::nullopt;
  // Separators, characters other systems reserve, line breaks and control and format characters.
  static const Regex unsafe(R"([/\\?%*|"<>:\p{Cc}\p{Cf}\p{Zl}\p{Zp}])");
  static const Regex whitespaceRun(R"(\s+)");
  // Unsafe characters become spaces first and runs are collapsed second; the other order would
  // leave double spaces. "Plan: Q1/Q2" turns into "Plan  Q1 Q2" and then "Plan Q1 Q2".
  const std::string spaced = whitespaceRun.replaceAll(unsafe.replaceAll(trimmed, " "), " ");
  std::string base(transcriptTrimSpacesAndDots(spaced));
  if (base.empty()) return std::nullopt;
  // The cut can fall right after a space or full stop, so the ends are trimmed again.
  if (characterCount(base) > kTranscriptFilenameMaxCharacters)
    base = std::string(transcriptTrimSpacesAndDots(characterPrefix(base, kTranscriptFilenameMaxCharacters)));
  // Works out at 241 bytes. A base of 120 three-byte characters passes the character limit but
  // takes 360 bytes, so it is cut again, to 80 such characters or 240 bytes.
  const std::int64_t byteBudget = kTranscriptFilenameMaxBytes - kTranscriptFilenameSuffixBytes;
  if (static_cast<std::int64_t>(base.size()) > byteBudget)
    base = std::string(transcriptTrimSpacesAndDots(characterPrefixWithinBytes(base, byteBudget)));
  if (base.empty()) return std::nullopt;
  return base;
}

std::string ChatViewAdapter::suggestedExportFilename(const std::optional<std::string>& title, Date date,
                                                     const DateStringCache& dates) {
  std::string name =
      sanitizedExportFilenameBase(title).value_or(std::string(kTranscriptFallbackFilenameBase));
  name += " ";
  name += dates.dayKey(date);
  name += ".md";
  return name;
}

std::vector<ChatViewAdapter::CitationReference> ChatViewAdapter::resolvedCitationReferences(
    const std::vector<TranscriptExportMessage>& messages) {
  // Keyed by citation number, which gives the ascending order of the result. One item cited under
  // two numbers keeps both entries.
  std::map<std::int64_t, std::int64_t> itemByNumber;
  for (const TranscriptExportMessage& message : messages) {
    if (message.isUser) continue;
    const std::set<std::int64_t> cited = CitationCopyFormatter::citedCitationNumbers(message.content);
    if (cited.empty()) continue;
    for (const ChatCitation& citation : message.citations) {
      // Takes only citations whose number the answer's own text mentions and that have a usable
      // item id. A skipped citation does not claim its number, so a later answer can still supply
      // it.
      if (citation.itemId <= 0 || !cited.contains(citation.index)) continue;
      // try_emplace leaves an existing entry alone, so the earliest answer wins. If one answer
      // ties 2 to item 7 and a later one ties 2 to item 9, the result holds 2 with item 7.
      itemByNumber.try_emplace(citation.index, citation.itemId);
    }
  }
  std::vector<CitationReference> references;
  references.reserve(itemByNumber.size());
  for (const auto& [number, itemId] : itemByNumber) references.push_back({number, itemId});
  return references;
}

std::string ChatViewAdapter::sourceTitle(const MarkdownExportRow& row) {
  // The order is the precedence. A blank candidate is passed over: an AI title of two spaces with
  // the title "Budget" gives "Budget".
  for (const std::string* candidate : {&row.aiTitle, &row.title, &row.displayName}) {
    std::string trimmed = trimWhitespaceAndNewlines(*candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return "Untitled Note";
}

asio::awaitable<std::vector<ChatViewAdapter::TranscriptExportSourceSection>>
ChatViewAdapter::resolveSourceSections(std::vector<TranscriptExportMessage> messages,
                                       SourcesDatabase& database) {
  const std::vector<CitationReference> references = resolvedCitationReferences(messages);
  // Without cited items no database read is started.
  if (references.empty()) co_return std::vector<TranscriptExportSourceSection>{};
  // Rows and summaries are fetched inside a single read, and the closure works on its own copy of
  // the references. The sections it returns own their strings, so nothing points into the database
  // afterwards.
  auto reading = database.performRead([references](SourcesDatabase& db) {
    std::vector<std::int64_t> itemIds;
    itemIds.reserve(references.size());
    for (const CitationReference& reference : references) itemIds.push_back(reference.itemId);
    std::map<std::int64_t, MarkdownExportRow> rows;
    for (MarkdownExportRow& row : db.items().loadMarkdownExportRows(itemIds))
      rows.insert_or_assign(row.itemId, std::move(row));
    std::vector<TranscriptExportSourceSection> sections;
    // Walks the references and not the rows, which keeps the sections in citation order and gives
    // an item cited under two numbers a section for each. For that reason the row must not be
    // moved from here.
    for (const CitationReference& reference : references) {
      const auto found = rows.find(reference.itemId);
      if (found == rows.end()) continue;
      std::optional<std::string> summary;
      if (const auto stored =
              db.knowledge().getAnyValidItemSummary(reference.itemId, kTranscriptInvalidSummaryPlaceholder))
        summary = transcriptNonEmptyTrimmed(stored->summary);
      // The front matter is removed before the blank check, so a note that consists of front
      // matter alone counts as having no content.
      std::optional<std::string> content =
          transcriptNonEmptyTrimmed(stripYAMLFrontmatterForDisplay(found->second.content));
      if (!summary && !content) continue;
      sections.push_back(
          {reference.citationNumber, sourceTitle(found->second), std::move(summary), std::move(content)});
    }
    return sections;
  });
  co_return co_await std::move(reading);
}

std::string ChatViewAdapter::buildExportMarkdown(const std::vector<TranscriptExportMessage>& messages,
                                                 TranscriptExportMode mode, const std::string& dateString,
                                                 std::vector<TranscriptExportSourceSection> sourceSections) {
  // One flag decides both whether the transcript keeps its citations and whether the appendix is
  // added.
  const bool withSources = mode == TranscriptExportMode::chatWithSources;
  std::string text = "# tessaro Chat\n";
  text += dateString;
  text += "\n\n";
  // Passes false for the links where copyTranscript passes true.
  text += CitationCopyFormatter::buildTranscriptMarkdown(transcriptCopyMessages(messages), withSources,
                                                         /*linkifyCitationLinks=*/false);
  if (!withSources) return text;

  std::vector<TranscriptExportSourceSection> sections;
  // Callers may pass sections that were not trimmed, so they are normalised here again; for those
  // from resolveSourceSections this changes nothing.
  for (TranscriptExportSourceSection& section : sourceSections) {
    section.summary = transcriptNonEmptyTrimmed(section.summary);
    section.content = transcriptNonEmptyTrimmed(section.content);
    if (section.summary || section.content) sections.push_back(std::move(section));
  }
  // Avoids a "Sources" heading with nothing beneath it.
  if (sections.empty()) return text;
  const LocalizedCaseInsensitiveOrder byTitle;
  // Sorts by number, then by title without regard to case. Sections equal in both keep the order
  // in which they came. Numbers from resolveSourceSections are unique, so the title matters only
  // for sections from elsewhere.
  std::stable_sort(
      sections.begin(), sections.end(),
      [&byTitle](const TranscriptExportSourceSection& a, const TranscriptExportSourceSection& b) {
        if (a.citationNumber != b.citationNumber) return a.citationNumber < b.citationNumber;
        return byTitle(a.title, b.title);
      });
  // Every piece from here on brings its blank line in front of it, not behind, which is how the
  // document ends without a final line feed.
  text += "\n\n---\n\n# Sources";
  for (const TranscriptExportSourceSection& section : sections) {
    text += "\n\n## Source #" + std::to_string(section.citationNumber) + " - " + section.title;
    if (section.summary) text += "\n\n## Summary\n\n" + *section.summary;
    if (section.content) text += "\n\n## Content\n\n" + *section.content;
  }
  return text;
}

}  // namespace quorvel
