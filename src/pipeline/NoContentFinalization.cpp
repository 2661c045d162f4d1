#include "pipeline/NoContentFinalization.h"

#include <utility>

namespace quorvel {

namespace {

using Kind = NoContentDisposition::Kind;

constexpr std::string_view kNoTranscriptTag = "no-transcript";
constexpr std::string_view kNoTextContentTag = "no-text-content";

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

std::string_view NoContentDisposition::summary() const {
  switch (kind) {
    case Kind::transcriptUnavailable:
      return "No transcript available for this video";
    case Kind::imageWithoutText:
      return retriesExhausted ? "No text content detected after OCR retries" : "No text content detected";
    case Kind::htmlWithoutText:
      return "No readable content detected";
    case Kind::mailWithoutText:
      return "No text content detected";
    case Kind::genericWithoutText:
      return "No readable content detected";
  }
  return {};
}

std::string_view NoContentDisposition::reason() const {
  switch (kind) {
    case Kind::transcriptUnavailable:
      return retriesExhausted ? "Transcript unavailable after retries" : "Transcript unavailable";
    case Kind::imageWithoutText:
      return retriesExhausted ? "OCR exhausted retries without text" : "OCR returned no text";
    case Kind::htmlWithoutText:
      return retriesExhausted ? "HTML extraction exhausted retries without text"
                              : "HTML extraction returned no text";
    case Kind::mailWithoutText:
      return "Mail body empty (no chunks)";
    case Kind::genericWithoutText:
      return "No text content (no chunks)";
  }
  return {};
}

std::string_view NoContentDisposition::title() const {
  switch (kind) {
    case Kind::transcriptUnavailable:
      return "Transcript unavailable";
    case Kind::imageWithoutText:
      return "Image without text";
    case Kind::htmlWithoutText:
      return "HTML without text";
    case Kind::mailWithoutText:
      return "Email without text";
    case Kind::genericWithoutText:
      return "No text content";
  }
  return {};
}

std::string_view NoContentDisposition::inputsHash() const {
  switch (kind) {
    case Kind::transcriptUnavailable:
      return "no-content-transcript";
    case Kind::imageWithoutText:
      return "no-content-image";
    case Kind::htmlWithoutText:
      return "no-content-html";
    case Kind::mailWithoutText:
      return "no-content-mail";
    case Kind::genericWithoutText:
      return "no-content-generic";
  }
  return {};
}

std::vector<std::string> NoContentDisposition::tags() const {
  return {std::string(kind == Kind::transcriptUnavailable ? kNoTranscriptTag : kNoTextContentTag)};
}

NoContentFinalizationOutcome NoContentFinalizationOutcome::of(NoContentFinalizationBatchOutcome batch) {
  if (!batch.finalized.empty()) return applied(std::move(batch.finalized.front()));
  if (batch.hasPersistenceFailure()) return persistenceFailed();
  return staleOrNoop();
}

}  // namespace quorvel
