// The plain-text diagnosis of one item's place in the AI pipeline: identity and source, processing
// state and failure mark, which model outputs exist, retry counters and back-off times, and the
// recent transitions that gave up finished work. The shell's copy command uses it; it only reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

class SourcesDatabase;

class PipelineDebugReportBuilder {
 public:
  PipelineDebugReportBuilder() = delete;

  // The report's lines joined by single line feeds, without a trailing one; never fails: a read
  // that fails shows as the absent value. Runs on a read queue, as the reads it makes demand (the
  // queue rule stops the program elsewhere). An id below 1 reads nothing.
  static std::string build(SourcesDatabase& database, std::int64_t itemId, std::string_view lang,
                           std::int64_t transitionsLimit);
};

}  // namespace quorvel
