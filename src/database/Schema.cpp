/*
 * Holds the SQL that builds the library's tables, indexes, full-text tables and delete trigger,
 * and groups it into three arrays of texts for a caller to run in order. Each CREATE says IF NOT
 * EXISTS, so a second run changes nothing, and a column added to a table's text here does not
 * reach a library that already has the table. Some texts hold several statements, so they need a
 * runner that goes on past the first one, as sqlite3_exec does. The core texts must run before the
 * preamble texts, whose trigger sits on items. Cascades declared here take effect only on a
 * connection with SQLite's foreign keys switched on.
 */
#include "database/Schema.h"

namespace quorvel::schema {

namespace {

// strftime gives whole seconds since 1970 as text, and the REAL column turns it into a number:
// '1700000000' is stored as 1700000000.0. The same default serves the other REAL time columns
// below.
constexpr std::string_view kSets = R"sql(CREATE TABLE IF NOT EXISTS sets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at REAL DEFAULT (strftime('%s','now'))
);)sql";

// With set_id as the key, a set has at most one row here, and the row goes when its set is
// deleted.
constexpr std::string_view kDemoSets = R"sql(CREATE TABLE IF NOT EXISTS demo_sets (
  set_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  content_version INTEGER NOT NULL DEFAULT 1,
  installed_at REAL DEFAULT (strftime('%s','now')),
  FOREIGN KEY(set_id) REFERENCES sets(id) ON DELETE CASCADE
);)sql";

// set_id is no foreign key, so deleting a row of sets leaves its sources in place with the old
// set_id; whoever removes a set must deal with them. A namespace is unique over the whole library,
// not per set. AUTOINCREMENT keeps the id of a deleted source from being handed out again.
constexpr std::string_view kSources = R"sql(CREATE TABLE IF NOT EXISTS sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL,
  namespace TEXT NOT NULL UNIQUE,
  set_id TEXT,
  display_name TEXT,
  config TEXT,
  bookmark BLOB,
  added_at REAL DEFAULT (strftime('%s','now')),
  last_active REAL,
  is_active INTEGER DEFAULT 0,
  is_internal INTEGER NOT NULL DEFAULT 0
);)sql";

// item_id here is the source's own text key, unique within the source; the integer item_id of the
// other tables means items.id. created_at and modified_at default to text such as '2024-03-05
// 10:00:00', while the REAL times are seconds. SQLite sorts numbers before text, so a number
// written to modified_at would sort below every text date. The deleted flag leaves the row and its
// dependants in place; only a real DELETE cascades and fires the retire trigger. SQLite cannot
// alter a CHECK in place, so a state above 8 means rebuilding the table in existing libraries.
constexpr std::string_view kItems = R"sql(CREATE TABLE IF NOT EXISTS items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id INTEGER NOT NULL,
  item_id TEXT NOT NULL,
  stable_uuid TEXT,
  display_name TEXT NOT NULL,
  title TEXT,
  content TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  modified_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  word_count INTEGER,
  last_indexed REAL,
  metadata_json TEXT,
  is_starred INTEGER NOT NULL DEFAULT 0,
  starred_at REAL,
  deleted INTEGER NOT NULL DEFAULT 0,
  deleted_at REAL,
  processing_state INTEGER NOT NULL DEFAULT 0 CHECK(processing_state BETWEEN 0 AND 8),
  processing_state_updated_at REAL NOT NULL DEFAULT (strftime('%s','now')),
  embedding_retry_count INTEGER NOT NULL DEFAULT 0,
  embedding_retry_not_before REAL,
  summary_retry_count INTEGER NOT NULL DEFAULT 0,
  summary_retry_not_before REAL,
  title_retry_count INTEGER NOT NULL DEFAULT 0,
  title_retry_not_before REAL,
  tags_retry_count INTEGER NOT NULL DEFAULT 0,
  tags_retry_not_before REAL,
  failed_at_stage INTEGER,
  failure_kind INTEGER,
  failure_reason TEXT,
  UNIQUE(source_id, item_id),
  FOREIGN KEY(source_id) REFERENCES sources(id) ON DELETE CASCADE
);)sql";

// Nothing makes (item_id, chunk_index) unique, so chunking a text again without deleting its old
// chunks would leave two rows for one index. The embedding may be NULL, so a chunk can be stored
// before its vector. Model and dimensions are kept per chunk, which lets vectors of different
// models be told apart in one table.
constexpr std::string_view kChunks = R"sql(CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL,
  chunk_index INTEGER NOT NULL,
  content TEXT NOT NULL,
  start_token INTEGER,
  end_token INTEGER,
  overlap_prev INTEGER DEFAULT 0,
  overlap_next INTEGER DEFAULT 0,
  embedding_normalized INTEGER NOT NULL DEFAULT 0,
  embedding_model_id TEXT,
  embedding_dimensions INTEGER,
  embedding BLOB,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE
);)sql";

// The cascade takes an item's edits with its row, so a 'delete' edit outlasts only a deletion that
// sets the deleted flag. A NULL edit_type passes the CHECK, since SQLite rejects only a false
// result.
constexpr std::string_view kEdits = R"sql(CREATE TABLE IF NOT EXISTS edits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL,
  timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
  edit_type TEXT CHECK(edit_type IN ('create', 'modify', 'delete')),
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE
);)sql";

// ts defaults to whole seconds, so two steps of an item within one second tie on it; the rising id
// tells which came later.
constexpr std::string_view kPipelineTransitions = R"sql(CREATE TABLE IF NOT EXISTS pipeline_transitions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL,
  from_state INTEGER NOT NULL,
  to_state INTEGER NOT NULL,
  actor TEXT NOT NULL,
  reason TEXT NOT NULL,
  ts REAL NOT NULL DEFAULT (strftime('%s','now')),
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE
);)sql";

// Sets, sources, items and chunks are named here by plain values or in JSON text, without foreign
// keys, so a session outlives what it refers to and a reader must expect ids that are gone. The
// '[]' and '{}' defaults are valid JSON, so a column left out on insert still parses.
constexpr std::string_view kChatSessions = R"sql(CREATE TABLE IF NOT EXISTS chat_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  set_id TEXT,
  source_ids_json TEXT NOT NULL,
  source_set_sig TEXT NOT NULL,
  title TEXT DEFAULT '',
  model_id TEXT NOT NULL,
  context_item_ids TEXT,
  seed_chunk_ids TEXT NOT NULL DEFAULT '[]',
  expansion_chunk_ids TEXT NOT NULL DEFAULT '[]',
  context_type TEXT NOT NULL DEFAULT 'unknown',
  context_metadata TEXT NOT NULL DEFAULT '{}',
  citation_numbers_json TEXT NOT NULL DEFAULT '[]',
  similarity_scores_json TEXT NOT NULL DEFAULT '[]',
  pinned_at REAL,
  created_at REAL DEFAULT (strftime('%s','now')),
  updated_at REAL DEFAULT (strftime('%s','now'))
);)sql";

// NOT NULL on role is needed beside the CHECK, which a NULL would pass. With foreign keys on, a
// payload must be inserted before the message that names it. Deleting the payload only clears
// context_payload_id; deleting the session removes the messages.
constexpr std::string_view kChatMessages = R"sql(CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  role TEXT CHECK(role IN ('user','assistant')) NOT NULL,
  content TEXT NOT NULL,
  context TEXT NOT NULL DEFAULT '',
  context_payload_id INTEGER,
  citations_json TEXT NOT NULL DEFAULT '[]',
  created_at REAL DEFAULT (strftime('%s','now')),
  FOREIGN KEY(session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE,
  FOREIGN KEY(context_payload_id) REFERENCES chat_context_payloads(id) ON DELETE SET NULL
);)sql";

// The json_extract indexes are worked out on each write of an item: a NULL metadata_json or a
// missing key gives NULL, but malformed JSON makes the INSERT or UPDATE fail. SQLite uses them
// only for a query that spells the same expression, path included.
constexpr std::string_view kCoreIndexes =
    R"sql(CREATE INDEX IF NOT EXISTS idx_items_modified ON items(modified_at DESC);
CREATE INDEX IF NOT EXISTS idx_items_source ON items(source_id);
CREATE INDEX IF NOT EXISTS idx_items_source_item ON items(source_id, item_id);
CREATE INDEX IF NOT EXISTS idx_items_starred ON items(is_starred);
CREATE INDEX IF NOT EXISTS idx_items_deleted ON items(deleted);
CREATE INDEX IF NOT EXISTS idx_items_metadata_filepath ON items(json_extract(metadata_json, '$.filepath'));
CREATE INDEX IF NOT EXISTS idx_items_metadata_url ON items(json_extract(metadata_json, '$.url'));
CREATE INDEX IF NOT EXISTS idx_items_metadata_original_url ON items(json_extract(metadata_json, '$.original_url'));
CREATE INDEX IF NOT EXISTS idx_items_metadata_message_id ON items(json_extract(metadata_json, '$.message_id'));
CREATE INDEX IF NOT EXISTS idx_chunks_item ON chunks(item_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_edits_timestamp ON edits(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_updated ON chat_sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_set_updated ON chat_sessions(set_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages(session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_pipeline_transitions_item_ts ON pipeline_transitions(item_id, ts DESC);
CREATE INDEX IF NOT EXISTS idx_pipeline_transitions_ts ON pipeline_transitions(ts DESC);
CREATE INDEX IF NOT EXISTS idx_sources_set_id ON sources(set_id);
CREATE INDEX IF NOT EXISTS idx_sources_set_active ON sources(set_id, is_active);)sql";

// What the pipeline and the status bar ask of the items again and again, answered from indexes
// instead of a pass over every row: the items in a state (newest first), the items of a source per
// state, the failure marks, and the images still waiting for text recognition. The last two hold
// only the rows they are about.
constexpr std::string_view kItemsStateIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_state_modified ON items(processing_state, modified_at);";
// deleted comes last so that counting a source's items per state without the deleted ones reads
// the index alone, not the rows.
constexpr std::string_view kItemsSourceStateIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_source_state ON items(source_id, processing_state, deleted);";
// SQLite picks this partial index only when the query rules out NULL itself, as failed_at_stage =
// 3 or IS NOT NULL does. Setting the column back to NULL takes the item out of the index.
constexpr std::string_view kItemsFailedStageIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_failed_stage ON items(failed_at_stage, failure_kind, source_id) "
    "WHERE failed_at_stage IS NOT NULL;";
// The source's coverage counts in one pass over the index alone: the columns it reads lie past the
// content in the row. Over a column added by an upgrade, so it is made after that upgrade step.
constexpr std::string_view kItemsSourceCoverageIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_source_coverage ON items(source_id, modified_at, title_model);";
// The coverage pass asks of every titled item whether a model tagged it: answered from this index
// alone, one look-up per item, instead of reading each of the item's tag rows. Over a column added
// by an upgrade, so it is made after that upgrade step.
constexpr std::string_view kItemTagsItemSourceIndex =
    "CREATE INDEX IF NOT EXISTS idx_item_tags_item_source ON item_tags(item_id, source);";
// The embedding stage's check before each chunk it stores (the item still in its source, state and
// text, not deleted) from this index alone: the columns it reads lie past the content in the row,
// which SQLite would otherwise walk to its end for every chunk of a long text. Over a column added
// by an upgrade, so it is made after that upgrade step.
constexpr std::string_view kItemsChunkGuardIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_chunk_guard ON items(id, source_id, processing_state, deleted, "
    "content_hash);";
// The literal must equal, byte for byte, the placeholder stored as content: a different wording
// would leave the index empty without any error. A query has to carry the same comparison for
// SQLite to use it.
constexpr std::string_view kItemsOCRPendingIndex =
    "CREATE INDEX IF NOT EXISTS idx_items_ocr_pending ON items(processing_state, source_id) "
    "WHERE content = '[Image - OCR pending]';";

// An alias leads to one item at most, while an item may have many aliases. The index on item_id
// serves the retire trigger, which looks up an item's aliases before its row goes, and the cascade
// that then removes them.
constexpr std::string_view kStableUuidAliases = R"sql(CREATE TABLE IF NOT EXISTS stable_uuid_aliases (
  alias_uuid TEXT PRIMARY KEY,
  item_id INTEGER NOT NULL,
  created_at REAL DEFAULT (strftime('%s','now')),
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_stable_uuid_aliases_item_id ON stable_uuid_aliases(item_id);)sql";

// Every UUID an item held, as its own or as an alias, once that item is gone: links, citations,
// exports and the web clients that hold one must find nothing under it, never the next file the
// file system hands the deleted file's number to. Filled by the trigger for every way a row goes
// (a file deleted, a duplicate merged, a source or Set removed, a purge).
constexpr std::string_view kRetiredStableUuids = R"sql(CREATE TABLE IF NOT EXISTS retired_stable_uuids (
  uuid TEXT PRIMARY KEY,
  retired_at REAL DEFAULT (strftime('%s','now'))
);
CREATE TRIGGER IF NOT EXISTS trg_items_retire_stable_uuids BEFORE DELETE ON items BEGIN
  INSERT OR IGNORE INTO retired_stable_uuids(uuid)
    SELECT old.stable_uuid WHERE old.stable_uuid IS NOT NULL AND old.stable_uuid <> '';
  INSERT OR IGNORE INTO retired_stable_uuids(uuid)
    SELECT alias_uuid FROM stable_uuid_aliases WHERE item_id = old.id;
END;)sql";

// inputs_hash is outside the key, so there is one summary per source, day and language, and
// changed inputs replace it instead of adding a row. Comparing the stored hash with a fresh one
// shows whether the summary is out of date. The updated_at default applies to inserts only; an
// update must set it. DATE has numeric affinity in SQLite: '2024-03-05' stays text, but '20240305'
// would become an integer and no longer match the text form.
constexpr std::string_view kDailySummaries = R"sql(CREATE TABLE IF NOT EXISTS daily_summaries (
  source_id INTEGER NOT NULL,
  day DATE NOT NULL,
  lang TEXT NOT NULL,
  inputs_hash TEXT NOT NULL,
  summary TEXT NOT NULL,
  confidence REAL,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(source_id, day, lang),
  FOREIGN KEY(source_id) REFERENCES sources(id) ON DELETE CASCADE
);)sql";

// The key uses the hash of the namespaces, with the namespaces themselves kept beside it. No
// foreign key ties a row to its sources, so removing a source leaves these summaries behind until
// something deletes them.
constexpr std::string_view kMultiSourceDailySummaries =
    R"sql(CREATE TABLE IF NOT EXISTS multi_source_daily_summaries (
  source_namespaces_hash TEXT NOT NULL,
  source_namespaces TEXT NOT NULL,
  day DATE NOT NULL,
  lang TEXT NOT NULL,
  inputs_hash TEXT NOT NULL,
  summary TEXT NOT NULL,
  confidence REAL,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(source_namespaces_hash, day, lang)
);)sql";

// Names compare by bytes, so 'Work' and 'work' are two tags. Deleting an item removes its
// item_tags rows but not the tag, which may end up with no items.
constexpr std::string_view kTags = R"sql(CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT UNIQUE NOT NULL
);)sql";

// An item carries a tag once, whatever its source: adding the same tag from a second source
// conflicts with the row already there, and the writer decides which source and confidence stay.
constexpr std::string_view kItemTags = R"sql(CREATE TABLE IF NOT EXISTS item_tags (
  item_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  source TEXT,
  confidence REAL,
  PRIMARY KEY(item_id, tag_id),
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE,
  FOREIGN KEY(tag_id) REFERENCES tags(id) ON DELETE CASCADE
);)sql";

// item_id is the rowid here, so an item has one type at most. An insert must name it, or SQLite
// picks a number of its own.
constexpr std::string_view kItemTypes = R"sql(CREATE TABLE IF NOT EXISTS item_types (
  item_id INTEGER PRIMARY KEY,
  type TEXT NOT NULL,
  confidence REAL,
  method TEXT,
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE
);)sql";

// status, chronology and open_questions may each be NULL, so a row can hold part of a summary. It
// goes when either its tag or its source is deleted.
constexpr std::string_view kTagSummaries = R"sql(CREATE TABLE IF NOT EXISTS tag_summaries (
  source_id INTEGER NOT NULL,
  tag_id INTEGER NOT NULL,
  lang TEXT NOT NULL,
  inputs_hash TEXT NOT NULL,
  status TEXT,
  chronology TEXT,
  open_questions TEXT,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(source_id, tag_id, lang),
  FOREIGN KEY(tag_id) REFERENCES tags(id) ON DELETE CASCADE,
  FOREIGN KEY(source_id) REFERENCES sources(id) ON DELETE CASCADE
);)sql";

// part belongs to the key, so a source with two parts summarised in two languages has four rows
// for one day. No CHECK limits its values; writers and readers must agree on the spelling.
constexpr std::string_view kDaypartSummaries = R"sql(CREATE TABLE IF NOT EXISTS daypart_summaries (
  source_id INTEGER NOT NULL,
  day DATE NOT NULL,
  part TEXT NOT NULL,
  lang TEXT NOT NULL,
  inputs_hash TEXT NOT NULL,
  summary TEXT NOT NULL,
  confidence REAL,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(source_id, day, part, lang),
  FOREIGN KEY(source_id) REFERENCES sources(id) ON DELETE CASCADE
);)sql";

// As with the daily table for several sources, no cascade reaches these rows. The key's order lets
// all parts of a day be found by hash and day.
constexpr std::string_view kMultiSourceDaypartSummaries =
    R"sql(CREATE TABLE IF NOT EXISTS multi_source_daypart_summaries (
  source_namespaces_hash TEXT NOT NULL,
  source_namespaces TEXT NOT NULL,
  day DATE NOT NULL,
  part TEXT NOT NULL,
  lang TEXT NOT NULL,
  inputs_hash TEXT NOT NULL,
  summary TEXT NOT NULL,
  confidence REAL,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(source_namespaces_hash, day, part, lang)
);)sql";

// The keys of the summary tables start with a source or a hash, which is no help to a search by
// day alone. The two tag_id indexes also serve the cascade from tags: without them, deleting one
// tag would scan both tables.
constexpr std::string_view kSummaryDayIndexes =
    R"sql(CREATE INDEX IF NOT EXISTS idx_daily_summaries_day ON daily_summaries(day);
CREATE INDEX IF NOT EXISTS idx_tag_summaries_tag ON tag_summaries(tag_id);
CREATE INDEX IF NOT EXISTS idx_item_tags_tag ON item_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_daypart_summaries_day ON daypart_summaries(day);
CREATE INDEX IF NOT EXISTS idx_multi_source_daily_summaries_day ON multi_source_daily_summaries(day);
CREATE INDEX IF NOT EXISTS idx_multi_source_daypart_summaries_day ON multi_source_daypart_summaries(day);)sql";

constexpr std::string_view kItemSummaries = R"sql(CREATE TABLE IF NOT EXISTS item_summaries (
  item_id INTEGER NOT NULL,
  lang TEXT NOT NULL,
  inputs_hash TEXT NOT NULL,
  summary TEXT NOT NULL,
  confidence REAL,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(item_id, lang),
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE
);)sql";

constexpr std::string_view kItemSummariesIndex =
    "CREATE INDEX IF NOT EXISTS idx_item_summaries_item ON item_summaries(item_id);";

// Has the columns and key of item_summaries but is a table of its own, so an item can hold a row
// in each for the same language.
constexpr std::string_view kItemFullSummaries = R"sql(CREATE TABLE IF NOT EXISTS item_full_summaries (
  item_id INTEGER NOT NULL,
  lang TEXT NOT NULL,
  inputs_hash TEXT NOT NULL,
  summary TEXT NOT NULL,
  confidence REAL,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(item_id, lang),
  FOREIGN KEY(item_id) REFERENCES items(id) ON DELETE CASCADE
);)sql";

constexpr std::string_view kItemFullSummariesIndex =
    "CREATE INDEX IF NOT EXISTS idx_item_full_summaries_item ON item_full_summaries(item_id);";

// v cannot be NULL, so an unset key is a missing row. Each entry needs an existing source when
// foreign keys are on, which leaves no place for a value that belongs to the whole library.
constexpr std::string_view kOrchestratorKv = R"sql(CREATE TABLE IF NOT EXISTS orchestrator_kv (
  source_id INTEGER NOT NULL,
  k TEXT NOT NULL,
  v TEXT NOT NULL,
  updated_at REAL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(source_id, k),
  FOREIGN KEY(source_id) REFERENCES sources(id) ON DELETE CASCADE
);)sql";

constexpr std::string_view kTagExceptions = R"sql(CREATE TABLE IF NOT EXISTS tag_exceptions (
  source_id INTEGER NOT NULL,
  term TEXT NOT NULL,
  PRIMARY KEY(source_id, term),
  FOREIGN KEY(source_id) REFERENCES sources(id) ON DELETE CASCADE
);)sql";

// The same query in another scope is a row of its own. Repeating a search in its scope meets the
// existing key, so the writer has to update last_used or replace the row.
constexpr std::string_view kRecentSearches = R"sql(CREATE TABLE IF NOT EXISTS recent_searches (
  query TEXT NOT NULL,
  scope TEXT NOT NULL,
  last_used REAL NOT NULL DEFAULT (strftime('%s','now')),
  PRIMARY KEY(query, scope)
);)sql";

constexpr std::string_view kRecentSearchesIndex =
    "CREATE INDEX IF NOT EXISTS idx_recent_searches_last_used ON recent_searches(last_used DESC);";

}  // namespace

// constexpr, so that the arrays below that hold them are filled before any dynamic initialisation.
constexpr std::string_view kCreateSearchIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(item_id UNINDEXED, title, ai_title, tags, "
    "summary, "
    "tokenize = 'unicode61 remove_diacritics 2');";
// FTS5 keeps its own copy of the text, and no cascade or trigger here reaches it, so code that
// changes or deletes an item must update these tables too. item_id is stored but not indexed:
// finding a row by it scans the table, while the rowid is direct. With diacritics removed,
// 'resume' finds 'résumé'. A new tokenizer needs the table dropped and filled again, as IF NOT
// EXISTS keeps the old one.
constexpr std::string_view kCreateContentIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS content_index USING fts5(item_id UNINDEXED, content, "
    "tokenize = 'unicode61 remove_diacritics 2');";
// Trigrams match inside words: 'port' finds 'Report' through 'por' and 'ort'. A MATCH term shorter
// than three characters finds nothing.
constexpr std::string_view kCreateTitleFuzzyIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS title_fuzzy_index USING fts5(item_id UNINDEXED, title, ai_title, "
    "tokenize = 'trigram');";
// Within a session, equal hashes share one row, which several messages can name through
// context_payload_id; inserting the same hash again conflicts, and the writer must look up the
// existing id. Another session gets its own copy, so deleting one session takes no context from
// another.
constexpr std::string_view kCreateChatContextPayloads =
    R"sql(CREATE TABLE IF NOT EXISTS chat_context_payloads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  hash TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at REAL DEFAULT (strftime('%s','now')),
  UNIQUE(session_id, hash),
  FOREIGN KEY(session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE
);)sql";
constexpr std::string_view kCreateChatContextPayloadsIndex =
    "CREATE INDEX IF NOT EXISTS idx_chat_context_payloads_session ON chat_context_payloads(session_id);";

// The coverage and chunk guard indexes name title_model and content_hash, which the items text
// above lacks, and another entry needs item_tags from the preamble texts. Run on a new library
// right after the core texts, this array would therefore fail; the upgrades must come first.
const std::array<std::string_view, 7> kPipelineStateIndexStatements = {
    kItemsStateIndex,          kItemsSourceStateIndex,   kItemsFailedStageIndex, kItemsOCRPendingIndex,
    kItemsSourceCoverageIndex, kItemTagsItemSourceIndex, kItemsChunkGuardIndex};

// CREATE INDEX fails when its table is missing, so index texts stand after the tables they name.
// Foreign keys set no such order, as SQLite looks for the parent table only when rows are written.
// Only the four state indexes whose columns exist from the start are listed. The array size must
// follow the list: a number too large compiles and leaves empty texts at the end.
const std::array<std::string_view, 19> kCoreTableTexts = {
    kSets,
    kDemoSets,
    kSources,
    kItems,
    kChunks,
    kEdits,
    kPipelineTransitions,
    kChatSessions,
    kCreateChatContextPayloads,
    kChatMessages,
    kCreateChatContextPayloadsIndex,
    kCreateSearchIndex,
    kCreateContentIndex,
    kCreateTitleFuzzyIndex,
    kCoreIndexes,
    kItemsStateIndex,
    kItemsSourceStateIndex,
    kItemsFailedStageIndex,
    kItemsOCRPendingIndex,
};

// CREATE TRIGGER needs its table, so items must exist before the retired UUID text runs. The
// trigger's body is resolved only when it fires, so the alias table has to be there by the first
// deletion of an item. The two set texts also stand in the core list, and running them twice does
// nothing.
const std::array<std::string_view, 21> kPreambleTexts = {
    kSets,
    kDemoSets,
    kStableUuidAliases,
    kRetiredStableUuids,
    kDailySummaries,
    kMultiSourceDailySummaries,
    kTags,
    kItemTags,
    kItemTypes,
    kTagSummaries,
    kDaypartSummaries,
    kMultiSourceDaypartSummaries,
    kSummaryDayIndexes,
    kItemSummaries,
    kItemSummariesIndex,
    kItemFullSummaries,
    kItemFullSummariesIndex,
    kOrchestratorKv,
    kTagExceptions,
    kRecentSearches,
    kRecentSearchesIndex,
};

}  // namespace quorvel::schema
