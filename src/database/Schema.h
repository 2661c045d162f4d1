// The SQL texts that create the schema of sources.db. The schema is a file format: every name,
// type, default and constraint here must stay readable by later versions of the program, and every
// text can run again on a complete file without changing it.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::schema {

// The core tables, the three full-text indexes and their secondary indexes, in the order the
// start-up runs them (each text through the lenient executor, which stops a text at its first
// failing statement). The last four, the pipeline's state indexes, are also how a file of this
// version made before them gets them.
extern const std::array<std::string_view, 19> kCoreTableTexts;

// Those four indexes, which a file older than this version gets with the columns they index, and
// the two coverage indexes (the sources' items, the items' tags by who gave them) and the chunk
// guard's index (the embedding stage's check of an item), which every file gets once the columns
// they cover have been added.
extern const std::array<std::string_view, 7> kPipelineStateIndexStatements;

// Tags, summary caches and auxiliary tables, re-issued by the migration preamble on every start.
extern const std::array<std::string_view, 21> kPreambleTexts;

// The statements that re-create a dropped full-text index exactly as the schema has it.
extern const std::string_view kCreateSearchIndex;
extern const std::string_view kCreateContentIndex;
extern const std::string_view kCreateTitleFuzzyIndex;

// The chat context payload table and its index, also added to older files by a migration.
extern const std::string_view kCreateChatContextPayloads;
extern const std::string_view kCreateChatContextPayloadsIndex;

}  // namespace quorvel::schema
