/*
 * Maps each kind of item without text to its fixed stored texts and to its family, and reduces a
 * batch outcome to that of a single item. The text accessors all go through one lookup, which
 * picks a constant set by kind and, for transcripts, images and pages, by whether the retries ran
 * out. Nothing here keeps state.
 */
#include "pipeline/NoContentFinalization.h"

#include <utility>

namespace quorvel {

namespace {

using Kind = NoContentDisposition::Kind;

// What is stored for one kind of item without text.
struct NoContentTexts {
  std::string_view summary;
  std::string_view reason;
  std::string_view title;
  // A fixed label for each family, not a hash computed from the item, so it is the same for every
  // item of that family.
  std::string_view inputsHash;
  std::string_view tag;
};

constexpr NoContentTexts kTranscriptTexts{"No transcript available for this video", "Transcript unavailable",
                                          "Transcript unavailable", "no-content-transcript", "no-transcript"};
// Differs from the set above only in the reason; title, hash and tag match, so stored rows do not
// split by retry state. Of the exhausted sets, only the image one also changes the summary.
constexpr NoContentTexts kTranscriptExhaustedTexts{
    "No transcript available for this video", "Transcript unavailable after retries",
    "Transcript unavailable", "no-content-transcript", "no-transcript"};
constexpr NoContentTexts kImageTexts{"No text content detected", "OCR returned no text", "Image without text",
                                     "no-content-image", "no-text-content"};
constexpr NoContentTexts kImageExhaustedTexts{"No text content detected after OCR retries",
                                              "OCR exhausted retries without text", "Image without text",
                                              "no-content-image", "no-text-content"};
constexpr NoContentTexts kHTMLTexts{"No readable content detected", "HTML extraction returned no text",
                                    "HTML without text", "no-content-html", "no-text-content"};
constexpr NoContentTexts kHTMLExhaustedTexts{"No readable content detected",
                                             "HTML extraction exhausted retries without text",
                                             "HTML without text", "no-content-html", "no-text-content"};
constexpr NoContentTexts kMailTexts{"No text content detected", "Mail body empty (no chunks)",
                                    "Email without text", "no-content-mail", "no-text-content"};
constexpr NoContentTexts kGenericTexts{"No readable content detected", "No text content (no chunks)",
                                       "No text content", "no-content-generic", "no-text-content"};

// The reference is to a constant with static lifetime, so the views the accessors return stay
// valid after the disposition itself is gone.
const NoContentTexts& textsOf(const NoContentDisposition& disposition) {
  const bool exhausted = disposition.retriesExhausted;
  switch (disposition.kind) {
    case Kind::transcriptUnavailable:
      return exhausted ? kTranscriptExhaustedTexts : kTranscriptTexts;
    case Kind::imageWithoutText:
      return exhausted ? kImageExhaustedTexts : kImageTexts;
    case Kind::htmlWithoutText:
      return exhausted ? kHTMLExhaustedTexts : kHTMLTexts;
    // Mail and generic items have one set each, so retriesExhausted has no effect on them.
    case Kind::mailWithoutText:
      return kMailTexts;
    case Kind::genericWithoutText:
      return kGenericTexts;
  }
  return kGenericTexts;
}

}  // namespace

NoContentDisposition::Family NoContentDisposition::family() const {
  switch (kind) {
    case Kind::transcriptUnavailable:
      return Family::transcript;
    case Kind::imageWithoutText:
      return Family::image;
    case Kind::htmlWithoutText:
      return Family::html;
    case Kind::mailWithoutText:
      return Family::mail;
    case Kind::genericWithoutText:
      return Family::generic;
  }
  return Family::generic;
}

std::string_view NoContentDisposition::summary() const { return textsOf(*this).summary; }
std::string_view NoContentDisposition::reason() const { return textsOf(*this).reason; }
std::string_view NoContentDisposition::title() const { return textsOf(*this).title; }
std::string_view NoContentDisposition::inputsHash() const { return textsOf(*this).inputsHash; }
std::vector<std::string> NoContentDisposition::tags() const { return {std::string(textsOf(*this).tag)}; }

NoContentFinalizationOutcome NoContentFinalizationOutcome::of(NoContentFinalizationBatchOutcome batch) {
  // The order sets the precedence: a finalised result wins even when failures were counted too,
  // and a failure wins over stale. One result with one failure gives applied; no result with one
  // failure gives persistenceFailed. Only the first result is used, so the batch should come from
  // a single request.
  if (!batch.finalized.empty()) return applied(std::move(batch.finalized.front()));
  if (batch.hasPersistenceFailure()) return persistenceFailed();
  return staleOrNoop();
}

}  // namespace quorvel
