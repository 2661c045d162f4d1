// What reading one changed file of a folder or Obsidian source gave: its text, a placeholder that a
// later pipeline stage replaces, a reason to keep what is stored, a reason to pass it over, or a read
// the system refused (the file is there but could not be read now: it is read again later). The
// reason codes are snake_case and travel on into the materialisation decision and the batch's logs.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

struct ExtractionOutcome {
  enum class Kind { content, placeholder, preserveExisting, skip, readFailed };

  static ExtractionOutcome content(std::string text) { return {Kind::content, std::move(text), {}}; }
  static ExtractionOutcome placeholder(std::string content, std::string reason) {
    return {Kind::placeholder, std::move(content), std::move(reason)};
  }
  static ExtractionOutcome preserveExisting(std::string reason) {
    return {Kind::preserveExisting, {}, std::move(reason)};
  }
  static ExtractionOutcome skip(std::string reason) { return {Kind::skip, {}, std::move(reason)}; }
  static ExtractionOutcome readFailed(std::string reason) {
    return {Kind::readFailed, {}, std::move(reason)};
  }

  // The key under which batch results count outcomes of this kind.
  std::string_view counterKey() const {
    switch (kind) {
      case Kind::content:
        return "content";
      case Kind::placeholder:
        return "placeholder";
      case Kind::preserveExisting:
        return "preserve_existing";
      case Kind::skip:
        return "skip";
      case Kind::readFailed:
        return "read_failed";
    }
    return "skip";
  }

  bool operator==(const ExtractionOutcome&) const = default;

  Kind kind = Kind::skip;
  // The file's text (content) or the placeholder text (placeholder); empty otherwise.
  std::string text;
  // Empty for content.
  std::string reason;
};

}  // namespace quorvel
