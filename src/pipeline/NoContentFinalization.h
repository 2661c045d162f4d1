// Items that will never yield text a model could use (a video without a transcript, an image or a
// page without text, an empty mail or file) are finished without any model call: what kind of
// item it is, the fixed texts stored for each kind, and the records of one finalisation request,
// its result and the outcomes of a batch. Plain values, usable on any thread. Internal to
// src/pipeline/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/Item.h"
#include "database/processing/NoContentDatabaseEvidence.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/sources/SourceLifecycle.h"

namespace quorvel {

// What the classifier reads: the item as stored, its state, its embedding retry count and whether
// it has chunks. The store's strict evidence read gives exactly this.
using NoContentEvidenceSnapshot = NoContentDatabaseEvidence;

struct NoContentDisposition {
  enum class Kind {
    transcriptUnavailable,
    imageWithoutText,
    htmlWithoutText,
    mailWithoutText,
    genericWithoutText,
  };

  // The kind without its payload: what a caller expects to finalise.
  enum class Family { transcript, image, html, mail, generic };

  static NoContentDisposition transcriptUnavailable(bool retriesExhausted) {
    return {Kind::transcriptUnavailable, retriesExhausted};
  }
  static NoContentDisposition imageWithoutText(bool ocrRetriesExhausted) {
    return {Kind::imageWithoutText, ocrRetriesExhausted};
  }
  static NoContentDisposition htmlWithoutText(bool extractionRetriesExhausted) {
    return {Kind::htmlWithoutText, extractionRetriesExhausted};
  }
  static NoContentDisposition mailWithoutText() { return {Kind::mailWithoutText}; }
  static NoContentDisposition genericWithoutText() { return {Kind::genericWithoutText}; }

  Kind kind = Kind::genericWithoutText;
  // The attempts to get text ran out (transcript, OCR or extraction); false for mail and generic.
  bool retriesExhausted = false;

  Family family() const;
  // The fixed texts stored for the item: the short summary, the failure reason (also what the log
  // line of a finalisation names), the AI title, the summary row's inputs hash and the tags.
  std::string_view summary() const;
  std::string_view reason() const;
  std::string_view title() const;
  std::string_view inputsHash() const;
  std::vector<std::string> tags() const;
  // The failure is recorded as a text-recognition failure, which belongs to no stage.
  bool recordAsOCR() const { return kind == Kind::imageWithoutText; }
  PipelineStage failureStage() const { return PipelineStage::embeddings; }

  bool operator==(const NoContentDisposition&) const = default;
};

struct NoContentFinalizationRequest {
  std::int64_t itemId = 0;
  // The family the caller saw when it decided to finalise; an item that classifies otherwise by
  // the time of the write is left alone.
  NoContentDisposition::Family expectedFamily = NoContentDisposition::Family::generic;
  // The pipeline run token of the item's source.
  SourceRunToken runToken;
};

struct NoContentFinalizationResult {
  // As read inside the finalising transaction.
  Item item;
  NoContentDisposition disposition;
  // Copied from the request.
  SourceRunToken runToken;
};

struct NoContentFinalizationBatchOutcome {
  // In request order.
  std::vector<NoContentFinalizationResult> finalized;
  std::int64_t staleOrNoopCount = 0;
  std::int64_t persistenceFailureCount = 0;

  bool hasPersistenceFailure() const { return persistenceFailureCount > 0; }
};

// The outcome of finalising one item.
struct NoContentFinalizationOutcome {
  enum class Kind { applied, staleOrNoop, persistenceFailed };

  static NoContentFinalizationOutcome applied(NoContentFinalizationResult result) {
    return {Kind::applied, std::move(result)};
  }
  static NoContentFinalizationOutcome staleOrNoop() { return {Kind::staleOrNoop}; }
  static NoContentFinalizationOutcome persistenceFailed() { return {Kind::persistenceFailed}; }
  // A one-request batch seen as one item: its first finalised result, else a persistence failure
  // when one was counted, else stale or no-op.
  static NoContentFinalizationOutcome of(NoContentFinalizationBatchOutcome batch);

  Kind kind = Kind::staleOrNoop;
  std::optional<NoContentFinalizationResult> result;  // applied only
};

}  // namespace quorvel
