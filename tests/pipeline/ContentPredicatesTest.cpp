// The pipeline's judgement of an item's text and file kind, the classification of items that will
// never yield usable text with its fixed texts, and the path an item is known by: pure functions,
// tested as tables of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/Item.h"
#include "database/processing/PipelineProcessingState.h"
#include "pipeline/NoContentFinalization.h"
#include "pipeline/PipelinePredicateSteps.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using Predicates = StrictPipelineOrchestrator::PredicateSteps;
using Disposition = NoContentDisposition;
using Family = NoContentDisposition::Family;
using State = PipelineProcessingState;

// The limit handed to the classifier for each case. Videos and images change their answer between
// 9 and 10 retries because of it, while pages change between 2 and 3 with the same limit passed
// in.
constexpr std::int64_t kRetryLimit = 10;

// Builds the smallest item the predicates need. It sets no processing state, since the classifier
// takes state, retries and chunks from a separate evidence value. The default display name "Shown
// name" has no extension and appears in no metadata, so a result equal to it proves that the
// fallback was taken.
Item itemWith(std::string content, std::optional<json> metadata, std::string displayName = "Shown name") {
  Item item;
  item.id = 1;
  item.sourceId = 1;
  item.displayName = std::move(displayName);
  item.content = std::move(content);
  item.metadata = std::move(metadata);
  return item;
}
// The default content holds letters, so an item counts as empty only where a case passes such
// content itself. In the double braces the inner pair starts with a string, which nlohmann reads
// as an object with one key and not as a nested array.
Item fileItem(const std::string& filepath, std::string content = "Some text") {
  return itemWith(std::move(content), json{{"filepath", filepath}});
}
// A video clip: its id, plus whatever else the case needs.
json video(json extra = json::object()) {
  json metadata = {{"youTubeVideoId", "dQw4w9WgXcQ"}};
  // The merge works on top-level keys: an extra key is added, and one with the same name replaces
  // the old value. A nested source_metadata therefore goes in whole.
  metadata.update(extra);
  return metadata;
}

// Only the presence of a letter, a mark or a digit decides, not the length. "!? -- ***" has nine
// characters and is contentless, while "42" is content.
TEST(ContentPredicatesTest, ContentlessMeansNoLetterMarkOrDigit) {
  struct Case {
    std::string text;
    bool contentless;
  };
  // The accented letter and the Chinese character each take several bytes in UTF-8, so a check
  // that looked at single bytes by ASCII rules would wrongly call them contentless. The dash with
  // the ellipsis is the opposite case: bytes outside ASCII that still carry no text.
  const Case cases[] = {
      {"", true},          {" \t\n", true},   {"\u2014\u2026", true},  // a dash and an ellipsis
      {"!? -- ***", true}, {"42", false},     {"\u00e9", false},
      {"\u0301", false},  // a lone combining mark
      {"  x  ", false},    {"\u4e2d", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Predicates::isGenuinelyContentlessValue(c.text), c.contentless) << "'" << c.text << "'";
  }
}

// One added space or a change of case is enough to make a text ordinary content, so whatever
// stores a placeholder must write it to the letter.
TEST(ContentPredicatesTest, PlaceholdersCompareExactly) {
  struct Case {
    std::string text;
    bool placeholder;
    bool htmlPlaceholder;
  };
  // In each row a page placeholder is also a placeholder, but not the other way round. The empty
  // text is neither, although it is contentless, so callers that mean "no usable text yet" have to
  // ask both questions.
  const Case cases[] = {
      {"[Image - OCR pending]", true, false},
      {"[HTML - Extraction pending]", true, true},
      {"[HTML - Press \u2b07 to extract]", true, true},
      {"[HTML - Readability pending]", true, true},
      {"[YouTube transcript unavailable]", true, false},
      // Any text that begins like the video placeholder.
      {"[YouTube x", true, false},
      {" [Image - OCR pending]", false, false},
      {"[Image - OCR pending] ", false, false},
      {"[html - extraction pending]", false, false},
      {"[HTML - something else]", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Predicates::isPlaceholderContentValue(c.text), c.placeholder) << "'" << c.text << "'";
    EXPECT_EQ(Predicates::isHTMLPlaceholder(c.text), c.htmlPlaceholder) << "'" << c.text << "'";
  }
}

// The comparison ignores case and looks at the last extension alone: "a.html.txt" is no page, and
// "x.partial.emlx" is mail because of its ending. An empty filepath, or one that is not a string,
// gives no kind instead of an error.
TEST(ContentPredicatesTest, FileKindsComeFromTheFilepathsExtension) {
  struct Case {
    std::optional<json> metadata;
    bool html;
    bool image;
    bool mail;
  };
  const Case cases[] = {
      {json{{"filepath", "a/B.HTM"}}, true, false, false},
      {json{{"filepath", "page.xhtml"}}, true, false, false},
      {json{{"filepath", "/saved/page.mhtml"}}, true, false, false},
      {json{{"filepath", "a.html.txt"}}, false, false, false},
      // The extension is the last component's: a dotted folder does not count.
      {json{{"filepath", "site.html/readme"}}, false, false, false},
      {json{{"filepath", "IMG.HEIC"}}, false, true, false},
      {json{{"filepath", "scan.tif"}}, false, true, false},
      {json{{"filepath", "photo.webp"}}, false, true, false},
      {json{{"filepath", "doc.pdf"}}, false, false, false},
      {json{{"filepath", "x.partial.emlx"}}, false, false, true},
      {json{{"filepath", "Mail/INBOX/12.EMLX"}}, false, false, true},
      {json{{"filepath", "message.eml"}}, false, false, false},
      {json{{"filepath", ""}}, false, false, false},
      {json{{"filepath", 7}}, false, false, false},
      {json{{"url", "https://example.org/a.html"}}, false, false, false},
      {std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    // The display name ends in .html on purpose. If the kind predicates fell back to it as path()
    // does, the rows with no usable filepath would turn into pages and fail.
    const Item item = itemWith("text", c.metadata, "shown.html");
    // An absent optional has no JSON to dump, so it gets a label of its own.
    const std::string label = c.metadata ? c.metadata->dump() : "no metadata";
    EXPECT_EQ(Predicates::isLikelyHTMLItem(item), c.html) << label;
    EXPECT_EQ(Predicates::isLikelyImageItem(item), c.image) << label;
    EXPECT_EQ(Predicates::isLikelyMailItem(item), c.mail) << label;
  }
}

// An empty filepath is still a string and is returned as it is. Only an absent key, a value of
// another type or absent metadata leads to the display name.
TEST(ContentPredicatesTest, ThePathIsTheFilepathStringElseTheDisplayName) {
  EXPECT_EQ(Predicates::path(itemWith("", json{{"filepath", "/Notes/plan.md"}})), "/Notes/plan.md");
  EXPECT_EQ(Predicates::path(itemWith("", json{{"filepath", ""}})), "");
  EXPECT_EQ(Predicates::path(itemWith("", json{{"filepath", 3}})), "Shown name");
  EXPECT_EQ(Predicates::path(itemWith("", json::object())), "Shown name");
  EXPECT_EQ(Predicates::path(itemWith("", std::nullopt)), "Shown name");
}

// The three predicates are independent answers and can hold together: a video with the
// "unavailable" marker is without transcript, awaiting one and unavailable all at once. Code that
// picks one outcome must therefore choose the order in which it asks.
TEST(ContentPredicatesTest, TheVideoPredicatesReadSegmentsMissingMarksAndTheContentSource) {
  struct Case {
    std::string label;
    std::string content;
    std::optional<json> metadata;
    bool withoutTranscript;
    bool awaiting;
    bool unavailable;
  };
  // One segment is enough to count as a transcript, at the top level or inside source_metadata. An
  // empty array counts as none, as the "empty segments" row shows.
  const json segments = json::array({json{{"text", "hello"}}});
  // The first flag ignores the item's text: a video whose content is "The transcript" but which
  // has no segments is still reported as without transcript. The awaiting flag does look at the
  // text, and is false for that same row. A missing mark or the source "none" ends the waiting,
  // and a description as the source clears all three flags, in either letter case.
  const Case cases[] = {
      {"no metadata", "", std::nullopt, false, false, false},
      {"no metadata, marker", "[YouTube transcript unavailable]", std::nullopt, false, false, true},
      {"not a video", "", json{{"filepath", "a.md"}}, false, false, false},
      {"video without text", "", video(), true, true, false},
      {"video with its transcript", "The transcript", video(), true, false, false},
      {"segments", "", video({{"transcriptSegments", segments}}), false, false, false},
      {"segments in source metadata", "", video({{"source_metadata", {{"transcriptSegments", segments}}}}),
       false, false, false},
      {"empty segments", "", video({{"transcriptSegments", json::array()}}), true, true, false},
      {"marker", "[YouTube transcript unavailable]", video(), true, true, true},
      {"marker with segments", "[YouTube transcript unavailable]", video({{"transcriptSegments", segments}}),
       false, false, true},
      {"missing", "", video({{"transcriptMissing", true}}), true, false, true},
      {"missing in source metadata", "", video({{"source_metadata", {{"transcriptMissing", true}}}}), true,
       false, true},
      {"not missing in source metadata", "", video({{"source_metadata", {{"transcriptMissing", false}}}}),
       true, true, false},
      {"description", "", video({{"youtubeContentSource", "description"}}), false, false, false},
      {"description with text", "About the video", video({{"youtubeContentSource", "Description"}}), false,
       false, false},
      {"source none", "", video({{"youtubeContentSource", "none"}}), true, false, true},
      {"source transcript", "", video({{"youtubeContentSource", "transcript"}}), true, true, false},
      // Unavailability does not ask whether the item is a video.
      {"source none on no video", "", json{{"youtubeContentSource", "none"}}, false, false, true},
      {"missing on no video", "", json{{"transcriptMissing", true}}, false, false, true},
  };
  for (const Case& c : cases) {
    const Item item = itemWith(c.content, c.metadata);
    // The label goes into each message because several rows differ in nothing but a nested
    // metadata key, which the flags alone would not tell.
    EXPECT_EQ(Predicates::isYouTubeItemWithoutTranscript(item), c.withoutTranscript) << c.label;
    EXPECT_EQ(Predicates::isYouTubeAwaitingTranscript(item), c.awaiting) << c.label;
    EXPECT_EQ(Predicates::isYouTubeTranscriptUnavailable(item), c.unavailable) << c.label;
  }
}

// State and chunks stand last with defaults, so a row can leave them out and means a pending item
// without chunks. A new field placed before them would shift the values of the existing rows.
struct ClassifierCase {
  std::string label;
  Item item;
  std::int64_t retries = 0;
  // Empty means that the classifier must leave the item alone.
  std::optional<Disposition> expected;
  State state = State::pending;
  bool hasChunks = false;
};

// Makes a failed comparison readable. The reason serves as the name because it differs between all
// eight dispositions, including the two variants of one family, whose titles are equal.
std::string describe(const std::optional<Disposition>& disposition) {
  if (!disposition) return "none";
  return std::string(disposition->reason());
}

// The answer must be empty whenever text may still come, because a disposition ends the item's way
// through the stages. Each family with a limit is therefore tried on both sides of it, for example
// an image at 9 (left alone) and at 10 (finished).
TEST(ContentPredicatesTest, TheClassifierFinishesOnlyItemsThatWillNeverYieldText) {
  const json segments = json::array({json{{"text", "hello"}}});
  // The flag in a disposition tells whether the attempts were used up. A video known to have no
  // transcript gets false even at 10 retries, since the mark decided and not the count, while a
  // plain empty video gets true at 10. Images and pages with empty content are finished at once
  // with false, and with true from their limit on; their placeholders instead wait for the limit.
  // A placeholder of another kind, such as the OCR one on a page, never finishes the item.
  const std::vector<ClassifierCase> cases = {
      // Chunks, or a state past the embeddings, always leave the item to the normal stages.
      {"chunks", fileItem("notes.md", ""), 0, std::nullopt, State::pending, true},
      {"summary in progress", fileItem("notes.md", ""), 0, std::nullopt, State::summaryInProgress},
      {"complete", fileItem("IMG.png", "[Image - OCR pending]"), 10, std::nullopt, State::complete},
      {"embeddings complete", fileItem("notes.md", ""), 0, Disposition::genericWithoutText(),
       State::embeddingsComplete},
      {"embedding in progress", fileItem("notes.md", ""), 0, Disposition::genericWithoutText(),
       State::embeddingInProgress},

      {"video marker at 0", itemWith("[YouTube transcript unavailable]", video()), 0,
       Disposition::transcriptUnavailable(false)},
      {"video marker at 10", itemWith("[YouTube transcript unavailable]", video()), 10,
       Disposition::transcriptUnavailable(false)},
      {"video marker with segments",
       itemWith("[YouTube transcript unavailable]", video({{"transcriptSegments", segments}})), 10,
       std::nullopt},
      {"empty video at 9", itemWith("", video({{"youtubeContentSource", "transcript"}})), 9, std::nullopt},
      {"empty video at 10", itemWith("", video({{"youtubeContentSource", "transcript"}})), 10,
       Disposition::transcriptUnavailable(true)},
      {"empty video, missing", itemWith(" ", video({{"source_metadata", {{"transcriptMissing", true}}}})), 0,
       Disposition::transcriptUnavailable(false)},
      {"empty video, source none", itemWith("", video({{"youtubeContentSource", "none"}})), 0,
       Disposition::transcriptUnavailable(false)},
      {"video placeholder at 9", itemWith("[YouTube transcript pending]", video()), 9, std::nullopt},
      {"video placeholder at 10", itemWith("[YouTube transcript pending]", video()), 10,
       Disposition::transcriptUnavailable(true)},
      {"video placeholder, description",
       itemWith("[YouTube pending]", video({{"youtubeContentSource", "description"}})), 10, std::nullopt},
      {"video description", itemWith("", video({{"youtubeContentSource", "description"}})), 10, std::nullopt},
      {"video with text", itemWith("Transcript text", video({{"transcriptMissing", true}})), 10,
       std::nullopt},
      // A video is never judged by its file kind.
      {"video saved as an image", itemWith("", video({{"filepath", "thumb.png"}})), 0, std::nullopt},

      {"OCR pending at 9", fileItem("scan.png", "[Image - OCR pending]"), 9, std::nullopt},
      {"OCR pending at 10", fileItem("scan.png", "[Image - OCR pending]"), 10,
       Disposition::imageWithoutText(true)},
      {"empty image at 0", fileItem("scan.png", ""), 0, Disposition::imageWithoutText(false)},
      {"empty image at 10", fileItem("scan.png", "..."), 10, Disposition::imageWithoutText(true)},
      {"image with text", fileItem("scan.png", "Receipt 42"), 10, std::nullopt},
      {"image with a page placeholder", fileItem("scan.png", "[HTML - Extraction pending]"), 10,
       std::nullopt},

      // Page extraction gives up after three attempts, whatever the limit passed in.
      {"readability pending at 2", fileItem("a.html", "[HTML - Readability pending]"), 2, std::nullopt},
      {"readability pending at 3", fileItem("a.html", "[HTML - Readability pending]"), 3,
       Disposition::htmlWithoutText(true)},
      {"press to extract at 3", fileItem("a.htm", "[HTML - Press \u2b07 to extract]"), 3,
       Disposition::htmlWithoutText(true)},
      {"empty page at 2", fileItem("a.html", ""), 2, Disposition::htmlWithoutText(false)},
      {"empty page at 3", fileItem("a.html", ""), 3, Disposition::htmlWithoutText(true)},
      {"page with the OCR placeholder", fileItem("a.html", "[Image - OCR pending]"), 10, std::nullopt},

      {"empty mail", fileItem("x.partial.emlx", ""), 0, Disposition::mailWithoutText()},
      {"mail with text", fileItem("x.emlx", "Hello"), 10, std::nullopt},
      {"empty file", fileItem("notes.md", ""), 0, Disposition::genericWithoutText()},
      {"symbols only", fileItem("notes.md", "\u2014 \u2026"), 0, Disposition::genericWithoutText()},
      {"page placeholder on another file", fileItem("notes.md", "[HTML - Extraction pending]"), 10,
       std::nullopt},
      {"video placeholder on another file", fileItem("notes.md", "[YouTube pending"), 10, std::nullopt},
      {"file with text", fileItem("notes.md", "42"), 10, std::nullopt},
      {"empty item without metadata", itemWith("", std::nullopt), 0, Disposition::genericWithoutText()},
  };
  for (const ClassifierCase& c : cases) {
    // State, retries and chunks come from the row and not from the item, which is how one item can
    // be judged under different evidence.
    const NoContentEvidenceSnapshot evidence{c.item, c.state, c.retries, c.hasChunks};
    const std::optional<Disposition> got =
        Predicates::noContentDispositionForBookkeeping(evidence, kRetryLimit);
    // Two empty optionals compare equal, so this single check covers both the finished rows and
    // those that must be left alone.
    EXPECT_EQ(got, c.expected) << c.label << ": got " << describe(got) << ", expected "
                               << describe(c.expected);
  }
}

// These texts are compared letter by letter, so a change of wording in a disposition has to be
// made here too.
TEST(ContentPredicatesTest, EachDispositionHasItsFamilyAndFixedTexts) {
  struct Case {
    Disposition disposition;
    Family family;
    std::string summary;
    std::string reason;
    std::string title;
    std::string inputsHash;
    std::string tag;
    bool recordAsOCR;
  };
  // Exhausted attempts change the reason in all three families that have the flag, but the summary
  // only for images. Title, hash and tag stay the same within a family, so they cannot be used to
  // tell whether retries took place. Images are the only family recorded as OCR.
  const Case cases[] = {
      {Disposition::transcriptUnavailable(false), Family::transcript,
       "No transcript available for this video", "Transcript unavailable", "Transcript unavailable",
       "no-content-transcript", "no-transcript", false},
      {Disposition::transcriptUnavailable(true), Family::transcript, "No transcript available for this video",
       "Transcript unavailable after retries", "Transcript unavailable", "no-content-transcript",
       "no-transcript", false},
      {Disposition::imageWithoutText(false), Family::image, "No text content detected",
       "OCR returned no text", "Image without text", "no-content-image", "no-text-content", true},
      {Disposition::imageWithoutText(true), Family::image, "No text content detected after OCR retries",
       "OCR exhausted retries without text", "Image without text", "no-content-image", "no-text-content",
       true},
      {Disposition::htmlWithoutText(false), Family::html, "No readable content detected",
       "HTML extraction returned no text", "HTML without text", "no-content-html", "no-text-content", false},
      {Disposition::htmlWithoutText(true), Family::html, "No readable content detected",
       "HTML extraction exhausted retries without text", "HTML without text", "no-content-html",
       "no-text-content", false},
      {Disposition::mailWithoutText(), Family::mail, "No text content detected",
       "Mail body empty (no chunks)", "Email without text", "no-content-mail", "no-text-content", false},
      {Disposition::genericWithoutText(), Family::generic, "No readable content detected",
       "No text content (no chunks)", "No text content", "no-content-generic", "no-text-content", false},
  };
  for (const Case& c : cases) {
    // The reason is unique to each row, so a failure below names the exact variant.
    SCOPED_TRACE(c.reason);
    const Disposition& d = c.disposition;
    EXPECT_EQ(d.family(), c.family);
    EXPECT_EQ(d.summary(), c.summary);
    EXPECT_EQ(d.reason(), c.reason);
    EXPECT_EQ(d.title(), c.title);
    EXPECT_EQ(d.inputsHash(), c.inputsHash);
    // Compares the whole list, so a second tag would fail as well as a wrong one.
    EXPECT_EQ(d.tags(), std::vector<std::string>{c.tag});
    EXPECT_EQ(d.recordAsOCR(), c.recordAsOCR);
    // The stage is the same for all eight dispositions and therefore needs no column.
    EXPECT_EQ(d.failureStage(), PipelineStage::embeddings);
  }
  // The payload tells dispositions of one family apart.
  EXPECT_NE(Disposition::imageWithoutText(true), Disposition::imageWithoutText(false));
}

// The reduction to one outcome follows an order: a finalised result first, then a counted failure,
// then nothing done. The same batch is filled step by step to show each rank.
TEST(ContentPredicatesTest, AOneRequestBatchIsSeenAsOneOutcome) {
  // An untouched batch has no result and a failure count of zero, and is reported as stale or
  // without effect, not as a failure.
  NoContentFinalizationBatchOutcome batch;
  EXPECT_EQ(NoContentFinalizationOutcome::of(batch).kind, NoContentFinalizationOutcome::Kind::staleOrNoop);
  EXPECT_FALSE(batch.hasPersistenceFailure());

  batch.persistenceFailureCount = 1;
  EXPECT_TRUE(batch.hasPersistenceFailure());
  EXPECT_EQ(NoContentFinalizationOutcome::of(batch).kind,
            NoContentFinalizationOutcome::Kind::persistenceFailed);

  // A finalised result wins over a counted failure.
  batch.finalized.push_back({fileItem("scan.png", ""), Disposition::imageWithoutText(false), {}});
  // The failure count is still 1 here, so the outcome shows which of the two wins.
  const NoContentFinalizationOutcome applied = NoContentFinalizationOutcome::of(batch);
  EXPECT_EQ(applied.kind, NoContentFinalizationOutcome::Kind::applied);
  // Ends the test if there is no result, since the next line reads through it.
  ASSERT_TRUE(applied.result);
  EXPECT_EQ(applied.result->disposition, Disposition::imageWithoutText(false));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
