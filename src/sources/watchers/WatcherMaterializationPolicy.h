// Turns what reading a changed file gave into what the batch upserts write for it. Blank text is
// stored only for Obsidian notes: an empty note is a note, an empty text file of a folder is not.
#pragma once

#include <string_view>

#include "sources/extraction/ExtractionOutcome.h"
#include "sources/watchers/MaterializationDecision.h"

namespace quorvel {

class WatcherMaterializationPolicy {
 public:
  WatcherMaterializationPolicy() = delete;

  // fileExtension lower-case, without dot. The stored text is always the untrimmed one.
  static MaterializationDecision decideFilesystemMaterialization(std::string_view sourceType,
                                                                 std::string_view fileExtension,
                                                                 const ExtractionOutcome& extractionOutcome);

 private:
  static bool allowsEmptyContent(std::string_view sourceType, std::string_view fileExtension);
};

}  // namespace quorvel
