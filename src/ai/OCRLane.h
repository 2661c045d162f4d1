// Recognises the text of one image item waiting for it: the image named by the item's "filepath"
// becomes the item's content and word count, and the item goes back to pending so the pipeline
// embeds it; a recognition that yields nothing leaves the OCR failure mark. The lane admits every
// call: the caller bounds how many run at once and creates a fresh lane per item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "database/Item.h"

namespace quorvel {

class SourcesDatabase;

class OCRLane {
 public:
  static constexpr std::string_view kPlaceholder = "[Image - OCR pending]";
  static constexpr std::string_view kFilepathKey = "filepath";
  static constexpr std::string_view kFailureReason = "OCR extraction returned nil";

  // The recognised text of an image file, or nothing (the program's is
  // TextExtractor::processOCRAsync).
  using Recognise = std::function<asio::awaitable<std::optional<std::string>>(std::filesystem::path)>;

  OCRLane(SourcesDatabase& db, Recognise recognise);

  // True when the item needs no recognition or its recognised text was stored; false without a
  // database id or "filepath" text, when recognition gave nothing (the failure is then recorded),
  // or when the awaiting task was cancelled, after which nothing is written. Throws only the
  // std::system_error of a recognition that cannot run now (resource_unavailable_try_again: no
  // PDF reader can be started), with nothing written.
  asio::awaitable<bool> perform(Item item);

  // The runs of characters that are neither white space nor line breaks; a character (a grapheme
  // cluster) counts as a separator by its first code point.
  static std::int64_t wordCount(std::string_view text);

 private:
  asio::awaitable<bool> performSteps(Item item);

  SourcesDatabase& db_;
  Recognise recognise_;
};

}  // namespace quorvel
